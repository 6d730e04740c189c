// The small kernels around the products, plain and fast in the same run, at the shapes the
// engine launches them with: SwiGLU and the q/k norm with rotation (one decode row, a
// 100-row prefill), the token choice over the generated folders' 25,600 logits and 22 extra
// candidates, the embedding lookup, the encoder's position add over 16 s of audio. Each command
// buffer holds 28 dispatches (one per decoder layer), so the figure (time per dispatch, pool launch
// included) is what a step pays per layer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/compute/command_queue.h"
#include "platform/compute/cpu_features.h"
#include "platform/compute/device.h"
#include "platform/compute/half.h"
#include "platform/compute/kernel_ids.h"

namespace {

namespace pc = platform::compute;

constexpr int kDispatchesPerBuffer = 28;  // decoder layers
// Positions in the key and value caches of the q/k/v case. The largest case writes positions 0 to
// 99 and the decode steps write position 120, so both stay below it.
constexpr uint32_t kCacheLimit = 512;
constexpr uint32_t kActiveLogits = 25600;
constexpr uint32_t kExtraCandidates = 22;
// The synthetic weight table has far fewer rows than the vocabulary has ids, so embeds() folds the
// ids onto it through a row map.
constexpr uint32_t kEmbedTableRows = 4096;
constexpr uint32_t kEmbedGroup = 32;
constexpr uint32_t kEncoderChunks = 16;  // 16 s of audio in 1 s chunks
constexpr uint32_t kSmallEncoderWidth = 896;

// The generator is seeded with the count, so a given count and range produces the same values on
// each call, and the plain and fast runs of a case work on identical data. The buffer holds at
// least one half even for a count of zero.
std::shared_ptr<pc::Buffer> random_halves(pc::Device& device, size_t count, float low, float high) {
  auto buffer = *device.make_buffer(std::max<size_t>(count, 1) * 2);
  std::mt19937 rng{static_cast<uint32_t>(count)};
  std::uniform_real_distribution<float> value(low, high);
  auto* data = static_cast<uint8_t*>(buffer->contents());
  for (size_t i = 0; i < count; ++i) {
    pc::half_bits h = pc::float_to_half(value(rng));
    // Copied as two raw bytes because the destination is addressed as bytes: element i starts at
    // byte 2 * i.
    std::memcpy(data + 2 * i, &h, 2);
  }
  return buffer;
}

// Copies the values into a new buffer at four bytes each, so the vector may be a temporary that
// dies after the call.
std::shared_ptr<pc::Buffer> ints(pc::Device& device, const std::vector<int32_t>& values) {
  auto buffer = *device.make_buffer(values.size() * 4);
  std::memcpy(buffer->contents(), values.data(), values.size() * 4);
  return buffer;
}

// One kernel's bindings and grid; `bind` sets everything but the pipeline.
struct Launch {
  const char* kernel;
  // The closures capture their buffers by value as shared pointers, so the buffers live as long as
  // the Launch does.
  std::function<void(pc::ComputeEncoder&)> bind;
  // Counted in threads when by_threads is true, and in threadgroups when it is false; `group` is
  // the threads per threadgroup in both cases.
  pc::Size3 grid;  // threads
  pc::Size3 group;
  bool by_threads = true;
};

// Builds the launch once, then times whole command buffers: encoding, commit and the wait for
// completion. Buffer creation and random fills happen before the loop and stay out of the figure.
void run_launch(benchmark::State& state, const std::function<Launch(pc::Device&)>& make,
                bool plain) {
  auto device = pc::Device::system_default();
  auto queue = device->make_command_queue();
  Launch launch = make(*device);
  auto pipeline = device->default_library()->make_pipeline(launch.kernel);
  // Leaving here needs no cleanup, because the process-wide kernel choice has not been changed
  // yet.
  if (!pipeline) {
    state.SkipWithError("no such kernel");
    return;
  }
  // The forced-generic setting outlives this benchmark, so the old value is saved here and put
  // back after the loop, which a kernel error also reaches through `break`.
  bool was_forced = pc::generic_kernels_forced();
  pc::force_generic_kernels(plain);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto command_buffer = queue->make_command_buffer();
    auto encoder = command_buffer->make_compute_encoder();
    encoder->set_pipeline(*pipeline);
    // Bound once per command buffer: the 28 dispatches share the pipeline, the buffers and the
    // grid, so they repeat the same work on the same memory.
    launch.bind(*encoder);
    for (int i = 0; i < kDispatchesPerBuffer; ++i) {
      if (launch.by_threads)
        encoder->dispatch_threads(launch.grid, launch.group);
      else
        encoder->dispatch_threadgroups(launch.grid, launch.group);
    }
    encoder->end_encoding();
    command_buffer->commit();
    command_buffer->wait_until_completed();
    // Time is added before the error check, so the clock stops as soon as the wait returns.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (command_buffer->error()) {
      state.SkipWithError(command_buffer->error()->message.c_str());
      break;
    }
  }
  pc::force_generic_kernels(was_forced);
  // Total time over iterations and over dispatches. Two iterations taking 0.0056 s together give
  // 5600 / 2 / 28 = 100 us. The floor of 1 avoids a division by zero when no iteration was
  // counted.
  state.counters["us_per_dispatch"] =
      seconds * 1e6 / double(std::max<int64_t>(state.iterations(), 1)) / kDispatchesPerBuffer;
  state.SetLabel(plain ? "plain" : std::string(pc::simd_tier_name(pc::active_simd_tier())));
}

