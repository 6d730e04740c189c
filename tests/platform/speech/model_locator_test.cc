/*
 * Checks how a speech model is found for a locale below the folder named in an environment
 * variable. The fixture makes a temporary folder, points the variable at it, and undoes both after
 * each test. The model files are one-letter stubs, so the tests cover names and layout, not
 * content.
 */
#include "platform/speech/model_locator.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace platform::speech {
namespace {
namespace fs = std::filesystem;

// Folders come first because ofstream does not create them and would fail without a word.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

class ModelLocatorTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folders.
    root_ = fs::temp_directory_path() / ("speech_models_" + std::to_string(getpid()));
    fs::create_directories(root_);
    // The final 1 replaces a value already set in the caller's environment.
    setenv(kModelsDirEnv, root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(kModelsDirEnv);
    fs::remove_all(root_);
  }
  // A complete model: acoustic files one level down, the language model and dictionary beside.
  void make_model(const std::string& locale) {
    touch(root_ / locale / "acoustic" / "feat.params");
    touch(root_ / locale / "acoustic" / "mdef");
    touch(root_ / locale / "words.lm.bin");
    touch(root_ / locale / "words-phone.lm.bin");
    touch(root_ / locale / "words.dict");
  }
  fs::path root_;
};

TEST_F(ModelLocatorTest, FindsAUserModelByLocale) {
  make_model("ko-KR");
  auto model = locate_speech_model("ko-KR");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->acoustic_dir, (root_ / "ko-KR" / "acoustic").string());
  EXPECT_EQ(model->language_model, (root_ / "ko-KR" / "words.lm.bin").string())
      << "the phone-loop model is not a word model";
  EXPECT_EQ(model->dictionary, (root_ / "ko-KR" / "words.dict").string());
  EXPECT_FALSE(locate_speech_model("ja-JP").has_value());
}

TEST_F(ModelLocatorTest, IncompleteModelsAndPathLikeLocalesAreRefused) {
  touch(root_ / "zh-CN" / "acoustic" / "feat.params");
  touch(root_ / "zh-CN" / "acoustic" / "mdef");
  touch(root_ / "zh-CN" / "words.lm");  // no dictionary
  EXPECT_FALSE(locate_speech_model("zh-CN").has_value());

  // "a/../inner" shortens to "inner", so code that tidied the path before checking the name would
  // find this complete model.
  make_model("inner");
  for (const char* locale : {"", "../speech_models_x", "a/../inner", "/etc"}) {
    EXPECT_FALSE(locate_speech_model(locale).has_value()) << locale;
  }
}

TEST_F(ModelLocatorTest, EnglishFallsBackToTheSystemModel) {
  // This test depends on an installed package, so it stops here with a hint when the model is
  // absent. The fixture's own folder is empty, which leaves only the system model to be found.
  ASSERT_TRUE(fs::exists(kSystemEnglishModel))
      << "pocketsphinx-en-us is missing: run scripts/install-deps.sh";
  auto model = locate_speech_model("en-US");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(fs::path(model->language_model).filename(), "en-us.lm.bin");
}

}  // namespace
}  // namespace platform::speech
