// The forced aligner on generated folders: loading and its refusals, the limits of an
// alignment, mel reuse after a decode, and the time base of long input. The generated weights
// are random, so these tests check what holds whatever the times are.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "engine/model/aligner_passes.h"
#include "engine/model/aligner_words.h"
#include "engine/model/qwen_on_device_asr.h"
#include "platform/compute/half.h"
#include "tests/support/model_folder_fixtures.h"

namespace engine {
namespace {

// Sample counts below are multiples of this rate, so 16000 samples are one second.
constexpr double kRate = 16000;
constexpr double kPi = 3.14159265358979323846;

std::vector<float> toneClip(size_t count, double freq = 220, double amplitude = 0.2) {
  std::vector<float> s(count);
  for (size_t i = 0; i < count; ++i)
    s[i] = float(amplitude * std::sin(2 * kPi * freq * double(i) / kRate));
  return s;
}

// Letter k of word i is 'a' + (i + k) % 26, so words(2, 3) gives "abc bcd". Neighbouring words
// differ, which lets a test tell which word came last.
std::string words(size_t count, size_t letters) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i) text += ' ';
    for (size_t k = 0; k < letters; ++k) text += char('a' + (i + k) % 26);
  }
  return text;
}

// Drops the names of encoder layers from `enc` on and decoder layers from `dec` on (their bytes
// stay, unnamed), keeping the header's length: a folder whose layer counts the names give.
void trimLayers(const std::string& weights, int enc, int dec) {
  // Tensor offsets count from the end of the header, so the shortened JSON is padded with spaces
  // to its old length n and the data need not move. The compact separators help keep the text
  // within n; longer text would get no padding and run into the tensor data.
  const std::string code = R"(
import json, struct, sys
path, enc, dec = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "r+b") as f:
    n = struct.unpack("<Q", f.read(8))[0]
    header = json.loads(f.read(n))
    def keep(name):
        for prefix, limit in (("audio_tower.layers.", enc), ("model.layers.", dec)):
            if name.startswith(prefix):
                return int(name[len(prefix):].split(".")[0]) < limit
        return True
    text = json.dumps({k: v for k, v in header.items() if keep(k)}, separators=(",", ":")).encode()
    f.seek(8)
    f.write(text + b" " * (n - len(text)))
)";
  auto ran = test_support::runPython(code, {weights, std::to_string(enc), std::to_string(dec)});
  // A fatal assertion here ends only this helper, not the test or setup that called it.
  ASSERT_TRUE(ran) << ran.error().describe();
}

