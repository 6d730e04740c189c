// A temporary HOME (and a chosen LANG) for the length of a test, restored afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace studio::testing {

// Sets or unsets one environment variable and restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied because the pointer from getenv may not stay valid once setenv
    // changes the variable. It stays empty when the variable was unset, and the destructor then
    // unsets it again.
    if (const char* old = std::getenv(name)) previous_ = old;
    set(value);
  }
  ~ScopedEnv() { set(previous_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// home_ is declared first because env_ is built from it. On destruction the folder is removed
// first, then LANG and HOME are restored.
class TempHome {
 public:
  TempHome() : home_(make_dir()), env_("HOME", home_.string()), lang_("LANG", std::nullopt) {}
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path settings_file() const {
    return home_ / "Library" / "Application Support" / "Quenda" / "settings.txt";
  }
  ScopedEnv& lang() { return lang_; }

 private:
  static std::filesystem::path make_dir() {
    // mkdtemp writes the unique name over the six X characters, so it needs a string it can
    // change; if it fails, the path is empty.
    std::string path = (std::filesystem::temp_directory_path() / "studio_home_XXXXXX").string();
    if (::mkdtemp(path.data()) == nullptr) return {};
    return path;
  }

  std::filesystem::path home_;
  ScopedEnv env_;
  ScopedEnv lang_;
};

}  // namespace studio::testing
