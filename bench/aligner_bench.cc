// Cost of one forced alignment of 6 s of audio with a sentence of 16 words on generated
// folders of the real geometry (sparse weights): with the mel computed by the aligner, and
// right after a decode of the same audio (the mel reused). "words_per_s" counts aligned words.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "engine/model/qwen_on_device_asr.h"

namespace {

namespace fs = std::filesystem;
using engine::QwenOnDeviceASR;

constexpr size_t kSixSeconds = 96000;
constexpr std::chrono::minutes kGeneratorLimit{4};
constexpr const char* kSentence =
    "the quick brown fox jumps over the lazy dog while seven small birds sing in the garden";
constexpr double kPi = 3.14159265358979323846;

// A tone of 180 + shift Hz sampled at 16 kHz, its loudness swinging about once a second: the
// factor 0.6 + 0.4 sin runs from 0.2 to 1.0, so peaks move between 0.04 and 0.2. Another shift
// gives other samples of the same length.
std::vector<float> speechLike(size_t n, double shift) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000.0;
    x[i] = float(0.2 * std::sin(2 * kPi * (180.0 + shift) * t) * (0.6 + 0.4 * std::sin(7 * t)));
  }
  return x;
}

struct Folders {
  fs::path path;
  std::shared_ptr<QwenOnDeviceASR> engine;
  std::string error;
  ~Folders() {
    // The engine goes first, while its folder still exists; as a member it would otherwise be
    // destroyed only after this body had removed the files.
    engine.reset();
    std::error_code ignored;
    // The path is empty when no scratch folder was made. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

bool generate(const std::vector<std::string>& args) {
  fs::path script =
      fs::path(__FILE__).parent_path().parent_path() / "tests/support/make_model_folder.py";
  base::SpawnOptions spawn;
  spawn.argv = {"/usr/bin/python3", script.string()};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  auto done = base::run_process(spawn, kGeneratorLimit);
  return done && done->status.success();
}

// Built on the first call and shared by both benchmarks, so generating and loading happen once,
// before either timing loop. A non-null engine means every stage succeeded; otherwise error says
// what failed.
Folders& folders() {
  static Folders f = [] {
    Folders made;
    std::string tmpl = (fs::temp_directory_path() / "aligner-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      made.error = "no scratch folder";
      return made;
    }
    // mkdtemp has filled in the X's of tmpl in place. Storing the path before generating lets the
    // destructor clear a half-made folder too.
    made.path = tmpl;
    const std::string asr = (made.path / "asr").string(), fa = (made.path / "fa").string();
    if (!generate({"--out", asr, "--size", "0.6B"}) ||
        !generate({"--out", fa, "--kind", "aligner", "--size", "fa"})) {
      made.error = "model folder generator failed";
      return made;
    }
    auto engine = QwenOnDeviceASR::init(asr, std::nullopt, false, {[](std::string_view) {}});
    if (!engine) {
      made.error = engine.error().describe();
      return made;
    }
    if (auto loaded = (*engine)->ensureForcedAlignerLoaded(fa); !loaded) {
      made.error = loaded.error().describe();
      return made;
    }
    made.engine = *engine;
    return made;
  }();
  return f;
}

void alignBench(benchmark::State& state, bool afterDecode) {
  Folders& f = folders();
  if (!f.engine) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  int64_t words = 0;
  double shift = 0;
  std::chrono::duration<double> aligning{0};
  for (auto _ : state) {
    // New audio each time, so only the decode (when asked) leaves a mel to reuse.
    const std::vector<float> audio = speechLike(kSixSeconds, shift += 1);
    if (afterDecode) f.engine->transcribe(audio, "English", 1);
    const auto start = std::chrono::steady_clock::now();
    auto aligned = f.engine->alignWords(audio, kSentence);
    // Only alignWords lies between the clock reads, so align_ms leaves out making the audio and
    // the decode, which the benchmark's own time includes.
    aligning += std::chrono::steady_clock::now() - start;
    if (aligned.empty()) state.SkipWithError("nothing aligned");
    words += int64_t(aligned.size());
  }
  // Two iterations taking 0.5 s in total give 500 / 2 = 250 ms; with 20 words aligned, words_per_s
  // is 20 / 0.5 = 40.
  state.counters["align_ms"] =
      benchmark::Counter(aligning.count() * 1000.0, benchmark::Counter::kAvgIterations);
  state.counters["words_per_s"] = benchmark::Counter(double(words) / aligning.count());
}

void BM_AlignSixSeconds(benchmark::State& state) {
  alignBench(state, false);
}
void BM_AlignSixSecondsAfterDecode(benchmark::State& state) {
  alignBench(state, true);
}
BENCHMARK(BM_AlignSixSeconds)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_AlignSixSecondsAfterDecode)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
