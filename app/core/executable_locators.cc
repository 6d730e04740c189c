/*
 * Finds the programs that the app starts: the native engine, the backend script, the translator
 * and a Python interpreter. Each search begins with an environment variable, goes on through
 * places near the executable and a development folder, and stops at the first hit; Python has
 * further places to try. LocatorRoots carries the two base folders, and the overloads without it
 * work them out afresh on every call. choose_backend_program joins the searches into one command
 * line.
 */
#include "app/core/executable_locators.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/unicode.h"

#ifndef LC_STUDIO_DEV_DIR
#define LC_STUDIO_DEV_DIR ""
#endif

namespace studio {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEnvNativeBackend = "RECORDER_NATIVE_BACKEND";
constexpr const char* kEnvBackendScript = "RECORDER_BACKEND";
constexpr const char* kEnvTranslator = "RECORDER_TRANSLATOR";
constexpr const char* kEnvPython = "RECORDER_PYTHON";
constexpr std::string_view kPublicEdition = "public";
// Relative to the home folder and tried in this order.
constexpr const char* kPrivateEngineFolders[] = {
    "Library/Application Support/Quenda/engines/korv-omega",
    "qwen3-asr-ko/private_korv_omega_mac",
};
constexpr const char* kFallbackPython = "python3";

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Joins lexically, so a "dir/../x" path does not need "dir" to exist.
std::string join(std::string_view base, std::string_view rel) {
  return (fs::path(base) / fs::path(rel)).lexically_normal().string();
}

bool exists(const std::string& path) {
  std::error_code ignored;
  // The error_code form does not throw; a path that cannot be examined counts as missing. A
  // directory counts as existing.
  return !path.empty() && fs::exists(path, ignored);
}

std::optional<std::string> read_trimmed(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Text files usually end in a line feed, which would spoil both the edition comparison and the
  // path read from python-path.txt.
  return base::trim_white_space(text.str());
}

std::string resources(const LocatorRoots& roots, std::string_view name) {
  // With exe_dir "/app/bin", the name "voice_engine" gives "/app/Resources/voice_engine".
  return join(roots.exe_dir, std::string("../Resources/") + std::string(name));
}

std::optional<std::string> dev_sibling(const LocatorRoots& roots, std::string_view name) {
  if (!roots.dev_dir || roots.dev_dir->empty()) return std::nullopt;
  return join(*roots.dev_dir, std::string("../") + std::string(name));
}

std::string override_resources_or_dev(const LocatorRoots& roots, const char* env,
                                      std::string_view name) {
  // The override wins without a check that it exists. The last step below is unchecked too, so a
  // caller that needs a real file has to test the result.
  if (auto value = env_value(env)) return *value;
  std::string bundled = resources(roots, name);
  if (exists(bundled)) return bundled;
  return dev_sibling(roots, name).value_or(bundled);
}

std::optional<std::string> private_engine_python(const LocatorRoots& roots) {
  // A missing edition.txt reads as no value, which is unequal to the public name, so the search
  // then goes on.
  if (read_trimmed(resources(roots, "edition.txt")) == kPublicEdition) return std::nullopt;
  auto home = env_value("HOME");
  if (!home) return std::nullopt;
  for (const char* folder : kPrivateEngineFolders) {
    auto named = read_trimmed(join(*home, std::string(folder) + "/python-path.txt"));
    if (named && exists(*named)) return named;
  }
  return std::nullopt;
}

}  // namespace

LocatorRoots current_locator_roots() {
  LocatorRoots roots;
  std::error_code error;
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  // Without a readable /proc/self/exe the searches start from the working directory.
  roots.exe_dir = error ? std::string(".") : exe.parent_path().string();
  std::string dev = LC_STUDIO_DEV_DIR;
  if (!dev.empty()) roots.dev_dir = dev;
  return roots;
}

std::string resolve_native_backend_bin(const LocatorRoots& roots) {
  return override_resources_or_dev(roots, kEnvNativeBackend, "voice_engine");
}
std::string resolve_native_backend_bin() {
  return resolve_native_backend_bin(current_locator_roots());
}

std::string resolve_backend_script(const LocatorRoots& roots) {
  return override_resources_or_dev(roots, kEnvBackendScript, "backend.py");
}
std::string resolve_backend_script() {
  return resolve_backend_script(current_locator_roots());
}

std::optional<std::string> resolve_translator_bin(const LocatorRoots& roots) {
  // Unlike the other overrides, this one must exist; otherwise the search continues as if it were
  // not set.
  if (auto value = env_value(kEnvTranslator); value && exists(*value)) return value;
  for (const std::string& candidate :
       {resources(roots, "local_interpreter"), join(roots.exe_dir, "local_interpreter")}) {
    if (exists(candidate)) return candidate;
  }
  if (auto dev = dev_sibling(roots, "local_interpreter"); dev && exists(*dev)) return dev;
  return std::nullopt;
}
std::optional<std::string> resolve_translator_bin() {
  return resolve_translator_bin(current_locator_roots());
}

std::string resolve_python_bin(const LocatorRoots& roots) {
  if (auto value = env_value(kEnvPython)) return *value;
  // Comes before the bundled interpreter, so an engine folder that names an existing Python takes
  // precedence over it.
  if (auto named = private_engine_python(roots)) return *named;
  if (std::string bundled = resources(roots, "python/bin/python3"); exists(bundled)) {
    return bundled;
  }
  for (std::string_view venv : {".venv/bin/python", ".venv/Scripts/python.exe"}) {
    if (auto dev = dev_sibling(roots, venv); dev && exists(*dev)) return *dev;
  }
  if (std::string homebrew = "/opt/homebrew/bin/python3"; exists(homebrew)) return homebrew;
  for (std::string_view name : {"python3", "python"}) {
    if (auto found = find_on_path(name)) return *found;
  }
  // The result is never left out: a bare name here means that no interpreter was found, and
  // starting it may fail.
  return kFallbackPython;
}
std::string resolve_python_bin() {
  return resolve_python_bin(current_locator_roots());
}

BackendProgram choose_backend_program(const LocatorRoots& roots) {
  std::string native = resolve_native_backend_bin(roots);
  // This check also covers the override: RECORDER_NATIVE_BACKEND naming a missing file leads to
  // the Python backend.
  if (exists(native)) return BackendProgram{{native}, true};
  // "-X utf8" switches Python to UTF-8 whatever the locale, which suits a reader that expects
  // UTF-8 lines. It must stand before the script, or it would be passed to the script as an
  // argument.
  return BackendProgram{{resolve_python_bin(roots), "-X", "utf8", resolve_backend_script(roots)},
                        false};
}
BackendProgram choose_backend_program() {
  return choose_backend_program(current_locator_roots());
}

std::optional<std::string> find_on_path(std::string_view name) {
  auto path = env_value("PATH");
  // A name with a slash is a path, not something to look up, so it is refused.
  if (!path || name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries are skipped, so the result does not depend on the working
    // directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = join(dir, name);
      std::error_code error;
      // Directories often carry the execute bit as well, so access alone would not be enough.
      if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    // Must leave before the next line: npos + 1 wraps to 0, nothing would be removed and the loop
    // would never end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace studio