// The input holds two values of width ffn per row and the output one. The grid counts groups of
// four values, so ffn must be a multiple of 4: 6144 gives 1536 threads across, which is six groups
// of 256.
Launch swiglu(pc::Device& d, uint32_t ffn, uint32_t rows) {
  auto gate_up = random_halves(d, size_t(rows) * 2 * ffn, -4, 4);
  auto out = *d.make_buffer(size_t(rows) * ffn * 2);
  return {"korv_infinity_fused_swiglu_vec4",
          [=](pc::ComputeEncoder& e) {
            e.set_buffer(gate_up, 0, pc::swiglu_binding::kGateUp);
            e.set_buffer(out, 0, pc::swiglu_binding::kOut);
            e.set_value(ffn / 4, pc::swiglu_binding::kFfnOver4);
          },
          {ffn / 4, rows, 1},
          {256, 1, 1}};
}

// `start` is the first cache position and `rows` the number of positions, so start + rows must not
// exceed kCacheLimit. One norm buffer serves both queries and keys.
Launch qkv(pc::Device& d, bool int8, uint32_t start, uint32_t rows) {
  auto in = random_halves(d, size_t(rows) * pc::kDecoderQkvWidth, -3, 3);
  auto norm = random_halves(d, pc::kDecoderHeadWidth, 0.5f, 1.5f);
  auto queries = *d.make_buffer(size_t(rows) * pc::kDecoderQueryWidth * 2);
  // A cached value takes one byte in the int8 form and two in the fp16 form.
  size_t cache_bytes = size_t(kCacheLimit) * pc::kDecoderKvWidth * (int8 ? 1 : 2);
  auto k = *d.make_buffer(cache_bytes), v = *d.make_buffer(cache_bytes);
  // One buffer for both sets of scales, hence the factor 2: the key scales fill the first half and
  // the value scales start at kCacheLimit * kKvScaleBytesPerPosition. It is allocated for fp16
  // too, but bound only for int8.
  auto scales = *d.make_buffer(size_t(kCacheLimit) * pc::kKvScaleBytesPerPosition * 2);
  return {int8 ? "korv_infinity_fused_qkv_norm_rope_kv8" : "korv_infinity_fused_qkv_norm_rope",
          [=](pc::ComputeEncoder& e) {
            e.set_buffer(in, 0, pc::qkv_rope_binding::kQkv);
            e.set_buffer(norm, 0, pc::qkv_rope_binding::kQNorm);
            e.set_buffer(norm, 0, pc::qkv_rope_binding::kKNorm);
            e.set_value(start, pc::qkv_rope_binding::kStart);
            e.set_value(rows, pc::qkv_rope_binding::kRows);
            e.set_buffer(queries, 0, pc::qkv_rope_binding::kQueries);
            e.set_buffer(k, 0, pc::qkv_rope_binding::kKCache);
            e.set_buffer(v, 0, pc::qkv_rope_binding::kVCache);
            if (int8) {
              e.set_buffer(scales, 0, pc::qkv_rope_kv8_binding::kKScales);
              e.set_buffer(scales, kCacheLimit * pc::kKvScaleBytesPerPosition,
                           pc::qkv_rope_kv8_binding::kVScales);
              e.set_value(kCacheLimit, pc::qkv_rope_kv8_binding::kLimit);
            } else {
              e.set_value(kCacheLimit, pc::qkv_rope_binding::kLimit);
            }
          },
          {1, 24, rows},
          {32, 1, 1},
          false};
}

