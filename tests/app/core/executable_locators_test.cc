// Where the programs are looked for: overrides, the Resources folder, the development folder, and
// PATH for the interpreter (a "python3" in the current folder is never taken).
#include "app/core/executable_locators.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/app/core/temp_home.h"

namespace studio {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempHome;

// Builds an app layout inside a temporary home: the program folder App/MacOS, its sibling
// App/Resources, and a development folder whose parent holds the development programs. The four
// override variables start out unset, so settings of the machine running the tests can't change
// the results.
class LocatorTest : public ::testing::Test {
 protected:
  LocatorTest() {
    roots_.exe_dir = (root() / "App/MacOS").string();
    roots_.dev_dir = (root() / "dev/app").string();
    fs::create_directories(roots_.exe_dir);
  }
  fs::path root() const { return home_.home(); }
  void make_executable(const fs::path& path) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // mode is changed or anything looks for it.
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), 0755);
  }

  TempHome home_;
  ScopedEnv native_{"RECORDER_NATIVE_BACKEND", std::nullopt};
  ScopedEnv script_{"RECORDER_BACKEND", std::nullopt};
  ScopedEnv translator_{"RECORDER_TRANSLATOR", std::nullopt};
  ScopedEnv python_{"RECORDER_PYTHON", std::nullopt};
  LocatorRoots roots_;
};

// Neither program exists at first, yet a path is returned: the development one if there is such a
// folder, otherwise the one in Resources. Once the Resources file exists, it wins.
TEST_F(LocatorTest, BackendAndScriptOverrideThenResourcesThenDevelopmentFolder) {
  const std::string resources = (root() / "App/Resources/voice_engine").string();
  EXPECT_EQ(resolve_native_backend_bin(roots_), (root() / "dev/voice_engine").string());
  EXPECT_EQ(resolve_backend_script(roots_), (root() / "dev/backend.py").string());
  LocatorRoots no_dev = roots_;
  no_dev.dev_dir.reset();
  EXPECT_EQ(resolve_native_backend_bin(no_dev), resources);
  make_executable(resources);
  EXPECT_EQ(resolve_native_backend_bin(roots_), resources);
  native_.set("/nowhere/engine");  // taken unchecked
  EXPECT_EQ(resolve_native_backend_bin(roots_), "/nowhere/engine");
  EXPECT_FALSE(choose_backend_program(roots_).native);
}

// Files are added from the lowest rank to the highest, so each new one must displace the last:
// development folder, program folder, Resources. Unlike the engine's override, one naming a
// missing file is passed over.
TEST_F(LocatorTest, TranslatorOnlyWhereItExists) {
  EXPECT_FALSE(resolve_translator_bin(roots_));
  translator_.set("/nowhere/local_interpreter");
  EXPECT_FALSE(resolve_translator_bin(roots_));
  make_executable(root() / "dev/local_interpreter");
  EXPECT_EQ(resolve_translator_bin(roots_), (root() / "dev/local_interpreter").string());
  make_executable(root() / "App/MacOS/local_interpreter");
  EXPECT_EQ(resolve_translator_bin(roots_), (root() / "App/MacOS/local_interpreter").string());
  make_executable(root() / "App/Resources/local_interpreter");
  EXPECT_EQ(resolve_translator_bin(roots_), (root() / "App/Resources/local_interpreter").string());
}

// The two programs in the current folder are bait. With nothing else found, the answer is the bare
// name "python3"; after that each added file outranks the one before, and the override wins as
// written, unchecked.
TEST_F(LocatorTest, PythonFromPathNeverFromTheCurrentFolder) {
  const fs::path cwd = root() / "cwd";
  make_executable(cwd / "python3");
  make_executable(cwd / "python");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(cwd);
  const fs::path bin = root() / "bin";
  fs::create_directories(bin);
  {
    // Empty and relative entries mean the current folder; they are skipped.
    ScopedEnv path("PATH", ":.:" + bin.string());
    EXPECT_EQ(resolve_python_bin(roots_), "python3");
    make_executable(bin / "python");
    EXPECT_EQ(resolve_python_bin(roots_), (bin / "python").string());
    make_executable(bin / "python3");
    EXPECT_EQ(resolve_python_bin(roots_), (bin / "python3").string());
    make_executable(root() / "dev/.venv/bin/python");
    EXPECT_EQ(resolve_python_bin(roots_), (root() / "dev/.venv/bin/python").string());
    make_executable(root() / "App/Resources/python/bin/python3");
    EXPECT_EQ(resolve_python_bin(roots_), (root() / "App/Resources/python/bin/python3").string());
    python_.set("custom-python");
    EXPECT_EQ(resolve_python_bin(roots_), "custom-python");
  }
  // The current folder belongs to the whole process, so it is put back for later tests.
  fs::current_path(old_cwd);
}

// The path file's content is used without its surrounding white space and beats the bundled
// interpreter. An edition file reading "public", also trimmed, turns this off, so the bundled one
// is chosen.
TEST_F(LocatorTest, PrivateEngineInterpreterUnlessPublicEdition) {
  const fs::path named = root() / "engine_python";
  make_executable(named);
  const fs::path folder = root() / "qwen3-asr-ko/private_korv_omega_mac";
  fs::create_directories(folder);
  std::ofstream(folder / "python-path.txt") << "  " << named.string() << "\n";
  make_executable(root() / "App/Resources/python/bin/python3");
  EXPECT_EQ(resolve_python_bin(roots_), named.string());
  // The Resources folder already exists thanks to the bundled interpreter made above; a file
  // stream wouldn't create it.
  std::ofstream(root() / "App/Resources/edition.txt") << " public\n";
  EXPECT_EQ(resolve_python_bin(roots_), (root() / "App/Resources/python/bin/python3").string());
}

}  // namespace
}  // namespace studio
