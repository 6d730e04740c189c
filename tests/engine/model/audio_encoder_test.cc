// The audio encoder on a generated small-model folder: its output against the numpy reference,
// and its two caches, counted through the command buffers that ran on the queue and checked
// against a cold encode of the same input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/model/qwen_on_device_asr.h"
#include "tests/engine/model/audio_reference_support.h"

namespace engine {
namespace {

namespace compute = platform::compute;
using compute::half_bits;
using compute::half_to_float;
using compute::KernelId;

class AudioEncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test_support::ScratchFolder("encoder06");
    // Layers 0 and 17 random (one in each command buffer), the others zero, which makes them
    // exact identities; convolutions, final norm and projector random.
    auto made = test_support::makeModelFolder(
        {"--out", folder_->path(), "--size", "0.6B", "--random-layers", "0,17"});
    ASSERT_TRUE(made.has_value()) << made.error().describe();
    // Scores of a few units instead of thousands: see the script for why.
    auto tamed = engine_test::runReference("tame_attention.py", {folder_->path(), "0.0625"});
    ASSERT_TRUE(tamed.has_value()) << tamed.error().describe();
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  static std::shared_ptr<QwenOnDeviceASR> load() {
    auto engine =
        QwenOnDeviceASR::init(folder_->path(), std::nullopt, false, {[](std::string_view) {}});
    EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().describe());
    return engine ? *engine : nullptr;
  }

  static std::vector<half_bits> features(QwenOnDeviceASR& engine, int64_t rows) {
    engine.commandQueue()->wait_until_idle();
    size_t count = size_t(rows * engine.geometry().decDim);
    const auto* at = engine.buffers().audioFeatsBuf->as<const half_bits>();
    return std::vector<half_bits>(at, at + count);
  }

  static test_support::ScratchFolder* folder_;
};

test_support::ScratchFolder* AudioEncoderTest::folder_ = nullptr;

TEST_F(AudioEncoderTest, MatchesNumpyReferenceOnSpeechMel) {
  auto engine = load();
  ASSERT_TRUE(engine);
  // 11.5 s: eleven full chunks and one of 50 frames (7 rows), 150 rows over two windows.
  auto spoken = engine_test::speech("Captions follow the speaker through the whole meeting.",
                                    folder_->file("speech.wav"));
  ASSERT_TRUE(spoken.has_value()) << spoken.error().describe();
  std::vector<float> audio = engine_test::toneSignal(11.5, 5);
  for (size_t i = 0; i < audio.size(); ++i)
    audio[i] = 0.2f * audio[i] + (*spoken)[i % spoken->size()];
  std::vector<float> prepared = QwenOnDeviceASR::prepareEvalAudio(audio);
  auto mel = engine->computeChunkedMelIntoBuffer(prepared);
  ASSERT_TRUE(mel.has_value()) << mel.error().describe();
  ASSERT_EQ(mel->numChunks, 12);
  ASSERT_EQ(mel->totalTokens, 150);
  ASSERT_TRUE(
      engine->encodeAudioTowerGPU(mel->numChunks, mel->validLengths, mel->totalTokens).has_value());
  auto ours = features(*engine, mel->totalTokens);

  std::vector<half_bits> melValues(
      engine->buffers().melChunkBuf->as<const half_bits>(),
      engine->buffers().melChunkBuf->as<const half_bits>() + mel->numChunks * kMelChunkValues);
  engine_test::writeRaw(folder_->file("mel.f16"), melValues);
  std::string lengths;
  for (int32_t l : mel->validLengths) lengths += (lengths.empty() ? "" : ",") + std::to_string(l);
  auto ref = engine_test::runReference(
      "encoder_reference.py", {folder_->path(), folder_->file("mel.f16"),
                               std::to_string(mel->numChunks), lengths, folder_->file("ref.f32")});
  ASSERT_TRUE(ref.has_value()) << ref.error().describe();
  ASSERT_EQ((*ref)["rows"].get<int64_t>(), mel->totalTokens);
  auto expected = engine_test::readRaw<float>(folder_->file("ref.f32"));
  ASSERT_EQ(expected.size(), ours.size());

  double squares = 0;
  for (float v : expected) squares += double(v) * v;
  const double rms = std::sqrt(squares / double(expected.size()));
  ASSERT_GT(rms, 0.0);
  // Both round every buffer to fp16; they differ in summation order and precision (float
  // products here, float64 there), which moves a few values by a step of fp16 that later
  // layers carry on. A wrong binding, offset, window or row order moves values by the order
  // of the signal itself.
  double worst = 0, total = 0;
  const int64_t width = engine->geometry().decDim;
  for (size_t i = 0; i < ours.size(); ++i) {
    double diff = std::fabs(double(half_to_float(ours[i])) - expected[i]);
    total += diff;
    if (diff > worst) worst = diff;
    ASSERT_LE(diff, 0.01 * rms + 4 * engine_test::halfUlp(expected[i]))
        << "row " << i / width << " column " << i % width << ": " << half_to_float(ours[i])
        << " vs " << expected[i] << " (rms " << rms << ")";
  }
  EXPECT_LE(total / double(ours.size()), 0.002 * rms) << "worst " << worst << " rms " << rms;
}

