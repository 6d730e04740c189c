// Folders and environment for the model tests: a scratch HOME and models folder, files written
// with given sizes, and the row of a key.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/account/model_table.h"
#include "tests/app/core/temp_home.h"

namespace studio::testing {

namespace fs = std::filesystem;

inline void write_bytes(const fs::path& path, size_t count) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << std::string(count, 'x');
}

inline const updates::ModelSpec& spec_of(std::string_view key) {
  const updates::ModelSpec* spec = updates::find_model_spec(key);
  if (spec == nullptr) {
    ADD_FAILURE() << "no row " << key;
    return updates::model_table().front();
  }
  return *spec;
}

// A temporary HOME with QUENDA_MODELS_DIR inside it and the developer switch off.
class ModelHome {
 public:
  ModelHome()
      : models_env_("QUENDA_MODELS_DIR", (home_.home() / "models").string()),
        dev_env_("QUENDA_USE_DEV_ARTIFACTS", std::nullopt) {}

  const fs::path& home() const { return home_.home(); }
  fs::path models() const { return home_.home() / "models"; }
  fs::path folder_of(std::string_view key) const {
    return models() / std::string(spec_of(key).repo);
  }
  ScopedEnv& dev_switch() { return dev_env_; }

 private:
  TempHome home_;
  ScopedEnv models_env_;
  ScopedEnv dev_env_;
};

}  // namespace studio::testing
