// Costs of the mel front end for 16 s of audio and of the audio encoder over 16 chunks, cold
// (every chunk new), fully cached (the same input again) and half cached (chunk 8 differs),
// for both model sizes on generated folders of the real geometry (sparse weights).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "engine/model/mel_front_end.h"
#include "engine/model/mel_tables.h"
#include "engine/model/qwen_on_device_asr.h"
#include "platform/compute/half.h"

namespace {

namespace fs = std::filesystem;
using engine::QwenOnDeviceASR;

// Samples at 16 kHz: 16 * 16000 = 256,000.
constexpr size_t kSixteenSeconds = 256000;
constexpr int64_t kChunks = 16;
// Encoder rows of a full chunk; 16 chunks give 16 * 13 = 208 rows.
constexpr int32_t kFullChunkRows = 13;
constexpr std::chrono::minutes kGeneratorLimit{4};

// A 440 Hz sine of amplitude 0.3 with slight noise. The fixed seed gives the same audio on each
// run.
std::vector<float> tone(size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i)
    x[i] = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(i) / 16000.0)) + noise(rng);
  return x;
}

// The DFT tables, the filterbank and the output buffer are made once outside the loop; audio
// preparation and the mel computation are timed together.
void BM_MelFrontEnd16s(benchmark::State& state) {
  const auto audio = tone(kSixteenSeconds);
  const auto dft = engine::windowedDftTables(engine::kFftSize);
  const auto filters =
      engine::slaneyMelFilterbankT(engine::kFftSize, engine::kMelBands, 16000.0, 0.0, 8000.0);
  std::vector<platform::compute::half_bits> mel(
      size_t(engine::kMaxChunks * engine::kMelChunkValues));
  for (auto _ : state) {
    auto prepared = QwenOnDeviceASR::prepareEvalAudio(audio);
    auto out = engine::computeChunkedMel(prepared, {dft.cosT, dft.sinT, filters}, mel);
    if (!out) state.SkipWithError(out.error().describe().c_str());
    // Keeps the compiler from treating the mel output as unused.
    benchmark::DoNotOptimize(mel.data());
  }
}
BENCHMARK(BM_MelFrontEnd16s)->Unit(benchmark::kMillisecond);

