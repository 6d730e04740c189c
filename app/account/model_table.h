// The built-in table of downloadable speech models and where each one's folder lies.
// Thread-safe: static data; model_path reads the environment.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace studio::updates {

struct ModelSpec {
  std::string_view key;    // key of the view's model states and the argument of --download-model
  std::string_view repo;   // also the name of the model's folder under the models folder
  std::string_view title;  // Korean display title
  std::string_view description;
  std::string_view badge;
  std::optional<std::string_view> artifact_dir;  // searched under the developer artifact roots
  bool is_public = true;
};

// The three rows, in table order.
std::span<const ModelSpec> model_table();

// The row of `key` (exact, case-sensitive), or none.
const ModelSpec* find_model_spec(std::string_view key);

// The home folder: HOME, or "/tmp" when it is unset.
std::string home_folder();

// QUENDA_MODELS_DIR when set (even empty, which makes the path relative), else
// HOME/Library/Application Support/Quenda/models; joined with the row's repo.
std::string model_path(const ModelSpec& spec);

}  // namespace studio::updates