// A page-aligned weight file of zero-filled F16 tensors named in `shapes` ({"name": [dims]}).
void writeZeroWeights(const std::string& folder, const std::string& shapes) {
  // The header is padded so that the data starts on a multiple of 16384. With 60 bytes of JSON, 8
  // + 60 rounds up to 16384, so the stored header length is 16376. Each F16 value takes 2 bytes,
  // and truncate extends the file with zeros, so no tensor data is written.
  const std::string code = R"(
import json, os, sys
folder, shapes = sys.argv[1], json.loads(sys.argv[2])
header, offset = {}, 0
for name, shape in shapes.items():
    size = 2
    for d in shape:
        size *= d
    header[name] = {"dtype": "F16", "shape": shape, "data_offsets": [offset, offset + size]}
    offset += size
text = json.dumps(header).encode()
start = (8 + len(text) + 16383) // 16384 * 16384
os.makedirs(folder, exist_ok=True)
with open(os.path.join(folder, "model.safetensors"), "wb") as f:
    f.write((start - 8).to_bytes(8, "little") + text + b" " * (start - 8 - len(text)))
    # Over 2 MiB: the system then places the mapping on a large-page boundary, which a
    # buffer over the mapping needs (16384-byte pages); small mappings may land on 4096.
    f.truncate(start + max(4 << 20, (offset + 16383) // 16384 * 16384))
)";
  auto ran = test_support::runPython(code, {folder, shapes});
  ASSERT_TRUE(ran) << ran.error().describe();
}

// Members are destroyed in reverse order, so this engine reference is dropped before the folder
// its weights were loaded from.
struct Loaded {
  std::unique_ptr<test_support::ScratchFolder> folder;
  std::shared_ptr<QwenOnDeviceASR> engine;
  std::vector<std::string> lines;
};

// Builds one engine with a two-layer aligner and shares it among the tests, since loading is the
// slow part. Its last report, kept mel and log lines therefore carry over from test to test. Tests
// that need an engine without an aligner, or with another one, make their own.
class ForcedAligner : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Allocated first because the log callback below writes into it.
    shared_ = new Loaded();
    shared_->folder = std::make_unique<test_support::ScratchFolder>("aligner");
    auto asr = test_support::makeModelFolder(
        {"--out", shared_->folder->file("asr"), "--size", "0.6B", "--random-layers", ""});
    ASSERT_TRUE(asr) << asr.error().describe();
    // Two layers of each stack keep every pass while the runs stay short.
    auto fa = test_support::makeModelFolder(
        {"--out", shared_->folder->file("fa2"), "--kind", "aligner", "--size", "fa"});
    ASSERT_TRUE(fa) << fa.error().describe();
    // The names have to be cut before the load, which counts the layers from them.
    trimLayers(shared_->folder->file("fa2/model.safetensors"), 2, 2);
    QwenOnDeviceASR::Options options;
    options.log = [](std::string_view line) { shared_->lines.emplace_back(line); };
    auto engine = QwenOnDeviceASR::init(shared_->folder->file("asr"), std::nullopt, false, options);
    ASSERT_TRUE(engine) << engine.error().describe();
    shared_->engine = std::move(*engine);
    // Drops the lines logged by init, so that the first line left is the aligner's load line.
    shared_->lines.clear();
    auto loaded = shared_->engine->ensureForcedAlignerLoaded(shared_->folder->file("fa2"));
    ASSERT_TRUE(loaded) << loaded.error().describe();
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    // A failed assertion in the suite setup leaves the engine null or without an aligner, so each
    // test stops here before it can use it.
    ASSERT_TRUE(shared_ && shared_->engine && shared_->engine->isForcedAlignerLoaded());
  }
  QwenOnDeviceASR& engine() { return *shared_->engine; }
  // Copies the report out under the engine's lock. The mutex is not recursive, so a caller that
  // already holds the lock must not call this.
  QwenOnDeviceASR::AlignmentReport report() {
    std::lock_guard<std::mutex> guard(engine().lock());
    return engine().lastAlignmentReport();
  }

  static Loaded* shared_;
};
Loaded* ForcedAligner::shared_ = nullptr;

