// Where the programs that caption_studio starts are found: the speech backend, the script
// fallback and its Python interpreter, and the translator. Environment overrides come first,
// then the application's Resources folder beside its executable, then the development folder (a
// build setting; none by default). Bare program names are looked up on PATH, never in the current
// folder, so a file dropped into the folder the user happens to start from is never run.
// Thread-safe: reads the environment and the file system, changes nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace studio {

// The folders the locators start from.
struct LocatorRoots {
  std::string exe_dir;                 // parent folder of the running executable
  std::optional<std::string> dev_dir;  // the development folder, when the build sets one
};

// The running executable's folder and the build's development folder.
LocatorRoots current_locator_roots();

// RECORDER_NATIVE_BACKEND unchanged, else EXE/../Resources/voice_engine when it exists, else
// DEV/../voice_engine; without a development folder, the Resources path. Never tests the
// override or the last path.
std::string resolve_native_backend_bin(const LocatorRoots& roots);
std::string resolve_native_backend_bin();

// RECORDER_BACKEND unchanged, else EXE/../Resources/backend.py when it exists, else
// DEV/../backend.py; without a development folder, the Resources path.
std::string resolve_backend_script(const LocatorRoots& roots);
std::string resolve_backend_script();

// RECORDER_TRANSLATOR when it exists, else the first existing of
// EXE/../Resources/local_interpreter, EXE/local_interpreter and DEV/../local_interpreter; nothing
// when none exists.
std::optional<std::string> resolve_translator_bin(const LocatorRoots& roots);
std::optional<std::string> resolve_translator_bin();

// RECORDER_PYTHON unchanged; else (unless the bundle's edition is "public", and only with HOME)
// the existing interpreter named by a private engine folder's "python-path.txt"; else the
// bundled interpreter; else the development virtual environment, "/opt/homebrew/bin/python3", or
// "python3" / "python" found on PATH (absolute PATH entries only); else "python3".
std::string resolve_python_bin(const LocatorRoots& roots);
std::string resolve_python_bin();

// How a backend run is started: the program's argv prefix and whether it is the native backend
// (only that one understands "--local-only" and "--allow-network").
struct BackendProgram {
  std::vector<std::string> argv_prefix;  // program, and for the script "-X" "utf8" <script>
  bool native = false;
};

// The native backend when its path exists, else the Python interpreter running the script.
BackendProgram choose_backend_program(const LocatorRoots& roots);
BackendProgram choose_backend_program();

// The first regular, executable file named `name` in an absolute folder of PATH; nothing
// otherwise (relative and empty PATH entries, which mean the current folder, are skipped).
std::optional<std::string> find_on_path(std::string_view name);

}  // namespace studio
