// The dispatch table of the kernels: one entry per KernelId with its name, the function that
// checks a dispatch and decodes its arguments (prepare), the plain range function and the
// optional faster variants per vector tier. Work is split by contiguous ranges of `items`
// (rows, rows x heads, output columns: stated per entry). Internal to the compute layer.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/compute/command_queue.h"
#include "platform/compute/cpu_features.h"
#include "platform/compute/kernel_ids.h"
#include "platform/compute/kernels/scratch_buffer.h"
#include "platform/compute/thread_pool.h"

namespace platform::compute {

class ThreadPool;

// One binding of a recorded dispatch, from its offset on.
struct BoundBuffer {
  uint8_t* data = nullptr;
  size_t length = 0;  // bytes from the offset to the buffer's end
  bool present = false;
  bool writable = false;
};

struct DispatchCall {
  KernelId kernel{};
  std::array<BoundBuffer, kMaxBindings> bindings{};
  Size3 groups;             // threadgroups in the grid
  Size3 threads_per_group;  // threads of one group
  Size3 threads;            // threads of the grid
};

// A dispatch decoded by its kernel's prepare function; which fields mean what is per kernel.
struct KernelPlan {
  std::array<BoundBuffer, kMaxBindings> b{};
  uint32_t rows = 0, start = 0, limit = 0, chunks = 0, window = 0, heads = 0, width = 0;
  uint32_t layout = 0, ffn_over_4 = 0;
  uint32_t block_positions = 0;  // decoder attention split by blocks of positions
  ConvRecord conv{};
  ProductRecord product{};
  EmbedRecord embed{};
  ArgmaxRecord argmax{};
  size_t items = 0;    // work items split across the pool
  size_t threads = 1;  // the pool's threads, the caller among them
  // Optional first pass (inputs widened to float): `pre_items` items over `scratch`, then a
  // barrier, then the main pass. Each item of either pass writes only its own part.
  size_t pre_items = 0;
  kernels::ScratchBuffer scratch;
  // The vector tier of this dispatch, read once before prepare; `fast` is set by a prepare
  // whose fast variants apply to this shape (they lay out `scratch` their own way).
  SimdTier tier = SimdTier::kGeneric;
  bool fast = false;
  // Products: the integer variant's quantised input (see fast_variants.h). Set by prepare;
  // cleared, before any range reads it, when the input turns out not all finite.
  bool int16_input = false;  // that input in `scratch`, laid out as fast_variants.h says
  // That input is written inside the main pass by its first thread to arrive, while the
  // others are still waking up, rather than by the dispatching thread before it wakes them.
  struct QuantisedInput {
    bool wanted = false;  // set by prepare: the product quantises its input
    alignas(64) std::atomic<bool> claimed{false};  // a thread is writing it
    alignas(64) std::atomic<bool> ready{false};    // written (or the float fallback made)
  } quantised_input;
};

using PrepareFn = base::Result<void> (*)(const DispatchCall& call, KernelPlan& plan);
using RangeFn = void (*)(KernelPlan& plan, size_t begin, size_t end);
// What a dispatch streams through, by item (see StreamHint); empty when nothing large.
using StreamFn = StreamHint (*)(const DispatchCall& call);

enum class SplitKind {
  kRows,            // one item per output row
  kRowsTimesHeads,  // one item per (row, head)
  kChunkChannels,   // one item per (chunk, output channel)
  kOutputColumns,   // one item per output column, all rows
};

struct KernelEntry {
  KernelId id;
  std::string_view name;
  SplitKind split;
  PrepareFn prepare;
  RangeFn generic;
  RangeFn pre_pass = nullptr;  // runs over plan.pre_items before the main pass
  RangeFn avx2 = nullptr;      // nullptr: the generic one serves
  RangeFn avx512 = nullptr;    // nullptr: the avx2 one (or generic) serves
  StreamFn stream = nullptr;   // nullptr: nothing worth warming ahead
};

const KernelEntry& kernel_entry(KernelId id);
// The range function for `tier`, falling back to the next slower one.
RangeFn kernel_range_function(const KernelEntry& entry, SimdTier tier);

// What `call` streams through; empty for kernels that say nothing.
StreamHint dispatch_stream(const DispatchCall& call);
// Checks and runs one dispatch on the pool; `next` is what the following dispatch streams
// through, warmed by threads that run out of work. Fails: kInvalidDispatch with the reason.
base::Result<void> run_dispatch(const DispatchCall& call, ThreadPool& pool,
                                const StreamHint& next = {});

// The entries of each kernel family file.
const KernelEntry* conv_kernel_entries(size_t* count);
const KernelEntry* norm_kernel_entries(size_t* count);
const KernelEntry* product_kernel_entries(size_t* count);
const KernelEntry* attention_kernel_entries(size_t* count);
const KernelEntry* decoder_kernel_entries(size_t* count);

}  // namespace platform::compute
