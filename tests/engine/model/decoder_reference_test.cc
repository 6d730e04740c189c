// The decoder's GPU passes against the independent numpy model in decoder_reference.py, on a
// folder whose layers 0, 7 and 27 (one in the first, second and last prefill command buffer)
// and head hold random weights.
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/model/prompt_builder.h"
#include "engine/model/qwen_on_device_asr.h"
#include "platform/compute/half.h"
#include "tests/support/model_folder_fixtures.h"

#ifndef DECODER_REFERENCE_SCRIPT
#error "DECODER_REFERENCE_SCRIPT names decoder_reference.py"
#endif

namespace engine {
namespace {

namespace compute = platform::compute;
using Ids = std::vector<int32_t>;

// Logits reach about 8, where one fp16 step is 1/128; the kernels accumulate in float and in
// their own order, the model in float64, so the stored fp16 values may differ by a few steps.
constexpr double kLogitTolerance = 0.03;
// The 8-bit cache rounds keys and values to 1/254 of each head's range: a coarser step, and
// codes on either side of a rounding edge differ by one.
constexpr double kInt8LogitTolerance = 0.05;
// Rows that writeAudio fills; no scenario may hold more audio placeholders than this.
constexpr int64_t kAudioRows = 240;

// One token sequence with what the engine computed for it. audioStart and positions count from the
// start of ids, even when a prefill begins later. positions and slots run in parallel, and logits
// holds one row of activeIds().size() values for each of them.
struct Scenario {
  // Also names the file the reference writes its logits to, so it must be unique within one
  // compare call.
  std::string name;
  Ids ids;
  int64_t audioStart = 0, audioRows = 0;
  bool int8 = false;
  std::vector<int64_t> positions;
  std::vector<float> logits;  // what the engine computed, one row per position
  Ids slots;                  // the engine's winners
};

// Builds a prompt of 12 ids up to and including kAudioStartId, then the audio rows, then 9 closing
// ids: 20 rows give 41 ids.
Ids systemAndAudio(int64_t audioRows) {
  Ids ids = {kTurnStartId, kSystemRoleId, kLineBreakId, 65,          66,           67,
             kTurnEndId,   kLineBreakId,  kTurnStartId, kUserRoleId, kLineBreakId, kAudioStartId};
  ids.insert(ids.end(), static_cast<size_t>(audioRows), kAudioPlaceholderId);
  ids.insert(ids.end(), {kAudioEndId, kTurnEndId, kLineBreakId, kTurnStartId, kAssistantRoleId,
                         kLineBreakId, kLanguageWordId, kKoreanNameId, kTranscriptMarkerId});
  return ids;
}
// Must equal the number of ids systemAndAudio puts before the audio. It serves both as the first
// audio position and as the start of a prefill that reuses the system turn.
constexpr int64_t kSystemLength = 12;

// Runs scenarios on one shared engine, collects logits and winners as it goes, then hands the same
// ids and audio bits to the numpy model. Tests hold the engine lock from writeAudio through
// compare, because the helpers touch the engine's shared buffers without locking.
class DecoderReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test_support::ScratchFolder("decoder-ref");
    auto made = test_support::makeModelFolder(
        {"--out", folder_->file("model"), "--size", "0.6B", "--random-layers", "0,7,27"});
    ASSERT_TRUE(made) << made.error().describe();
    auto engine = QwenOnDeviceASR::init(folder_->file("model"), std::nullopt, false,
                                        {[](std::string_view) {}});
    ASSERT_TRUE(engine) << engine.error().describe();
    // Reached only when loading succeeded; otherwise engine_ stays null and SetUp fails each test.
    engine_ = new std::shared_ptr<QwenOnDeviceASR>(std::move(*engine));
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete folder_;
  }
  void SetUp() override { ASSERT_TRUE(engine_) << "the random folder did not load"; }

  QwenOnDeviceASR& engine() { return **engine_; }
  int64_t width() { return engine().geometry().decDim; }

