/*
 * Holds the fixed list of models and turns a row into its folder path. Lookups return pointers
 * into the constant array, so they stay valid for the whole run, while paths are rebuilt from the
 * environment on each call.
 */
#include "app/account/model_table.h"

#include <array>
#include <cstdlib>
#include <filesystem>

namespace studio::updates {
namespace {

// The keys must stay equal to the strings required_models returns, or an engine's model is never
// found installed. Changing a repo makes the scan look in a different folder.
constexpr std::array<ModelSpec, 3> kModelTable{{
    {"korv-omega-lite", "qwen3_asr_1.7b_ko-KorvOmega-MLX-lite", "표준 정밀 엔진 (Standard)",
     "가볍고 빠른 한국어·영어 중심 실시간 AI 음성 인식", "Standard AI",
     "qwen3_asr_1_7b_ko_korv_omega_mac_mlx", true},
    {"korv-omega", "qwen3_asr_1.7b_ko-KorvOmega-MLX", "초정밀 Pro 엔진 (Core AI)",
     "한국어·일본어·영어 다국어 및 전문 용어·긴 문장 초정밀 인식", "Core Pro AI",
     "qwen3_asr_1_7b_ko_korv_omega_g128_mlx", true},
    {"fa", "qwen3_forced_aligner_0.6b-KorvOmega-MLX", "문장 경계 정밀 보정",
     "초정밀 엔진과 함께 켜면 단어 시각을 맞춰 문장 끝 잘림·유령 단어를 줄임", "자동 연동",
     "qwen3_forced_aligner_0_6b_korv_omega_mac_mlx", true},
}};

constexpr const char* kModelsDirVariable = "QUENDA_MODELS_DIR";
constexpr const char* kDefaultModelsFolder = "Library/Application Support/Quenda/models";
constexpr const char* kHomeWhenUnset = "/tmp";

}  // namespace

std::span<const ModelSpec> model_table() {
  return kModelTable;
}

const ModelSpec* find_model_spec(std::string_view key) {
  for (const ModelSpec& spec : kModelTable) {
    if (spec.key == key) return &spec;
  }
  return nullptr;
}

std::string home_folder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string(kHomeWhenUnset);
}

std::string model_path(const ModelSpec& spec) {
  const char* override_dir = std::getenv(kModelsDirVariable);
  // HOME is consulted only without the override.
  const std::filesystem::path models =
      override_dir != nullptr ? std::filesystem::path(override_dir)
                              : std::filesystem::path(home_folder()) / kDefaultModelsFolder;
  return (models / std::string(spec.repo)).string();
}

}  // namespace studio::updates
