// The engine's load line for folders with the real vocabulary.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/model/qwen_on_device_asr.h"
#include "tests/support/model_folder_fixtures.h"

namespace engine {
namespace {

// One folder recipe and the complete line it must produce; `expected` also names the case in
// failure output.
struct LineCase {
  std::vector<std::string> args;
  bool int8;
  std::string expected;
};

TEST(LoadLine, AppearsExactlyForGeneratedFolders) {
  auto tokenizer = test_support::tokenizerJsonPath();
  ASSERT_TRUE(tokenizer) << "the tokenizer package is needed: " << tokenizer.error().describe();
  // The first case gives no bit options and so pins the defaults. In the second, --bits moves
  // attn, mlp and head together, --embed-bits moves emb alone, and the encoder stays at 8b.
  const LineCase cases[] = {
      {{"--size", "0.6B"},
       false,
       "QwenOnDeviceASR: arch=0.6B enc=18L×896 (8b/G64) dec=28L×1024 (attn=4b mlp=4b head=4b "
       "emb=4b) compactEmbed=full singleByteBPE=256/256 kv=fp16"},
      {{"--size", "1.7B", "--bits", "6", "--embed-bits", "8", "--compact-embed", "40000"},
       true,
       "QwenOnDeviceASR: arch=1.7B enc=24L×1024 (8b/G64) dec=28L×2048 (attn=6b mlp=6b head=6b "
       "emb=8b) compactEmbed=40000 singleByteBPE=256/256 kv=int8"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.expected);
    test_support::ScratchFolder folder("loadline");
    std::vector<std::string> args = {"--out",    folder.path(),     "--tokenizer-json",
                                     *tokenizer, "--random-layers", ""};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(test_support::makeModelFolder(args));
    // Declared before the engine because the log callback holds a reference to it and must not
    // outlive it.
    std::vector<std::string> lines;
    QwenOnDeviceASR::Options options;
    // The line arrives as a view, so it is copied into a string that stays valid after the
    // callback returns.
    options.log = [&lines](std::string_view line) { lines.emplace_back(line); };
    // int8 is given here and not to the folder maker: the kv part of the line follows the init
    // argument.
    auto engine = QwenOnDeviceASR::init(folder.path(), std::nullopt, c.int8, options);
    ASSERT_TRUE(engine) << engine.error().describe();
    // Stops the test on any other count, because the next line indexes the first element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.expected);
  }
}

}  // namespace
}  // namespace engine