// ---- Caches ----

// Fills chunk slots of the mel buffer: chunk i from pattern seeds[i], the first `frames[i]`
// frames set and the rest 0 (as the front end leaves a partial chunk).
void writeMel(QwenOnDeviceASR& engine, const std::vector<int>& seeds,
              const std::vector<int>& frames) {
  engine.commandQueue()->wait_until_idle();
  auto* mel = engine.buffers().melChunkBuf->as<half_bits>();
  for (size_t c = 0; c < seeds.size(); ++c) {
    std::mt19937 rng(uint32_t(seeds[c]));
    std::uniform_real_distribution<float> value(-1.5f, 1.2f);
    for (int64_t m = 0; m < kMelBands; ++m) {
      for (int64_t k = 0; k < kFramesPerChunk; ++k) {
        float v = k < frames[c] ? value(rng) : 0.0f;
        mel[c * kMelChunkValues + m * kFramesPerChunk + k] = compute::float_to_half(v);
      }
    }
  }
}

struct Encode {
  std::vector<int> seeds;        // pattern per chunk
  std::vector<int> frames = {};  // frames per chunk (empty: 100 each)
};

struct CacheCase {
  std::string name;
  std::vector<Encode> encodes;  // all but the last prime the cache; the last is counted
  int64_t convChunks;           // chunks through the convolutions in the last encode
  int64_t transformerRows;      // rows through the layers in the last encode (0: none)
  int64_t commandBuffers;
  bool expectGemv;  // a single-row pass uses the vector product
  EncoderCacheState after;
};

std::ostream& operator<<(std::ostream& os, const CacheCase& c) {
  return os << c.name;
}