TEST_F(ForcedAligner, RefusesWhatTheKernelsCannotServeThenLoadsOnce) {
  std::vector<std::string> lines;
  QwenOnDeviceASR::Options options;
  options.log = [&lines](std::string_view line) { lines.emplace_back(line); };
  auto made = QwenOnDeviceASR::init(shared_->folder->file("asr"), std::nullopt, false, options);
  ASSERT_TRUE(made) << made.error().describe();
  QwenOnDeviceASR& bare = **made;
  lines.clear();
  const std::string root = shared_->folder->path();
  // Each folder breaks one limit and names just the tensor that shows it, because the size checks
  // run before the search for the remaining tensors.
  writeZeroWeights(root + "/wide", R"({"audio_tower.ln_post.weight": [768]})");
  writeZeroWeights(root + "/deep", [] {
    std::string shapes = "{";
    // Indices 0 to 28 make 29 layers, one more than the 28 of the full aligner loaded below.
    for (int i = 0; i < 29; ++i)
      shapes += (i ? "," : "") + std::string("\"model.layers.") + std::to_string(i) +
                ".self_attn.qkv_proj.weight\": [1]";
    return shapes + "}";
  }());
  writeZeroWeights(root + "/dec2048", R"({"model.norm.weight": [2048]})");
  writeZeroWeights(root + "/classes", R"({"model.active_lm_head.weight": [6000, 128]})");
  // The width is accepted here, so loading gets past the size checks and stops at the first tensor
  // it cannot find.
  writeZeroWeights(root + "/empty", R"({"model.norm.weight": [1024]})");
  writeZeroWeights(root + "/bits", R"({"model.norm.weight": [1024]})");
  ASSERT_TRUE(base::write_file_atomic(root + "/bits/omega_config.json", R"({"bits": 5})"));
  // A directory with the weight file's name has to be reported like an absent file.
  std::filesystem::create_directories(root + "/dir/model.safetensors");
  std::filesystem::create_directories(root + "/short");
  // Four bytes are fewer than the 8-byte length that opens a safetensors file.
  ASSERT_TRUE(base::write_file_atomic(root + "/short/model.safetensors", "tiny"));

  struct Case {
    const char* folder;
    const char* domain;
    int code;
    const char* messageStart;
  };
  const Case cases[] = {
      {"missing", "QwenForcedAligner", -1, "ForcedAligner model.safetensors 없음"},
      {"dir", "QwenForcedAligner", -1, "ForcedAligner model.safetensors 없음"},
      {"short", "QwenOnDeviceASR", -11, ""},
      {"wide", "QwenForcedAligner", -6, "ForcedAligner 지원하지 않는 모델 크기: encoder width 768"},
      {"deep", "QwenForcedAligner", -6, "ForcedAligner 지원하지 않는 모델 크기: decoder layers 29"},
      {"dec2048", "QwenForcedAligner", -6, "ForcedAligner 지원하지 않는 모델 크기: decoder width"},
      {"classes", "QwenForcedAligner", -6, "ForcedAligner 지원하지 않는 모델 크기: time classes"},
      {"bits", "QwenForcedAligner", -6, "ForcedAligner 지원하지 않는 모델 크기: decoder 5 bits"},
      {"empty", "QwenForcedAligner", -7, "ForcedAligner 텐서 오류: audio_tower.conv2d1.weight"},
  };
  // One engine goes through all the refusals, so each must leave it unloaded and still able to
  // load the good folder afterwards.
  for (const Case& c : cases) {
    auto loaded = bare.ensureForcedAlignerLoaded(root + "/" + c.folder);
    ASSERT_FALSE(loaded) << c.folder;
    EXPECT_EQ(loaded.error().domain, c.domain) << c.folder;
    EXPECT_EQ(loaded.error().code, c.code) << c.folder << ": " << loaded.error().message;
    // rfind with position 0 can match only at the start, so this is a prefix test. An empty
    // messageStart accepts any text.
    EXPECT_EQ(loaded.error().message.rfind(c.messageStart, 0), 0u) << loaded.error().message;
    EXPECT_FALSE(bare.isForcedAlignerLoaded()) << c.folder;
    EXPECT_TRUE(bare.alignWords(toneClip(16000), "not loaded").empty());
  }
  // The streamed message is evaluated only on failure, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(lines.empty()) << lines.front();

  auto full =
      test_support::makeModelFolder({"--out", root + "/fa", "--kind", "aligner", "--size", "fa"});
  ASSERT_TRUE(full) << full.error().describe();
  // The trailing slash must not empty the folder name: the line below still has to say fa.
  ASSERT_TRUE(bare.ensureForcedAlignerLoaded(root + "/fa/"));
  EXPECT_TRUE(bare.isForcedAlignerLoaded());
  ASSERT_EQ(lines.size(), 1u);
  const std::regex line(
      "Loaded ForcedAligner \\(fa: enc=24L×1024 8bit/G64, dec=28L×1024 4bit/G32\\) into Metal "
      "GPU in [0-9]+\\.[0-9] ms");
  EXPECT_TRUE(std::regex_match(lines.front(), line)) << lines.front();
  AlignerSizes s = bare.forcedAlignerSizes();
  // 1024 / 16 gives heads of width 64, the same as the narrow encoder's 896 / 14.
  EXPECT_EQ(s.encHeads, 16);
  EXPECT_EQ(s.encFfn, 4096);
  EXPECT_EQ(s.decFfn, 3072);
  EXPECT_EQ(s.classes, 5000);
  // An aligner that is already loaded makes the call succeed before the path is looked at, so a
  // folder that does not exist is no error and nothing more is logged.
  EXPECT_TRUE(bare.ensureForcedAlignerLoaded(root + "/missing")) << "loaded: returns at once";
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(ForcedAligner, LayerCountsComeFromTheTensorNames) {
  ASSERT_FALSE(shared_->lines.empty());
  // Only the text before the time is compared, because the milliseconds change from run to run.
  EXPECT_EQ(shared_->lines.front().rfind(
                "Loaded ForcedAligner (fa2: enc=2L×1024 8bit/G64, dec=2L×1024 4bit/G32)", 0),
            0u)
      << shared_->lines.front();
}

TEST_F(ForcedAligner, NarrowEncoderRunsItsOwnKernels) {
  std::vector<std::string> lines;
  QwenOnDeviceASR::Options options;
  options.log = [&lines](std::string_view line) { lines.emplace_back(line); };
  // The shared engine already holds an aligner and would return at once from a second load, so
  // another size needs a fresh engine.
  auto made = QwenOnDeviceASR::init(shared_->folder->file("asr"), std::nullopt, false, options);
  ASSERT_TRUE(made) << made.error().describe();
  const std::string tiny = shared_->folder->file("fa-tiny");
  auto fa =
      test_support::makeModelFolder({"--out", tiny, "--kind", "aligner", "--size", "fa-tiny"});
  ASSERT_TRUE(fa) << fa.error().describe();
  trimLayers(tiny + "/model.safetensors", 2, 2);
  lines.clear();
  ASSERT_TRUE((*made)->ensureForcedAlignerLoaded(tiny));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Loaded ForcedAligner (fa-tiny: enc=2L×896 8bit/G64, dec=2L×1024", 0),
            0u)
      << lines[0];
  EXPECT_EQ((*made)->forcedAlignerSizes().encHeads, 14);
  auto out = (*made)->alignWords(toneClip(16000), "narrow encoder");
  EXPECT_EQ(out.size(), 2u);
}

TEST_F(ForcedAligner, ShortAudioAndWordlessTextGiveNothing) {
  struct Case {
    const char* name;
    size_t samples;
    std::string text;
    bool aligned;
  };
  // The shortest audio that is aligned is 1600 samples, or 0.1 s. The aligned case comes before
  // the wordless ones, so a report left over from it would still say ran and fail them.
  const Case cases[] = {
      {"1599 samples", 1599, "hello world", false},
      {"1600 samples", 1600, "hello world", true},
      {"punctuation only", 16000, "... !? --", false},
      {"empty text", 16000, "", false},
  };
  for (const Case& c : cases) {
    auto out = engine().alignWords(toneClip(c.samples), c.text);
    EXPECT_EQ(!out.empty(), c.aligned) << c.name;
    EXPECT_EQ(report().ran, c.aligned) << c.name;
  }
}

TEST_F(ForcedAligner, WordsInTextOrderWithinTheAudio) {
  const std::vector<float> clip = toneClip(6 * 16000);
  auto out = engine().alignWords(clip, "(first) second, third.");
  ASSERT_EQ(out.size(), 3u);
  // The result keeps each word as written for display and a form without punctuation, which is the
  // one the sequence length below counts.
  const char* written[] = {"(first)", "second,", "third."};
  const char* clean[] = {"first", "second", "third"};
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].word, written[i]);
    EXPECT_EQ(out[i].cleanWord, clean[i]);
    EXPECT_GE(out[i].startTime, 0.0);
    EXPECT_LE(out[i].startTime, out[i].endTime);
    EXPECT_LE(out[i].endTime, 6.0);
    EXPECT_GE(out[i].confidence, 0.0f);
    EXPECT_LE(out[i].confidence, 1.0f);
    // The random weights can give times that run backwards, so order is required only between
    // neighbours that are both marked monotonic.
    if (i > 0 && out[i].isMonotonic && out[i - 1].isMonotonic) {
      EXPECT_LE(out[i - 1].endTime, out[i].startTime);
    }
  }
  // Each word has a start and an end, so three words need six timestamps.
  EXPECT_EQ(report().timestamps, 6);
  // Worked out: 2 + 78 + 6 = 86, plus 5 + 6 + 5 letters, makes 102 tokens. The 78 rows are 13 for
  // each second.
  EXPECT_EQ(report().sequenceLength,
            int64_t(2 + 78 + 3 * 2) + int64_t(out[0].cleanWord.size() + out[1].cleanWord.size() +
                                              out[2].cleanWord.size()))
      << "one byte token a letter in this vocabulary, 78 audio rows for 6 s";
}

