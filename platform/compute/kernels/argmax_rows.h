// The row loop shared by the fast greedy choices: each tier brings its own search for the
// first highest logit and its own dot product, the order of candidates and the writes are
// the plain twin's. Internal to the compute layer.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/compute/kernels/kernel_support.h"

namespace platform::compute::kernels {

// What a first-maximum search returns for a row without a number.
inline constexpr uint32_t kNoLogit = std::numeric_limits<uint32_t>::max();

// The end of a vector first-maximum search: the lanes' running maxima (kNoLogit where a lane
// saw no number) merged so the lowest index wins a tie, then the scalar tail from `i` on.
inline uint32_t finish_first_max(const float* lane_score, const uint32_t* lane_index, size_t lanes,
                                 const uint8_t* logits, size_t first, size_t i, size_t count,
                                 float* best_score) {
  uint32_t winner = kNoLogit;
  float score = -INFINITY;
  for (size_t lane = 0; lane < lanes; ++lane) {
    if (lane_index[lane] == kNoLogit) continue;
    bool better = winner == kNoLogit || lane_score[lane] > score ||
                  (lane_score[lane] == score && lane_index[lane] < winner);
    if (better) {
      winner = lane_index[lane];
      score = lane_score[lane];
    }
  }
  for (; i < count; ++i) {
    float v = load_half(logits, first + i);
    if (std::isnan(v)) continue;
    if (winner == kNoLogit || v > score) {
      winner = uint32_t(i);
      score = v;
    }
  }
  *best_score = score;
  return winner;
}

// `first_max(logits, first, count, &score)`: index of the first highest non-NaN logit of the
// row starting at element `first`, its score in `score`, or kNoLogit. `dot(a, a_first, b,
// b_first, dim)`: the double dot product of two fp16 rows.
template <typename FirstMax, typename Dot>
inline void choose_tokens(KernelPlan& plan, size_t begin, size_t end, FirstMax first_max, Dot dot) {
  const ArgmaxRecord& a = plan.argmax;
  const uint8_t* logits = plan.b[argmax_binding::kLogits].data;
  const uint8_t* active = plan.b[argmax_binding::kActiveIds].data;
  const uint8_t* normed = plan.b[argmax_binding::kNormedRows].data;
  const uint8_t* extra = plan.b[argmax_binding::kExtraRows].data;
  const uint8_t* extra_ids = plan.b[argmax_binding::kExtraIds].data;
  uint8_t* recent = plan.b[argmax_binding::kRecentIds].data;
  uint8_t* slots = plan.b[argmax_binding::kSlots].data;
  const size_t dim = size_t(a.dim_over_4) * 4;
  for (size_t r = begin; r < end; ++r) {
    int32_t best_id = a.active_count > 0 ? load_i32(active, 0) : load_i32(extra_ids, 0);
    float logit = 0.0f;
    uint32_t index = first_max(logits, r * a.active_count, a.active_count, &logit);
    bool found = index != kNoLogit;
    double best = logit;
    if (found) best_id = load_i32(active, index);
    // Extras after the logits: one wins only with a strictly higher score.
    for (size_t e = 0; e < a.extra_count; ++e) {
      double score = dot(normed, r * dim, extra, e * dim, dim);
      if (std::isnan(score)) continue;
      if (!found || score > best) {
        best = score;
        best_id = load_i32(extra_ids, e);
        found = true;
      }
    }
    store_i32(slots, a.write_slot + r, best_id);
    if (a.write_slot > 0) {
      store_i32(slots, 0, best_id);
      store_i32(recent, a.recent_count, best_id);
    }
  }
}

}  // namespace platform::compute::kernels