// One generated folder per size, removed at exit.
struct Folder {
  fs::path path;
  std::shared_ptr<QwenOnDeviceASR> engine;
  std::string error;
  ~Folder() {
    // The engine is released before the folder it was loaded from is deleted. Passing an error
    // code keeps remove_all from reporting a failure by throwing out of a destructor.
    engine.reset();
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// Builds the folder and engine on first use and returns the same ones afterwards. A failed setup
// is kept as well: later benchmarks of that size see its error text and do not retry. The static
// map is destroyed at exit, which runs each Folder's cleanup.
Folder& folderFor(const std::string& size) {
  static std::map<std::string, std::unique_ptr<Folder>> folders;
  auto& slot = folders[size];
  if (slot) return *slot;
  slot = std::make_unique<Folder>();
  std::string tmpl = (fs::temp_directory_path() / "encoder-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    slot->error = "no scratch folder";
    return *slot;
  }
  // mkdtemp has replaced the X's in place, so tmpl is now the real path. It is stored before the
  // generator runs, so a failure below still gets the folder deleted.
  slot->path = tmpl;
  // Found from this source file's own path, two levels up, so the source tree must be present at
  // run time.
  fs::path script =
      fs::path(__FILE__).parent_path().parent_path() / "tests/support/make_model_folder.py";
  base::SpawnOptions spawn;
  spawn.argv = {"/usr/bin/python3", script.string(), "--out", slot->path.string(), "--size", size};
  auto done = base::run_process(spawn, kGeneratorLimit);
  if (!done || !done->status.success()) {
    slot->error = "model folder generator failed";
    return *slot;
  }
  auto engine =
      QwenOnDeviceASR::init(slot->path.string(), std::nullopt, false, {[](std::string_view) {}});
  if (!engine) {
    slot->error = engine.error().describe();
    return *slot;
  }
  slot->engine = *engine;
  return *slot;
}

// Chunk c of the mel buffer from pattern seeds[c].
void writeMel(QwenOnDeviceASR& engine, const std::vector<int>& seeds) {
  auto* mel = engine.buffers().melChunkBuf->as<platform::compute::half_bits>();
  for (size_t c = 0; c < seeds.size(); ++c) {
    std::mt19937 rng(uint32_t(seeds[c]));
    std::uniform_real_distribution<float> value(-1.5f, 1.2f);
    for (int64_t i = 0; i < engine::kMelChunkValues; ++i)
      mel[int64_t(c) * engine::kMelChunkValues + i] = platform::compute::float_to_half(value(rng));
  }
}

// Consecutive seeds, one per chunk: seeds(1000) gives 1000 to 1015.
std::vector<int> seeds(int first) {
  std::vector<int> v;
  for (int i = 0; i < kChunks; ++i) v.push_back(first + i);
  return v;
}

enum class Reuse { kCold, kSameInput, kChunk8Differs };

// Runs one reuse pattern on the engine shared by the benchmarks of this size. It primes the cache
// first, because an earlier benchmark may have left other chunks in it.
void encodeBench(benchmark::State& state, const std::string& size, Reuse reuse) {
  Folder& folder = folderFor(size);
  if (!folder.engine) {
    state.SkipWithError(folder.error.c_str());
    return;
  }
  QwenOnDeviceASR& engine = *folder.engine;
  // Held for the whole benchmark, covering both the buffer writes and the encodes.
  std::lock_guard guard(engine.lock());
  const std::vector<int32_t> lengths(kChunks, kFullChunkRows);
  const int64_t rows = kChunks * kFullChunkRows;
  // The seed ranges of `a` and `b` do not overlap, so they share no chunk seed; `a8` equals `a`
  // except at index 8.
  auto a = seeds(1000), b = seeds(2000), a8 = a;
  a8[8] = 9999;
  auto encode = [&](const std::vector<int>& input) {
    engine.commandQueue()->wait_until_idle();
    writeMel(engine, input);
    auto ok = engine.encodeAudioTowerGPU(kChunks, lengths, rows);
    engine.commandQueue()->wait_until_idle();
    return ok.has_value();
  };
  // Prime: the cache holds `a` before the first timed encode.
  if (!encode(a)) {
    state.SkipWithError("encode failed");
    return;
  }
  bool flip = false;
  for (auto _ : state) {
    // Becomes true on the first timed pass, so the cold and chunk 8 cases start with an input that
    // differs from the primed `a`. They then alternate, so each encode differs from the one
    // before; the same-input case stays on `a`.
    flip = !flip;
    const std::vector<int>* input = &a;
    if (reuse == Reuse::kCold) input = flip ? &b : &a;
    if (reuse == Reuse::kChunk8Differs) input = flip ? &a8 : &a;
    // Filling the mel buffer is setup, so it is kept out of the measured time.
    state.PauseTiming();
    engine.commandQueue()->wait_until_idle();
    writeMel(engine, *input);
    state.ResumeTiming();
    if (!engine.encodeAudioTowerGPU(kChunks, lengths, rows)) state.SkipWithError("encode failed");
    // Waited for inside the timed part, so work still queued when the encode call returns is
    // counted.
    engine.commandQueue()->wait_until_idle();
  }
}

void BM_Encoder06BCold(benchmark::State& s) {
  encodeBench(s, "0.6B", Reuse::kCold);
}
void BM_Encoder06BCachedSame(benchmark::State& s) {
  encodeBench(s, "0.6B", Reuse::kSameInput);
}
void BM_Encoder06BCachedFromChunk8(benchmark::State& s) {
  encodeBench(s, "0.6B", Reuse::kChunk8Differs);
}
void BM_Encoder17BCold(benchmark::State& s) {
  encodeBench(s, "1.7B", Reuse::kCold);
}
void BM_Encoder17BCachedSame(benchmark::State& s) {
  encodeBench(s, "1.7B", Reuse::kSameInput);
}
void BM_Encoder17BCachedFromChunk8(benchmark::State& s) {
  encodeBench(s, "1.7B", Reuse::kChunk8Differs);
}
// A cold encode takes seconds on the CPU: two runs are enough for a figure.
BENCHMARK(BM_Encoder06BCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
// No fixed count here: the library picks the number of iterations.
BENCHMARK(BM_Encoder06BCachedSame)->Unit(benchmark::kMillisecond)->UseRealTime();
// With two iterations, one pass encodes `a8` and the other returns to `a`.
BENCHMARK(BM_Encoder06BCachedFromChunk8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_Encoder17BCold)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Encoder17BCachedSame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encoder17BCachedFromChunk8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace
