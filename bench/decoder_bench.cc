// The text decoder's GPU passes on sparse folders of the real geometry (both model sizes; every
// weight has its real shape, one layer random, the rest zero), with the 16-bit and the 8-bit
// key/value cache. Beside each step time stands the bound that memory bandwidth sets for it:
// the bytes one step reads (every decoder weight, the head, the key/value cache so far) over
// the read bandwidth this machine was measured to have. The holes of a sparse folder all map
// to the system's one zero page, which stays in cache, so a step here may beat that bound; on a
// real folder every byte comes from memory and it cannot.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/child_process.h"
#include "engine/model/model_constants.h"
#include "engine/model/prompt_builder.h"
#include "engine/model/qwen_on_device_asr.h"

namespace {

namespace fs = std::filesystem;
namespace compute = platform::compute;

constexpr int64_t kPrefillRows = 96;  // a 5-second utterance's prompt
constexpr int64_t kAudioRows = 65;
constexpr int64_t kStepPosition = 120;  // a step a few dozen tokens into the answer
constexpr size_t kBandwidthBytes = size_t{1} << 30;
constexpr int kBandwidthPasses = 3;
constexpr double kBytesPerGigabyte = 1e9;

std::string generatorPath() {
  return (fs::path(__FILE__).parent_path().parent_path() / "tests/support/make_model_folder.py")
      .string();
}

// Folders made once per process, removed at exit.
struct Folders {
  std::string root;
  std::map<std::string, std::shared_ptr<engine::QwenOnDeviceASR>> engines;
  Folders() {
    std::string pattern = (fs::temp_directory_path() / "decoder_bench_XXXXXX").string();
    if (mkdtemp(pattern.data())) root = pattern;
  }
  ~Folders() {
    engines.clear();
    if (!root.empty()) fs::remove_all(root);
  }
};
Folders& folders() {
  static Folders instance;
  return instance;
}

std::shared_ptr<engine::QwenOnDeviceASR> engineFor(const std::string& size) {
  Folders& f = folders();
  if (auto it = f.engines.find(size); it != f.engines.end()) return it->second;
  const std::string dir = f.root + "/" + size;
  base::SpawnOptions options;
  options.argv = {"/usr/bin/python3", generatorPath(), "--out", dir, "--size", size};
  auto made = base::run_process(options, std::chrono::minutes(5));
  if (!made || !made->status.success()) return nullptr;
  auto engine = engine::QwenOnDeviceASR::init(dir, std::nullopt, false, {[](std::string_view) {}});
  if (!engine) return nullptr;
  f.engines[size] = *engine;
  return *engine;
}

// Read bandwidth of this machine: all cores summing a buffer far larger than the caches.
double measuredReadBytesPerSecond() {
  static const double measured = [] {
    std::vector<uint64_t> data(kBandwidthBytes / sizeof(uint64_t), 1);
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    double best = 0;
    for (int pass = 0; pass < kBandwidthPasses; ++pass) {
      std::atomic<uint64_t> total{0};
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::thread> workers;
      const size_t share = data.size() / threads;
      for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          uint64_t sum = 0;
          const uint64_t* p = data.data() + t * share;
          for (size_t i = 0; i < share; ++i) sum += p[i];
          total += sum;
        });
      }
      for (auto& w : workers) w.join();
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      benchmark::DoNotOptimize(total.load());
      best = std::max(best, double(share * threads * sizeof(uint64_t)) / seconds);
    }
    return best;
  }();
  return measured;
}