std::vector<int> seq(int first, int count) {
  std::vector<int> v;
  for (int i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

std::vector<int> with(std::vector<int> v, size_t at, int seed) {
  v[at] = seed;
  return v;
}

std::vector<int32_t> lengthsOf(const std::vector<int>& frames) {
  std::vector<int32_t> lengths;
  for (int f : frames) lengths.push_back(int32_t((f + 7) / 8));
  return lengths;
}

// Runs one encode; returns its total rows.
int64_t runEncode(QwenOnDeviceASR& engine, const Encode& e) {
  std::vector<int> frames = e.frames.empty() ? std::vector<int>(e.seeds.size(), 100) : e.frames;
  writeMel(engine, e.seeds, frames);
  auto lengths = lengthsOf(frames);
  int64_t total = 0;
  for (int32_t l : lengths) total += l;
  auto ok = engine.encodeAudioTowerGPU(int64_t(e.seeds.size()), lengths, total);
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().describe());
  engine.commandQueue()->wait_until_idle();
  return total;
}

class EncoderCacheTest : public AudioEncoderTest,
                         public ::testing::WithParamInterface<CacheCase> {};

TEST_P(EncoderCacheTest, RecomputesOnlyWhatChanged) {
  const CacheCase& c = GetParam();
  auto engine = load();
  ASSERT_TRUE(engine);
  std::vector<half_bits> firstCold;
  for (size_t i = 0; i + 1 < c.encodes.size(); ++i) {
    int64_t primed = runEncode(*engine, c.encodes[i]);
    if (i == 0) firstCold = features(*engine, primed);
  }
  // What the reuse must restore from the cache buffers: poisoned with NaN, so stale reads show.
  for (const BufferPtr& buffer : {engine->buffers().convOutBuf, engine->buffers().audioFeatsBuf,
                                  engine->buffers().encHiddenBuf}) {
    std::memset(buffer->contents(), 0xff, buffer->length());
  }
  auto before = engine->encoderDispatchCounter().snapshot();
  int64_t rows = runEncode(*engine, c.encodes.back());
  auto after = engine->encoderDispatchCounter().snapshot();
  auto ours = features(*engine, rows);

  const int64_t convDispatches =
      after.of(KernelId::kConv2dS2K3Gelu) - before.of(KernelId::kConv2dS2K3Gelu);
  EXPECT_EQ(convDispatches, c.convChunks > 0 ? 3 : 0);
  EXPECT_EQ(after.convChunks - before.convChunks, c.convChunks);
  EXPECT_EQ(after.transformerRows - before.transformerRows, c.transformerRows);
  EXPECT_EQ(after.commandBuffers - before.commandBuffers, c.commandBuffers);
  EXPECT_EQ(after.failedCommandBuffers, 0);
  if (c.commandBuffers == 0) {
    EXPECT_EQ(after.totalDispatches(), before.totalDispatches());
  }
  EXPECT_EQ(after.of(KernelId::kQuantizedGemv) > before.of(KernelId::kQuantizedGemv), c.expectGemv);
  EXPECT_EQ(engine->encoderCacheState().convChunkCount, c.after.convChunkCount);
  EXPECT_EQ(engine->encoderCacheState().fullWindowCount, c.after.fullWindowCount);

  // The same input encoded by a fresh engine gives the same rows, bit for bit (the first
  // encode of the case was such an encode when it had the same input).
  std::vector<half_bits> expected;
  const Encode& last = c.encodes.back();
  if (c.encodes.front().seeds == last.seeds && c.encodes.front().frames == last.frames) {
    expected = firstCold;
  } else {
    auto cold = load();
    ASSERT_TRUE(cold);
    ASSERT_EQ(runEncode(*cold, last), rows);
    expected = features(*cold, rows);
  }
  ASSERT_EQ(ours.size(), expected.size());
  double squares = 0;
  for (half_bits v : expected) squares += double(half_to_float(v)) * half_to_float(v);
  const double rms = std::sqrt(squares / double(expected.size()));
  for (size_t i = 0; i < ours.size(); ++i) {
    if (!c.expectGemv) {
      ASSERT_EQ(ours[i], expected[i]) << "row " << i / engine->geometry().decDim;
      continue;
    }
    // The vector product sums in another order than the tiled one the cold pass used; the
    // steps of fp16 that this moves carry on through the norm and the projector.
    double a = half_to_float(ours[i]), b = half_to_float(expected[i]);
    ASSERT_LE(std::fabs(a - b), 0.01 * rms + 4 * engine_test::halfUlp(b))
        << "row " << i / engine->geometry().decDim << ": " << a << " vs " << b;
  }
}

const std::vector<int> k16 = seq(100, 16);

INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderCacheTest,
    ::testing::Values(
        // Two complete windows cached: the second encode copies 208 rows and runs nothing.
        CacheCase{"Same16ChunksTwice", {{k16}, {k16}}, 0, 0, 0, false, {16, 2}},
        // Chunk 8 differs: convolutions from chunk 8, window 0 from the cache, layers on 104.
        CacheCase{"OnlyChunk8Differs", {{k16}, {with(k16, 8, 999)}}, 8, 104, 2, false, {16, 2}},
        // 12 full chunks: one complete window; the layers run over the last 52 rows only.
        CacheCase{"Same12ChunksTwice", {{seq(100, 12)}, {seq(100, 12)}}, 0, 52, 2, false, {12, 1}},
        // A growing utterance: 12 cached chunks, 4 new; window 0 reused, window 1 completed.
        CacheCase{"GrowFrom12To16", {{seq(100, 12)}, {k16}}, 4, 104, 2, false, {16, 2}},
        // A first chunk that differs invalidates everything behind it.
        CacheCase{"FirstChunkDiffers", {{k16}, {with(k16, 0, 999)}}, 16, 208, 2, false, {16, 2}},
        // Chunk 8 of a single row after a complete window: a one-row pass (vector products).
        CacheCase{"OneRowAfterAWindow",
                  {{seq(100, 9), {100, 100, 100, 100, 100, 100, 100, 100, 3}},
                   {seq(100, 9), {100, 100, 100, 100, 100, 100, 100, 100, 3}}},
                  0,
                  1,
                  2,
                  true,
                  {9, 1}},
        // The last chunk shrinks (fewer frames, fewer rows): it alone reruns.
        CacheCase{"ShorterLastChunkReruns",
                  {{seq(100, 3), {100, 100, 100}}, {seq(100, 3), {100, 100, 60}}},
                  1,
                  34,
                  2,
                  false,
                  {3, 0}},
        // A shorter input inside the cached one: no convolution, no complete window.
        CacheCase{"ShrinkTo4Chunks", {{k16}, {seq(100, 4)}}, 0, 52, 2, false, {4, 0}}),
    [](const auto& info) { return info.param.name; });