TEST_F(ForcedAligner, SixtyFifthWordAndTokenOverflowAreNotAligned) {
  const std::vector<float> second = toneClip(16000);  // 13 audio rows
  auto out = engine().alignWords(second, words(70, 1));
  // The word limit applies here, not the token limit: 64 words of one letter take 15 + 64 * 3 =
  // 207 tokens. The last one kept has index 63, and 63 % 26 = 11 gives the letter l.
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(out.back().word, std::string(1, char('a' + 63 % 26)));
  // 18 one-byte tokens and two timestamps a word: (507 - 15) / 20 = 24 words fit.
  out = engine().alignWords(second, words(30, 18));
  // 24 words take 15 + 24 * 20 = 495 tokens, and a 25th would make 515. Words are dropped whole,
  // so no word is left without its timestamps.
  EXPECT_EQ(out.size(), 24u);
  EXPECT_LE(report().sequenceLength, int64_t(kMaxAlignTokens));
}

TEST_F(ForcedAligner, ReusesTheMelOfTheAudioJustDecodedAndOnlyThat) {
  std::vector<float> clip = toneClip(3 * 16000);
  engine().transcribe(clip, "English", 2);
  {
    // The braces end the lock before the next engine calls; report() takes the same mutex and
    // would otherwise block on it.
    std::lock_guard<std::mutex> guard(engine().lock());
    EXPECT_TRUE(engine().systemPrefixCacheState().valid);
  }
  ASSERT_FALSE(engine().alignWords(clip, "one two").empty());
  EXPECT_TRUE(report().melReused);
  {
    std::lock_guard<std::mutex> guard(engine().lock());
    // The flag has to drop with the overwrite, or a later decode would take the aligner's values
    // for its own prefix.
    EXPECT_FALSE(engine().systemPrefixCacheState().valid) << "the aligner overwrote the cache";
  }
  // Same length and the same first, middle and last samples, other content.
  std::vector<float> other = clip;
  // Of 48000 samples, 1 to 23999 are halved, while sample 0, the middle one at 24000 and the last
  // stay equal. A reuse check that looked only at the length and those samples would wrongly
  // accept this clip.
  for (size_t i = 1; i < other.size() / 2; ++i) other[i] *= 0.5f;
  ASSERT_FALSE(engine().alignWords(other, "one two").empty());
  EXPECT_FALSE(report().melReused);
  ASSERT_FALSE(engine().alignWords(other, "one two").empty());
  EXPECT_TRUE(report().melReused) << "the aligner's own mel serves the same audio again";
}