// Bytes one step at `position` reads: all decoder layers, the final norm, the head, one
// embedding row, and the keys and values of every position so far.
double bytesPerStep(const engine::QwenOnDeviceASR& asr, int64_t position, bool int8) {
  double bytes = 0;
  for (const auto& [name, slice] : asr.tensors()) {
    const bool layer = name.rfind("model.layers.", 0) == 0;
    const bool head = name.rfind("model.active_lm_head.", 0) == 0 || name == "model.norm.weight";
    if (!layer && !head) continue;
    double elements = 1;
    for (int64_t d : slice.shape) elements *= double(d);
    const double width = slice.dtype == "U32" ? 4 : slice.dtype == "F16" ? 2 : 1;
    bytes += elements * width;
  }
  const auto& table = asr.tensors().at("model.embed_tokens.weight");
  bytes += double(table.shape.back()) * 4 * 1.2;  // one packed row and its groups
  const double perPosition = int8 ? compute::kDecoderKvWidth + compute::kKvScaleBytesPerPosition
                                  : compute::kDecoderKvWidth * 2.0;
  bytes += 2.0 * perPosition * double(position + 1) * engine::kDecoderLayers;
  return bytes;
}

void writePrompt(engine::QwenOnDeviceASR& asr) {
  engine::Prompt prompt = engine::buildPrompt({}, kAudioRows, "ko");
  while (static_cast<int64_t>(prompt.ids.size()) < kStepPosition + 1) prompt.ids.push_back(100);
  std::memcpy(asr.buffers().tokenIdsBuf->contents(), prompt.ids.data(), prompt.ids.size() * 4);
}

void BM_DecoderPrefill(benchmark::State& state, const std::string& size, bool int8) {
  auto asr = engineFor(size);
  if (!asr) {
    state.SkipWithError("the model folder could not be made or loaded");
    return;
  }
  asr->setKVQuantization(int8);
  std::lock_guard<std::mutex> guard(asr->lock());
  writePrompt(*asr);
  for (auto _ : state) {
    auto status = asr->runPrefillForwardGPU(kPrefillRows, 0, engine::kSystemPrefixFixedTokens,
                                            engine::kSystemPrefixFixedTokens + kAudioRows, 0);
    if (status != compute::CommandBufferStatus::kCompleted) state.SkipWithError("prefill failed");
  }
  state.counters["rows"] = double(kPrefillRows);
  state.counters["per_row_ms"] =
      benchmark::Counter(double(kPrefillRows), benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}

void BM_DecoderStep(benchmark::State& state, const std::string& size, bool int8) {
  auto asr = engineFor(size);
  if (!asr) {
    state.SkipWithError("the model folder could not be made or loaded");
    return;
  }
  asr->setKVQuantization(int8);
  std::lock_guard<std::mutex> guard(asr->lock());
  writePrompt(*asr);
  asr->runPrefillForwardGPU(kStepPosition, 0, engine::kSystemPrefixFixedTokens,
                            engine::kSystemPrefixFixedTokens + kAudioRows, 0);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto step = asr->encodeSingleDecodeStepGPU(kStepPosition, kStepPosition % 64, 1);
    if (!step) {
      state.SkipWithError("no step");
      break;
    }
    step->wait_until_completed();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double bytes = bytesPerStep(*asr, kStepPosition, int8);
  const double bandwidth = measuredReadBytesPerSecond();
  state.counters["step_MB"] = bytes / 1e6;
  state.counters["read_GBps"] = bandwidth / kBytesPerGigabyte;
  state.counters["bound_ms"] = bytes / bandwidth * 1000.0;
  const double stepMs = seconds * 1000.0 / double(std::max<int64_t>(state.iterations(), 1));
  state.counters["step_ms"] = stepMs;
  state.counters["step_over_bound"] = stepMs / (bytes / bandwidth * 1000.0);
}

void registerAll() {
  for (const std::string size : {"0.6B", "1.7B"}) {
    for (bool int8 : {false, true}) {
      const std::string tag = size + (int8 ? "/int8" : "/fp16");
      benchmark::RegisterBenchmark(("BM_DecoderPrefill/" + tag).c_str(), BM_DecoderPrefill, size,
                                   int8)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(2);
      benchmark::RegisterBenchmark(("BM_DecoderStep/" + tag).c_str(), BM_DecoderStep, size, int8)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(5);
    }
  }
}
const bool registered = (registerAll(), true);

}  // namespace