  void writeAudio(uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    audio_.assign(static_cast<size_t>(kAudioRows * width()), 0);
    // The rounded fp16 bits are kept in audio_, so the reference reads exactly what the engine got
    // instead of rounding for itself.
    for (auto& h : audio_) h = compute::float_to_half(normal(rng));
    std::memcpy(engine().buffers().audioFeatsBuf->contents(), audio_.data(), audio_.size() * 2);
  }
  void writeIds(const Ids& ids) {
    std::memcpy(engine().buffers().tokenIdsBuf->contents(), ids.data(), ids.size() * 4);
  }
  int32_t slot(int64_t index) { return engine().buffers().argmaxOutBuf->as<int32_t>()[index]; }
  void setSlot0(int32_t id) { engine().buffers().argmaxOutBuf->as<int32_t>()[0] = id; }
  // Appends rows from the start of the logits buffer. The next pass writes there again, so this
  // must run before another prefill or step.
  void readLogits(Scenario& s, int64_t rows) {
    const auto active = static_cast<int64_t>(engine().activeIds().size());
    const auto* logits = engine().buffers().decLogitsBuf->as<compute::half_bits>();
    for (int64_t i = 0; i < rows * active; ++i)
      s.logits.push_back(compute::half_to_float(logits[i]));
  }

  // A prefill of positions [start, ids.size()), scoring the last drafts + 1 rows.
  void prefill(Scenario& s, int64_t start, int64_t drafts) {
    // The whole sequence is written even when the run begins at a later position.
    writeIds(s.ids);
    const auto n = static_cast<int64_t>(s.ids.size()) - start;
    // The audio bounds are passed relative to start. For 38 ids with audio at 12 to 28 and start
    // 12, this runs 26 positions with audio from 0 to 16.
    ASSERT_EQ(engine().runPrefillForwardGPU(n, start, s.audioStart - start,
                                            s.audioStart + s.audioRows - start, drafts),
              compute::CommandBufferStatus::kCompleted);
    for (int64_t r = 0; r <= drafts; ++r) {
      // The scored rows are the last ones: 44 ids with 3 drafts give positions 40 to 43, whose
      // winners lie in slots 0 to 3.
      s.positions.push_back(static_cast<int64_t>(s.ids.size()) - drafts - 1 + r);
      s.slots.push_back(slot(r));
    }
    readLogits(s, drafts + 1);
  }
  // One step with input `token` at the next position of `s` (which grows by it).
  void step(Scenario& s, int32_t token, int writeSlot) {
    // Read before the push, so it is the index the new token will have.
    const auto position = static_cast<int64_t>(s.ids.size());
    s.ids.push_back(token);
    // A step takes its input from slot 0. Overwriting the previous winner keeps the sequence
    // fixed, so the reference can be given the same ids.
    setSlot0(token);
    auto commandBuffer = engine().encodeSingleDecodeStepGPU(position, position % 64, writeSlot);
    ASSERT_TRUE(commandBuffer);
    // The slots and logits may be read only once the GPU has finished.
    commandBuffer->wait_until_completed();
    ASSERT_EQ(commandBuffer->status(), compute::CommandBufferStatus::kCompleted);
    s.positions.push_back(position);
    s.slots.push_back(slot(writeSlot));
    EXPECT_EQ(slot(0), slot(writeSlot)) << "a step's winner is the next step's input";
    readLogits(s, 1);
  }