TEST_F(ForcedAligner, LongInputIsTimedInItsOwnTimeBase) {
  const std::vector<float> clip = toneClip(17 * 16000);
  auto out = engine().alignWords(clip, "alpha beta gamma");
  ASSERT_EQ(out.size(), 3u);
  for (const AlignedWordItem& w : out) {
    // Times found in the 16 s window need the 1 s cut from the front added back, so a word at the
    // window's very start is reported at 1.0 and not at 0.
    EXPECT_GE(w.startTime, 1.0) << "only the last 16 s were aligned; they start at 1 s";
    EXPECT_LE(w.endTime, 17.0);
  }
}

TEST_F(ForcedAligner, FiltersLeaveShortInputAlone) {
  // Earlier tests may have logged to the same list, so lines are counted from here.
  const size_t before = shared_->lines.size();
  // Two words are too few and 7999 samples too short, so both texts come back as they are. Three
  // words with 8000 samples, half a second, are the smallest input here that gets aligned.
  EXPECT_EQ(engine().filterPhantomTailWords(toneClip(16000), "two words"), "two words");
  EXPECT_EQ(engine().filterPhantomTailWords(toneClip(7999), "three words here"),
            "three words here");
  EXPECT_EQ(shared_->lines.size(), before) << "nothing aligned, nothing logged";
  // With random weights the number of words kept is not known. What holds is that words are cut
  // only from the end and, by the kept=[123] pattern, at least one stays.
  const std::string kept = engine().filterPhantomTailWords(toneClip(8000), "three words here");
  EXPECT_EQ(std::string("three words here").rfind(kept, 0), 0u) << "a prefix of the words";
  ASSERT_EQ(shared_->lines.size(), before + 1);
  EXPECT_TRUE(std::regex_match(
      shared_->lines.back(),
      std::regex("OnDevice GPU ForcedAligner: aligned 3 words in [0-9.]+ms \\(avgConf=[0-9.]+, "
                 "kept=[123]/3\\)")))
      << shared_->lines.back();
  // Three inputs that give no split: no words at all, four words with 1.5 in place of 0.5, and
  // only two words.
  EXPECT_FALSE(engine().findWordAlignedSplit(toneClip(16000), "", 0.5, 2.0));
  EXPECT_FALSE(engine().findWordAlignedSplit(toneClip(16000), "a b c d", 1.5, 2.0));
  EXPECT_FALSE(engine().findWordAlignedSplit(toneClip(16000), "a b", 0.5, 2.0));
}

