// The decoding policy on programmed model folders, whose greedy decode follows a successor
// table: audio features are handed to the decoder directly, so these runs need no encoder.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/model/model_constants.h"
#include "engine/model/prompt_builder.h"
#include "engine/model/qwen_on_device_asr.h"
#include "tests/support/model_folder_fixtures.h"

namespace engine {
namespace {

using Ids = std::vector<int32_t>;
// Only this count reaches the decoder from decode; no feature values are written, since the
// programmed answer follows the successor table.
constexpr int64_t kAudioRows = 6;

// Members are destroyed in reverse order, so the engine reference is dropped before the folder it
// was loaded from. The log callback keeps the address of this object, so it must not be moved or
// copied elsewhere once loaded.
struct Programmed {
  std::unique_ptr<test_support::ScratchFolder> folder;
  std::shared_ptr<QwenOnDeviceASR> engine;
  std::vector<std::string> lines;
  Ids programIds;
};

// Loads a folder made with `args`; lines the engine logs land in `lines`.
void loadProgrammed(Programmed& p, const std::string& label, std::vector<std::string> args) {
  p.folder = std::make_unique<test_support::ScratchFolder>(label);
  // The common options go in front of the caller's, so each test passes just the ones that program
  // its answer.
  args.insert(args.begin(), {"--out", p.folder->file("model"), "--size", "0.6B"});
  auto made = test_support::makeModelFolder(args);
  // A failed ASSERT only returns from this function, leaving p.engine null; callers therefore test
  // p.engine before they use it.
  ASSERT_TRUE(made) << made.error().describe();
  p.programIds = (*made)["program_ids"].get<Ids>();
  QwenOnDeviceASR::Options options;
  options.log = [&p](std::string_view line) { p.lines.emplace_back(line); };
  auto engine = QwenOnDeviceASR::init(p.folder->file("model"), std::nullopt, false, options);
  ASSERT_TRUE(engine) << engine.error().describe();
  p.engine = std::move(*engine);
  // Drops what init logged, so that later line counts see only the calls of the test.
  p.lines.clear();
}

// Runs one decode under the engine lock and releases it on return. The caller must not already
// hold the lock: std::mutex is not recursive, so a second lock on the same thread would hang or
// fail.
QwenOnDeviceASR::TranscribeResult decode(QwenOnDeviceASR& engine, const std::string& language,
                                         int maxNewTokens, const Ids& prefix = {},
                                         const Ids& drafts = {}) {
  std::lock_guard<std::mutex> guard(engine.lock());
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // The steady clock reading taken just before the call is passed along; tests then expect a
  // latency above zero.
  return engine.decodeWithAudioFeatures(kAudioRows, language, maxNewTokens, prefix, drafts, now);
}

// Matches by substring and returns copies, so the result stays usable after the log vector is
// cleared.
std::vector<std::string> linesWith(const std::vector<std::string>& lines, std::string_view what) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.find(what) != std::string::npos) out.push_back(line);
  }
  return out;
}

// One folder and engine serve all tests of this suite, so settings made by one test would leak
// into the next; SetUp puts precision and glossary back to their defaults each time.
class HelloWorldFolder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ = new Programmed();
    loadProgrammed(
        *shared_, "hello",
        {"--program-text", "Hello world", "--program-start", std::to_string(kTranscriptMarkerId)});
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use the engine
    // without a null check.
    ASSERT_TRUE(shared_ && shared_->engine) << "the programmed folder did not load";
    shared_->lines.clear();
    shared_->engine->setKVQuantization(false);
    shared_->engine->setGlossaryTerms({});
    // The resets may log as well, for example when the previous test left glossary terms behind,
    // so the log is emptied again after them.
    shared_->lines.clear();
  }
  QwenOnDeviceASR& engine() { return *shared_->engine; }
  const Ids& program() { return shared_->programIds; }
  std::vector<std::string>& lines() { return shared_->lines; }
  static Programmed* shared_;
};
Programmed* HelloWorldFolder::shared_ = nullptr;

TEST_F(HelloWorldFolder, DecodesTheProgrammedTextAndLogsItsTiming) {
  // The expected "(2 toks, " in the timing line below rests on this count.
  ASSERT_EQ(program().size(), 2u);
  auto result = decode(engine(), "ko", 192);
  EXPECT_EQ(result.text, "Hello world");
  EXPECT_EQ(result.tokens, program());
  EXPECT_GT(result.latencyMs, 0);
  EXPECT_GT(result.tokPerSec, 0);
  auto timing = linesWith(lines(), "QwenOnDeviceASR timing: ");
  ASSERT_EQ(timing.size(), 1u);
  EXPECT_NE(timing[0].find("(prefix=0, specAccepted=0/0, kv=fp16), decode="), std::string::npos);
  EXPECT_NE(timing[0].find("ms (2 toks, "), std::string::npos) << timing[0];
  // decode has released the lock by now, so it is taken again to read the cache state.
  std::lock_guard<std::mutex> guard(engine().lock());
  auto cache = engine().systemPrefixCacheState();
  EXPECT_TRUE(cache.valid);
  // With no glossary the hash is 0 and the cached prefix holds just the fixed tokens of the system
  // turn.
  EXPECT_EQ(cache.hash, 0u);
  EXPECT_EQ(cache.length, kSystemPrefixFixedTokens);
}