  // Runs the numpy model on every scenario and compares logits and winners.
  void compare(std::vector<Scenario>& scenarios) {
    test_support::ScratchFolder caseDir("decoder-ref-case");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // script starts; params.json is written the same way.
    std::ofstream(caseDir.file("audio.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(audio_.data()), std::streamsize(audio_.size() * 2));
    nlohmann::json params;
    for (const Scenario& s : scenarios) {
      params["scenarios"].push_back({{"name", s.name},
                                     {"ids", s.ids},
                                     {"audio_start", s.audioStart},
                                     {"audio_rows", s.audioRows},
                                     {"int8", s.int8},
                                     {"positions", s.positions}});
    }
    std::ofstream(caseDir.file("params.json")) << params.dump();
    auto run = test_support::runPython(
        "import runpy, sys; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], "
        "run_name='__main__')",
        {DECODER_REFERENCE_SCRIPT, folder_->file("model"), caseDir.path()});
    ASSERT_TRUE(run) << run.error().describe();
    nlohmann::json winners;
    std::ifstream(caseDir.file("winners.json")) >> winners;
    // Confirms that the reference computed the very layers that were given random weights.
    EXPECT_EQ(winners["computed_layers"], nlohmann::json({0, 7, 27}));
    for (const Scenario& s : scenarios) {
      SCOPED_TRACE(s.name);
      // The reference stores float64 values in the engine's row order, so each file is read as 8
      // bytes per engine logit.
      std::vector<double> expected(s.logits.size());
      std::ifstream(caseDir.file(s.name + ".logits.bin"), std::ios::binary)
          .read(reinterpret_cast<char*>(expected.data()), std::streamsize(expected.size() * 8));
      double worst = 0, largest = 0;
      for (size_t i = 0; i < expected.size(); ++i) {
        worst = std::max(worst, std::fabs(expected[i] - s.logits[i]));
        largest = std::max(largest, std::fabs(expected[i]));
      }
      // With logits near zero, any engine output near zero would pass the tolerance.
      EXPECT_GT(largest, 0.5) << "the reference logits are trivially small";
      EXPECT_LE(worst, s.int8 ? kInt8LogitTolerance : kLogitTolerance) << "largest " << largest;
      // Winners must match exactly; the tolerance covers only the logits.
      EXPECT_EQ(winners["winners"][s.name].get<Ids>(), s.slots);
    }
  }

  static test_support::ScratchFolder* folder_;
  static std::shared_ptr<QwenOnDeviceASR>* engine_;
  std::vector<compute::half_bits> audio_;
};
test_support::ScratchFolder* DecoderReference::folder_ = nullptr;
std::shared_ptr<QwenOnDeviceASR>* DecoderReference::engine_ = nullptr;

TEST_F(DecoderReference, PrefillReusedPrefixAndStepsMatch) {
  engine().setKVQuantization(false);
  std::lock_guard<std::mutex> guard(engine().lock());
  writeAudio(11);
  // Sized up front, since growing the vector would invalidate the references taken below.
  std::vector<Scenario> scenarios(3);

  Scenario& full = scenarios[0];
  full.name = "full_prefill_with_drafts";
  full.ids = systemAndAudio(20);
  full.ids.insert(full.ids.end(), {72, 101, 108});  // three draft rows
  full.audioStart = kSystemLength;
  full.audioRows = 20;
  // 41 + 3 = 44 positions run; the last prompt row and the three draft rows are scored.
  prefill(full, 0, 3);

  // The same system turn, another user turn: only positions from the system length on run.
  Scenario& reused = scenarios[1];
  reused.name = "prefill_after_system_prefix";
  reused.ids = systemAndAudio(16);
  reused.ids.push_back(200);
  reused.audioStart = kSystemLength;
  reused.audioRows = 16;
  // Positions 0 to 11 are not run again; their keys and values come from the prefill above, which
  // had the same first 12 ids. The order of these two prefills therefore matters.
  prefill(reused, kSystemLength, 0);

  Scenario& steps = scenarios[2];
  // Takes over the ids and audio range, but not the results, of the reused prefill. The steps
  // continue on its cache at positions 38, 39 and 40, so no other pass may come between.
  steps = reused;
  steps.name = "steps_after_reuse";
  steps.positions.clear();
  steps.logits.clear();
  steps.slots.clear();
  step(steps, 80, 1);
  step(steps, 90, 2);
  step(steps, 33, 1);
  compare(scenarios);
}

TEST_F(DecoderReference, StepAtPosition510AttendsOver511Positions) {
  engine().setKVQuantization(false);
  std::lock_guard<std::mutex> guard(engine().lock());
  writeAudio(23);
  std::vector<Scenario> scenarios(1);
  Scenario& s = scenarios[0];
  s.name = "last_position";
  s.ids = systemAndAudio(kAudioRows);
  // The prompt has 12 + 240 + 9 = 261 ids; 249 filler ids between 32 and 121 bring it to 510, so
  // the prefill covers positions 0 to 509 and the step lands on 510.
  for (int32_t i = 0; s.ids.size() < 510; ++i) s.ids.push_back(32 + i % 90);
  s.audioStart = kSystemLength;
  s.audioRows = kAudioRows;
  prefill(s, 0, 0);
  step(s, 77, 1);
  ASSERT_EQ(s.positions.back(), 510);
  compare(scenarios);
}

TEST_F(DecoderReference, Int8CacheMatches) {
  engine().setKVQuantization(true);
  {
    std::lock_guard<std::mutex> guard(engine().lock());
    writeAudio(5);
    std::vector<Scenario> scenarios(1);
    Scenario& s = scenarios[0];
    s.name = "int8_prefill_and_steps";
    // Tells the reference to use its 8-bit cache and selects the wider tolerance.
    s.int8 = true;
    s.ids = systemAndAudio(24);
    s.ids.push_back(105);
    s.audioStart = kSystemLength;
    s.audioRows = 24;
    prefill(s, 0, 0);
    // The prompt has 12 + 24 + 9 + 1 = 46 ids, so the two steps run at positions 46 and 47 and
    // read keys and values that the prefill stored as int8.
    step(s, 44, 1);
    step(s, 45, 2);
    compare(scenarios);
  }
  // Puts the shared engine back to fp16, after the inner scope has released the lock.
  engine().setKVQuantization(false);
}

}  // namespace
}  // namespace engine
