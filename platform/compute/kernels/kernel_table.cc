/*
 * Looks kernels up by id and runs a dispatch in stages: prepare fills a plan or fails, an optional
 * first pass runs over the pool, then the main pass runs in the variant picked for the vector
 * tier. Both passes share one plan on the caller's stack.
 */
#include "platform/compute/kernels/kernel_table.h"

#include <string>

#include "platform/compute/compute_error.h"
#include "platform/compute/thread_pool.h"

namespace platform::compute {
namespace {

struct Table {
  std::array<const KernelEntry*, kKernelCount> entries{};

  Table() {
    using Family = const KernelEntry* (*)(size_t*);
    for (Family family : {conv_kernel_entries, norm_kernel_entries, product_kernel_entries,
                          attention_kernel_entries, decoder_kernel_entries}) {
      size_t count = 0;
      const KernelEntry* list = family(&count);
      // Stores pointers into the family's own list, so that list must outlive the table; a
      // repeated id keeps the later entry.
      for (size_t i = 0; i < count; ++i) entries[static_cast<size_t>(list[i].id)] = &list[i];
    }
  }
};

const Table& table() {
  // Built on first use; C++ makes this initialisation thread-safe.
  static const Table instance;
  return instance;
}

}  // namespace

const KernelEntry& kernel_entry(KernelId id) {
  return *table().entries[static_cast<size_t>(id)];
}

RangeFn kernel_range_function(const KernelEntry& entry, SimdTier tier) {
  // A missing variant falls through to the next lower one: kAvx512Vnni without an avx512 function
  // takes avx2, then generic.
  if (tier >= SimdTier::kAvx512 && entry.avx512 != nullptr) return entry.avx512;
  if (tier != SimdTier::kGeneric && entry.avx2 != nullptr) return entry.avx2;
  return entry.generic;
}

StreamHint dispatch_stream(const DispatchCall& call) {
  const KernelEntry& entry = kernel_entry(call.kernel);
  return entry.stream != nullptr ? entry.stream(call) : StreamHint{};
}

base::Result<void> run_dispatch(const DispatchCall& call, ThreadPool& pool,
                                const StreamHint& next) {
  const KernelEntry& entry = kernel_entry(call.kernel);
  KernelPlan plan;
  plan.b = call.bindings;
  plan.tier = active_simd_tier();
  plan.threads = pool.size();
  // Bindings, tier and thread count are set before this call so prepare can use them; on failure
  // no pass runs.
  if (auto prepared = entry.prepare(call, plan); !prepared) return prepared;
  RangeFn range = kernel_range_function(entry, plan.tier);
  if (entry.pre_pass != nullptr && plan.pre_items > 0) {
    // parallel_for returns only after every range ran: the barrier between the passes.
    pool.parallel_for(plan.pre_items,
                      [&](size_t begin, size_t end) { entry.pre_pass(plan, begin, end); });
  }
  pool.parallel_for(
      plan.items, [&](size_t begin, size_t end) { range(plan, begin, end); }, next);
  return {};
}

}  // namespace platform::compute