TEST_F(HelloWorldFolder, TokenLimitsAndPrefixes) {
  const Ids p = program();
  const struct {
    const char* name;
    int maxNewTokens;
    // prefix and drafts are inputs, tokens the expected output. With p = {p0, p1}, drafts {p1, p0}
    // fail at the first comparison, so p0 behind it is not accepted either: 0/2. Drafts {stop, p0,
    // stop} shrink to {p0}, which gives 1/1. The output includes the prefix: prefix {p0} plus the
    // new token p1 gives p again.
    Ids prefix, drafts, tokens;
    // A substring that must occur in the single timing line; it shows whether the prefix and
    // drafts were used, which the tokens alone cannot, as most cases end in the same p.
    std::string timing;
  } cases[] = {
      {"one token, no step", 1, {}, {}, {p[0]}, "prefix=0, specAccepted=0/0"},
      {"two tokens", 2, {}, {}, p, "prefix=0, specAccepted=0/0"},
      {"drafts that match are accepted", 192, {}, p, p, "prefix=0, specAccepted=2/2"},
      {"a mismatch at draft 0 accepts none", 192, {}, {p[1], p[0]}, p, "specAccepted=0/2"},
      {"stop tokens in the drafts are dropped",
       192,
       {},
       {kTurnEndId, p[0], kEndOfTextId},
       p,
       "specAccepted=1/1"},
      {"the answer continues after the prefix", 192, {p[0]}, {}, p, "prefix=1, specAccepted=0/0"},
      {"a prefix that is all stop tokens is empty",
       192,
       {kTurnEndId, kEndOfTextId},
       {},
       p,
       "prefix=0,"},
      {"8 new tokens take no prefix", 8, {p[0], p[0]}, {}, p, "prefix=0,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the count of one timing line would fail from the second case on.
    lines().clear();
    auto result = decode(engine(), "ko", c.maxNewTokens, c.prefix, c.drafts);
    EXPECT_EQ(result.tokens, c.tokens);
    auto timing = linesWith(lines(), "QwenOnDeviceASR timing: ");
    ASSERT_EQ(timing.size(), 1u);
    EXPECT_NE(timing[0].find(c.timing), std::string::npos) << timing[0];
  }
}

TEST_F(HelloWorldFolder, GlossaryKeeps25TermsAndLogsOnlyChanges) {
  std::vector<std::string> terms;
  // The two-digit index makes each of the 30 terms distinct, so the cut to 25 comes from the limit
  // and not from dropping duplicates.
  for (int i = 0; i < 30; ++i) terms.push_back(fmt::format("Term{:02} 용어", i));
  auto kept = engine().setGlossaryTerms(terms);
  ASSERT_EQ(kept.size(), 25u);
  EXPECT_EQ(kept, std::vector<std::string>(terms.begin(), terms.begin() + 25));
  EXPECT_EQ(engine().currentGlossaryTerms(), kept);
  auto logged = linesWith(lines(), "Dudad-Idud glossary updated: ");
  ASSERT_EQ(logged.size(), 1u);
  // Copied out under a short lock, because the decode further down takes the same lock itself.
  Ids ids;
  uint64_t hash = 0;
  {
    std::lock_guard<std::mutex> guard(engine().lock());
    ids = engine().glossaryTokenIds();
    hash = engine().glossaryHash();
    // A cached prefix computed for the old system turn cannot serve the new glossary.
    EXPECT_FALSE(engine().systemPrefixCacheState().valid);
  }
  EXPECT_EQ(ids.size(), 88u);  // the joined text is far longer than the budget
  EXPECT_EQ(logged[0],
            fmt::format("Dudad-Idud glossary updated: 25 terms (88 safe tokens, hash={})", hash));
  const Ids& active = engine().activeIds();
  // Each glossary token must be an ordinary id and one of the engine's active ids, so no special
  // token enters the system turn through a term.
  for (int32_t id : ids) {
    EXPECT_LE(id, kLastOrdinaryId);
    EXPECT_NE(std::find(active.begin(), active.end(), id), active.end()) << id;
  }

  lines().clear();
  // Setting the same terms again returns the same list and logs nothing.
  EXPECT_EQ(engine().setGlossaryTerms(terms), kept);
  EXPECT_TRUE(lines().empty());

  // The glossary becomes the system turn; the answer is unchanged and the cache now covers it.
  auto result = decode(engine(), "ko", 192);
  EXPECT_EQ(result.text, "Hello world");
  {
    std::lock_guard<std::mutex> guard(engine().lock());
    auto cache = engine().systemPrefixCacheState();
    EXPECT_TRUE(cache.valid);
    EXPECT_EQ(cache.hash, hash);
    EXPECT_EQ(cache.length, 88 + kSystemPrefixFixedTokens);
  }

  lines().clear();
  // Clearing counts as a change, so it logs one line, and the hash returns to 0.
  EXPECT_TRUE(engine().setGlossaryTerms({}).empty());
  EXPECT_EQ(lines(), std::vector<std::string>{
                         "Dudad-Idud glossary updated: 0 terms (0 safe tokens, hash=0)"});
  std::lock_guard<std::mutex> guard(engine().lock());
  EXPECT_TRUE(engine().glossaryTokenIds().empty());
  EXPECT_EQ(engine().glossaryHash(), 0u);
}

TEST_F(HelloWorldFolder, PrecisionChangeDropsTheSystemPrefixCache) {
  decode(engine(), "ko", 192);
  // Locks for the single read and lets go on return, so the decodes between the checks can take
  // the lock.
  auto valid = [this] {
    std::lock_guard<std::mutex> guard(engine().lock());
    return engine().systemPrefixCacheState().valid;
  };
  ASSERT_TRUE(valid());
  engine().setKVQuantization(false);  // no change
  EXPECT_TRUE(valid());
  // Prefix keys and values stored in one precision cannot be used in the other; the next decode
  // builds the cache anew, as the last check shows.
  engine().setKVQuantization(true);
  EXPECT_FALSE(valid());
  lines().clear();
  auto result = decode(engine(), "ko", 192);
  EXPECT_EQ(result.text, "Hello world");
  auto timing = linesWith(lines(), "kv=int8");
  EXPECT_EQ(timing.size(), 1u);
  EXPECT_TRUE(valid());
}

TEST_F(HelloWorldFolder, EmptyFeatureRowsGiveTheEmptyResult) {
  // decode always passes kAudioRows, so this test calls the decoder directly and takes the lock
  // itself.
  std::lock_guard<std::mutex> guard(engine().lock());
  auto result = engine().decodeWithAudioFeatures(0, "ko", 192, {}, {}, 0);
  EXPECT_EQ(result.text, "");
  EXPECT_TRUE(result.tokens.empty());
  EXPECT_EQ(result.latencyMs, 0);
  EXPECT_TRUE(lines().empty());
}

TEST_F(HelloWorldFolder, AudioThroughTheEncoderAndTheEncoderCacheSwitch) {
  // 24000 samples, which is 1.5 seconds at 16 kHz.
  std::vector<float> tone(24000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * float(std::sin(0.05 * double(i)));
  auto result = engine().transcribeWithTokens(tone, "Korean", 192);
  EXPECT_EQ(result.text, "Hello world");
  EXPECT_EQ(result.tokens, program());
  // transcribe gives the text but leaves tokens empty, unlike transcribeWithTokens; the two calls
  // also show that a language name and a language code are both accepted.
  auto plain = engine().transcribe(tone, "en", 192);
  EXPECT_EQ(plain.text, "Hello world");
  EXPECT_TRUE(plain.tokens.empty());
  {
    std::lock_guard<std::mutex> guard(engine().lock());
    EXPECT_GT(engine().encoderCacheState().convChunkCount, 0);
  }
  engine().invalidateEncoderCache();
  // Taken only after the invalidation, which is called with the lock free like the transcriptions
  // above.
  std::lock_guard<std::mutex> guard(engine().lock());
  EXPECT_EQ(engine().encoderCacheState().convChunkCount, 0);
  EXPECT_EQ(engine().encoderCacheState().fullWindowCount, 0);
}

TEST(DecoderPolicy, ThreeTokenCycleIsCutToOneCopy) {
  Programmed p;
  const std::string start = std::to_string(kTranscriptMarkerId);
  // The table runs from the marker to 300, 301, 302 and back to 300, so the decode meets no stop
  // token and would otherwise repeat up to the token limit.
  loadProgrammed(p, "cycle",
                 {"--successor", start + ":300", "--successor", "300:301", "--successor", "301:302",
                  "--successor", "302:300"});
  ASSERT_TRUE(p.engine);
  auto result = decode(*p.engine, "ko", 192);
  EXPECT_EQ(result.tokens, (Ids{300, 301, 302}));
  auto timing = linesWith(p.lines, "QwenOnDeviceASR timing: ");
  ASSERT_EQ(timing.size(), 1u);
  // The logged count is the one after the cut, not the number of tokens generated.
  EXPECT_NE(timing[0].find("(3 toks, "), std::string::npos) << timing[0];
  // Seventeen new tokens hold only five copies: the cut must not fire.
  auto shorter = decode(*p.engine, "ko", 17);
  // 17 = 5 * 3 + 2: the sixth copy is incomplete, so all tokens stay.
  EXPECT_EQ(shorter.tokens.size(), 17u);
}

}  // namespace
}  // namespace engine