// `dim` is the width of the normed row and of each extra candidate row. It must be a multiple of
// 4, since the record carries dim / 4 (2048 becomes 512).
Launch argmax(pc::Device& d, uint32_t dim) {
  auto logits = random_halves(d, kActiveLogits, -10, 10);
  std::vector<int32_t> ids(kActiveLogits);
  // The active ids are simply 0 to 25,599, so a logit's index and its id agree.
  for (uint32_t i = 0; i < kActiveLogits; ++i) ids[i] = int32_t(i);
  auto active = ints(d, ids);
  auto normed = random_halves(d, dim, -1, 1);
  auto extra = random_halves(d, size_t(kExtraCandidates) * dim, -1, 1);
  // The extra candidates share one id that lies outside the active range, so it cannot coincide
  // with an active id.
  auto extra_ids = ints(d, std::vector<int32_t>(kExtraCandidates, 50000));
  // Filled with -1, which equals none of the active or extra ids above.
  auto recent = ints(d, std::vector<int32_t>(pc::kRecentIdSlots, -1));
  auto slots = ints(d, std::vector<int32_t>(pc::kRecentIdSlots, 0));
  pc::ArgmaxRecord record{kActiveLogits, kExtraCandidates, 0, 1.0f, 1, 5, dim / 4};
  return {"korv_infinity_argmax_rep_penalty",
          [=](pc::ComputeEncoder& e) {
            e.set_buffer(logits, 0, pc::argmax_binding::kLogits);
            e.set_buffer(active, 0, pc::argmax_binding::kActiveIds);
            e.set_buffer(normed, 0, pc::argmax_binding::kNormedRows);
            e.set_buffer(extra, 0, pc::argmax_binding::kExtraRows);
            e.set_buffer(extra_ids, 0, pc::argmax_binding::kExtraIds);
            e.set_buffer(recent, 0, pc::argmax_binding::kRecentIds);
            e.set_buffer(slots, 0, pc::argmax_binding::kSlots);
            e.set_value(record, pc::argmax_binding::kRecord);
          },
          {1, 1, 1},
          {32, 8, 1},
          false};
}

Launch embeds(pc::Device& d, uint32_t rows, uint32_t bits) {
  constexpr uint32_t kWidth = 2048;
  // One scale and one bias for each 32 values of a row: 2048 / 32 = 64 groups per row, 262,144 in
  // the table.
  size_t groups = size_t(kEmbedTableRows) * (kWidth / kEmbedGroup);
  // The packed size is counted in 16-bit units, because random_halves fills halves. At 4 bits,
  // 4096 * 2048 * 4 / 16 = 2,097,152 halves, or 4 MiB.
  auto weight = random_halves(d, size_t(kEmbedTableRows) * kWidth * bits / 16, -1, 1);
  auto scales = random_halves(d, groups, 0.001f, 0.01f);
  auto biases = random_halves(d, groups, -0.1f, 0.0f);
  std::vector<int32_t> ids(rows);
  std::mt19937 rng(rows);
  // Seeded with the row count, so the plain and fast runs look up the same ids.
  for (auto& id : ids) id = int32_t(rng() % pc::kVocabularySize);
  std::vector<int32_t> map(pc::kVocabularySize);
  // Maps each vocabulary id to a row that exists in the table: id 5000 reads row 5000 % 4096 =
  // 904.
  for (uint32_t i = 0; i < pc::kVocabularySize; ++i) map[i] = int32_t(i % kEmbedTableRows);
  auto ids_b = ints(d, ids), map_b = ints(d, map);
  auto out = *d.make_buffer(size_t(rows) * kWidth * 2);
  pc::EmbedRecord record{rows, 0, 0, bits, kEmbedGroup};
  return {"qwen_build_combined_embeds",
          [=](pc::ComputeEncoder& e) {
            e.set_buffer(ids_b, 0, pc::embeds_binding::kIds);
            e.set_buffer(weight, 0, pc::embeds_binding::kWeight);
            e.set_buffer(scales, 0, pc::embeds_binding::kScales);
            e.set_buffer(biases, 0, pc::embeds_binding::kBiases);
            e.set_buffer(out, 0, pc::embeds_binding::kOut);
            e.set_value(record, pc::embeds_binding::kRecord);
            e.set_buffer(map_b, 0, pc::embeds_binding::kRowMap);
          },
          {kWidth / 8, rows, 1},
          {256, 1, 1}};
}