TEST_F(ForcedAligner, HeadMatchesTheNumpyReference) {
  // Takes the first and last of the 5000 classes and their neighbours or a middle value, so an
  // index that is off by one or cut short shows up.
  const std::vector<int> classes = {0, 7, 1234, 4998, 4999};
  // The 4 and 32 are the decoder's bits and group size, as in its load line, and must match the
  // weights for the reference to unpack them.
  std::vector<std::string> args = {shared_->folder->file("fa2/model.safetensors"), "4", "32"};
  for (int c : classes) args.push_back(std::to_string(c));
  // The script is found beside this source, so the source tree must still be at its build-time
  // path when the test runs.
  auto script = base::read_file(
      (std::filesystem::path(__FILE__).parent_path() / "aligner_head_reference.py").string());
  ASSERT_TRUE(script) << script.error().describe();
  auto out = test_support::runPython(*script, args);
  ASSERT_TRUE(out) << out.error().describe();
  const nlohmann::json ref = nlohmann::json::parse(*out);
  const size_t rows = classes.size(), width = 1024, count = 5000;

  // Held to the end because the rows written here and the head pass that reads them share the
  // engine's buffers. report() must not be called in this scope.
  std::lock_guard<std::mutex> guard(engine().lock());
  // The reference's hidden rows go straight into the buffer the head reads, as raw fp16 bits, so
  // no encoder or decoder pass runs and no rounding is added.
  auto* norm = engine().buffers().decNormBuf->as<platform::compute::half_bits>();
  for (size_t r = 0; r < rows; ++r) {
    for (size_t j = 0; j < width; ++j) norm[r * width + j] = ref["hidden"][r][j].get<uint16_t>();
  }
  auto logits = ForcedAlignerPasses(engine()).runHead(int64_t(rows));
  ASSERT_TRUE(logits);
  ASSERT_EQ(logits->size(), rows * count);
  for (size_t r = 0; r < rows; ++r) {
    double worst = 0;
    for (size_t k = 0; k < count; ++k) {
      const double want = ref["logits"][r][k].get<double>();
      // One fp16 step of the logit, or of a normed input it sums, either way.
      worst = std::max(worst,
                       std::abs((*logits)[r * count + k] - want) / std::max(1.0, std::abs(want)));
    }
    EXPECT_LT(worst, 4e-3) << "row " << r;
    // The logits lie row after row, count values each, so row 2 starts at 10000.
    TimeClass got = decodeTimeClass(std::span(*logits).subspan(r * count, count));
    EXPECT_EQ(got.ms, ref["best"][r].get<int>() * kMsPerTimeClass) << "row " << r;
    // Guards the reference itself: were its best class not the one asked for, the comparison above
    // could agree on the wrong row.
    EXPECT_EQ(ref["best"][r].get<int>(), classes[r]) << "the reference picks its own row";
    // One percent of the expected confidence plus a tiny floor: 0.5 may differ by about 0.005, and
    // a value near zero still has some room.
    EXPECT_NEAR(got.confidence, ref["confidence"][r].get<double>(),
                0.01 * ref["confidence"][r].get<double>() + 1e-6)
        << "row " << r;
  }
}

}  // namespace
}  // namespace engine