TEST_F(AudioEncoderTest, RefusesLayoutsNoMelPassGives) {
  auto engine = load();
  ASSERT_TRUE(engine);
  struct Bad {
    int64_t chunks;
    std::vector<int32_t> lengths;
    int64_t total;
  };
  const std::vector<Bad> cases = {
      {0, {}, 0},                               // no chunk
      {17, std::vector<int32_t>(17, 13), 221},  // past the 16 chunk slots
      {2, {13}, 13},                            // fewer lengths than chunks
      {2, {13, 1}, 15},                         // total not the sum
      {1, {14}, 14},                            // more rows than a chunk yields
      {1, {0}, 0},                              // a chunk without rows
  };
  for (const Bad& bad : cases) {
    auto result = engine->encodeAudioTowerGPU(bad.chunks, bad.lengths, bad.total);
    ASSERT_FALSE(result.has_value()) << bad.chunks;
    EXPECT_EQ(result.error().code, int(EncoderError::kBadChunkLayout)) << bad.chunks;
  }
  engine->commandQueue()->wait_until_idle();
  EXPECT_EQ(engine->encoderDispatchCounter().snapshot().commandBuffers, 0);
  EXPECT_EQ(engine->encoderCacheState().convChunkCount, 0);
}

TEST_F(AudioEncoderTest, MissingCommandBufferIsReportedAndLeavesTheCacheAlone) {
  auto engine = load();
  ASSERT_TRUE(engine);
  Encode first{seq(100, 4), {}};
  runEncode(*engine, first);
  auto cachedBefore = engine->encoderCacheState();
  engine->commandQueue()->fail_next_command_buffers(1);
  writeMel(*engine, seq(200, 4), {100, 100, 100, 100});
  std::vector<int32_t> lengths(4, 13);
  auto result = engine->encodeAudioTowerGPU(4, lengths, 52);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, int(EncoderError::kNoCommandBuffer));
  EXPECT_EQ(engine->encoderCacheState().convChunkCount, cachedBefore.convChunkCount);
  // The next encode of the first input is still served by the untouched cache.
  auto before = engine->encoderDispatchCounter().snapshot();
  runEncode(*engine, first);
  auto after = engine->encoderDispatchCounter().snapshot();
  EXPECT_EQ(after.convChunks - before.convChunks, 0);
}

TEST_F(AudioEncoderTest, MissingTensorStopsThePassBeforeAnyWork) {
  // A folder whose header names one encoder tensor differently (same length, so every offset
  // stays): the engine loads, the encode refuses with the tensor's name and runs nothing.
  test_support::ScratchFolder broken("encoder06-missing");
  auto made = test_support::makeModelFolder({"--out", broken.path(), "--size", "0.6B"});
  ASSERT_TRUE(made.has_value()) << made.error().describe();
  auto renamed = test_support::runPython(
      "import sys\n"
      "p = sys.argv[1] + '/model.safetensors'\n"
      "d = bytearray(open(p, 'rb').read(1 << 20))\n"
      "i = d.index(b'\"audio_tower.layers.11.fc2.bias\"')\n"
      "d[i + 1:i + 7] = b'AUDIO_'\n"
      "f = open(p, 'r+b'); f.write(d[:int.from_bytes(d[:8], 'little') + 8]); f.close()\n",
      {broken.path()});
  ASSERT_TRUE(renamed.has_value()) << renamed.error().describe();
  auto engine =
      QwenOnDeviceASR::init(broken.path(), std::nullopt, false, {[](std::string_view) {}});
  ASSERT_TRUE(engine.has_value()) << engine.error().describe();
  writeMel(**engine, seq(100, 2), {100, 100});
  std::vector<int32_t> lengths = {13, 13};
  auto result = (*engine)->encodeAudioTowerGPU(2, lengths, 26);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "Missing tensor in safetensors: audio_tower.layers.11.fc2.bias");
  (*engine)->commandQueue()->wait_until_idle();
  EXPECT_EQ((*engine)->encoderDispatchCounter().snapshot().commandBuffers, 0);
  EXPECT_EQ((*engine)->encoderCacheState().convChunkCount, 0);
}

}  // namespace
}  // namespace engine