Launch add_pos(pc::Device& d) {
  const uint32_t w = kSmallEncoderWidth;
  auto conv = random_halves(d, size_t(kEncoderChunks) * pc::kConvRowsPerChunk * w, -2, 2);
  auto pos = random_halves(d, size_t(pc::kConvRowsPerChunk) * w, -1, 1);
  // Each chunk has its full length, so no row is dropped and the output needs as much room as the
  // convolution rows. Chunk c is placed at row c * kConvRowsPerChunk, directly after the one
  // before.
  std::vector<int32_t> lengths(kEncoderChunks, int32_t(pc::kConvRowsPerChunk)), offsets;
  for (uint32_t c = 0; c < kEncoderChunks; ++c)
    offsets.push_back(int32_t(c * pc::kConvRowsPerChunk));
  auto len_b = ints(d, lengths), off_b = ints(d, offsets);
  auto out = *d.make_buffer(size_t(kEncoderChunks) * pc::kConvRowsPerChunk * w * 2);
  return {"qwen_add_pos_and_strip_pad_896",
          [=](pc::ComputeEncoder& e) {
            e.set_buffer(conv, 0, pc::add_pos_binding::kConvRows);
            e.set_buffer(pos, 0, pc::add_pos_binding::kPositions);
            e.set_buffer(len_b, 0, pc::add_pos_binding::kLengths);
            e.set_buffer(off_b, 0, pc::add_pos_binding::kOffsets);
            e.set_buffer(out, 0, pc::add_pos_binding::kOut);
            e.set_value(kEncoderChunks, pc::add_pos_binding::kChunks);
          },
          {w, pc::kConvRowsPerChunk, kEncoderChunks},
          {256, 1, 1}};
}

// Registers a plain and a fast variant of the case. `make` is captured by value because the
// benchmark runs long after this call returns. Real time is used since the calling thread spends
// much of the run waiting for the command buffer.
void register_pair(const std::string& name, const std::function<Launch(pc::Device&)>& make) {
  for (bool plain : {true, false}) {
    benchmark::RegisterBenchmark(
        ("BM_DecoderHelper/" + name + (plain ? "/plain" : "/fast")).c_str(),
        [make, plain](benchmark::State& s) { run_launch(s, make, plain); })
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
}

// The number in a step case's name is the model size or the bit width. Steps pass one row; prefill
// cases pass 100 rows, and the q/k/v prefill starts at position 0.
void register_all() {
  register_pair("swiglu_1.7B_step", [](pc::Device& d) { return swiglu(d, 6144, 1); });
  register_pair("swiglu_0.6B_prefill100", [](pc::Device& d) { return swiglu(d, 3072, 100); });
  register_pair("qkv16_step", [](pc::Device& d) { return qkv(d, false, 120, 1); });
  register_pair("qkv8_step", [](pc::Device& d) { return qkv(d, true, 120, 1); });
  register_pair("qkv16_prefill100", [](pc::Device& d) { return qkv(d, false, 0, 100); });
  register_pair("argmax_1.7B_step", [](pc::Device& d) { return argmax(d, 2048); });
  register_pair("embeds4_step", [](pc::Device& d) { return embeds(d, 1, 4); });
  register_pair("embeds4_prefill100", [](pc::Device& d) { return embeds(d, 100, 4); });
  register_pair("add_pos_896_16s", [](pc::Device& d) { return add_pos(d); });
}
// Registration runs while the globals are initialised, before main starts the benchmarks. The
// comma expression only supplies a value for the constant.
const bool registered = (register_all(), true);

}  // namespace
