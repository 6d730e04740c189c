// Decoder helper kernels against the numpy reference: SwiGLU, the embedding lookup with audio
// rows and a row map, and the argmax over the reduced vocabulary and the extra candidates.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "platform/compute/kernel_ids.h"
#include "tests/platform/compute/kernel_harness.h"

namespace compute_test {
namespace {

// ---- SwiGLU ----

struct SwigluCase {
  // A row of input holds ffn gates and then ffn ups. The kernel receives ffn / 4, so ffn has to be
  // a multiple of 4. A case with specials also writes gate index 8, which makes 12 the smallest
  // usable width.
  uint32_t ffn, rows;
  bool specials;  // infinities and NaN among the gates and ups
  TierMode tier;
  // gtest needs unique names made of letters, digits and underscores, so all four fields go in:
  // {64, 2, true} on the native tier becomes ffn64_rows2_specials_native.
  std::string name() const {
    return "ffn" + std::to_string(ffn) + "_rows" + std::to_string(rows) +
           (specials ? "_specials_" : "_finite_") + tier_mode_name(tier);
  }
};

class SwigluKernel : public testing::TestWithParam<SwigluCase> {};

// Runs the same gates and ups through the kernel and the Python reference, then compares the
// halves and checks the bytes behind the output.
TEST_P(SwigluKernel, MatchesReference) {
  const SwigluCase& c = GetParam();
  TierScope tier(c.tier);
  // The tier is left out of the seed, so each tier computes the same input and a failure on one of
  // them can be compared with the others.
  std::mt19937 rng(c.ffn + c.rows);
  auto gate_up = random_halves(rng, size_t(c.rows) * 2 * c.ffn, -6.0f, 6.0f);
  if (c.specials) {
    // Every row, and in the vector body as well as the scalar tail of a fast twin.
    for (uint32_t r = 0; r < c.rows; ++r) {
      // The second group of four sits at the end of the row. At width 3076 it starts at 3072, a
      // multiple of 16, so it is exactly what remains after 8- or 16-value vectors.
      for (uint32_t at : {0u, c.ffn - 4}) {
        // In row 1 of width 64 with at = 60, the gate is at 128 + 60 = 188 and its up at 188 + 64
        // = 252.
        size_t gate = size_t(r) * 2 * c.ffn + at, up = gate + c.ffn;
        gate_up[gate] = pc::float_to_half(INFINITY);    // gate +inf: silu = inf
        gate_up[up + 1] = pc::float_to_half(INFINITY);  // up +inf
        gate_up[gate + 2] = pc::float_to_half(NAN);     // NaN gate
        gate_up[gate + 3] = pc::float_to_half(-20.0f);  // gate far below zero: a tiny product
      }
      // These single values come after the loop on purpose: at width 12 the loop's second group
      // starts at gate 8, and the subnormal below replaces the infinity put there.
      size_t gate = size_t(r) * 2 * c.ffn, up = gate + c.ffn;
      gate_up[gate + 4] = pc::float_to_half(-INFINITY);  // -inf / (1 + inf): NaN
      gate_up[gate + 5] = pc::float_to_half(-100.0f);    // e^100 overflows float32
      gate_up[gate + 6] = pc::float_to_half(90.0f);      // e^-90 underflows float32
      gate_up[gate + 7] = pc::float_to_half(0.0f);       // 0 x inf: NaN
      gate_up[up + 7] = pc::float_to_half(INFINITY);
      // This rounds to the smallest fp16 subnormal, 2^-24, so a kernel that flushed subnormal
      // inputs to zero would lose the gate.
      gate_up[gate + 8] = pc::float_to_half(6.0e-8f);  // subnormal gate
    }
  }
  auto in_b = buffer_of(gate_up);
  // The factor 2 is the size of a half in bytes. The output has one value per gate and up pair,
  // half as many values as the input.
  auto out_b = GuardedBuffer::make(size_t(c.rows) * c.ffn * 2);
  // The grid counts threads of four values each. Width 3076 gives 769 threads per row, which
  // groups of 256 split into three full groups and one of a single thread.
  std::string error =
      run_kernel_threads("korv_infinity_fused_swiglu_vec4",
                         [&](pc::ComputeEncoder& e) {
                           e.set_buffer(in_b.buffer, 0, pc::swiglu_binding::kGateUp);
                           e.set_buffer(out_b.buffer, 0, pc::swiglu_binding::kOut);
                           e.set_value(c.ffn / 4, pc::swiglu_binding::kFfnOver4);
                         },
                         {c.ffn / 4, c.rows, 1}, {256, 1, 1});
  // After a failed dispatch the output means nothing, so the test stops before it starts the
  // reference process.
  ASSERT_EQ(error, "");
  Reference ref("decoder");
  // All three kernels in these tests share one reference script, and "kind" tells it which one to
  // compute.
  ref.params() = {{"kind", "swiglu"}, {"ffn", c.ffn}};
  ref.add("gate_up", npy_halves(gate_up, {int64_t(gate_up.size())}));
  ASSERT_TRUE(ref.run());
  EXPECT_TRUE(
      halves_match(read_halves(out_b, size_t(c.rows) * c.ffn), ref.expected("out"), kOneHalfUlp));
  // The value comparison reads only the payload, so a write past the last row would show up here
  // alone.
  EXPECT_TRUE(out_b.guard_intact("out"));
}

// The finite cases cover real widths and an odd row count. The special ones cover a width that is
// a multiple of 16 (64) and two that are not: 3076 leaves 4 values after 16-value vectors, 12
// leaves 4 after one of 8.
std::vector<SwigluCase> swiglu_cases() {
  std::vector<SwigluCase> cases;
  for (TierMode tier : kAllTierModes) {
    cases.push_back({3072, 2, false, tier});  // the small decoder, two prefill rows
    cases.push_back({6144, 1, false, tier});  // the large decoder, a decode step
    cases.push_back({64, 7, false, tier});
    cases.push_back({64, 2, true, tier});
    // Widths that leave a scalar tail after 8- and 16-value vectors, and one below both.
    cases.push_back({3076, 3, true, tier});
    cases.push_back({12, 2, true, tier});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, SwigluKernel, testing::ValuesIn(swiglu_cases()),
                         [](const auto& info) { return info.param.name(); });

// ---- embeddings ----

struct EmbedCase {
  const char* kernel;
  // audio_start and audio_end bound a half-open range of output rows, and equal bounds mean no
  // audio. A group is the number of neighbouring weights in a table row that share one scale and
  // one bias, so it has to divide width.
  uint32_t width, rows, audio_start, audio_end, bits, group;
  // When set, an id is first looked up in the row map, and the entry found there is the table row.
  // Otherwise the id is the table row.
  bool row_map;
  TierMode tier;
  // The width is not part of the name, because each kernel is paired with one width here. Two
  // cases that differed in width alone would get the same name.
  std::string name() const {
    return std::string(kernel) + "_rows" + std::to_string(rows) + "_audio" +
           std::to_string(audio_start) + "to" + std::to_string(audio_end) + "_bits" +
           std::to_string(bits) + "_group" + std::to_string(group) +
           (row_map ? "_rowMap_" : "_identity_") + tier_mode_name(tier);
  }
};

class EmbedKernel : public testing::TestWithParam<EmbedCase> {};

// Builds a random quantized table, looks up random ids in it with some rows taken from audio, and
// compares the result with the reference.
TEST_P(EmbedKernel, MatchesReference) {
  const EmbedCase& c = GetParam();
  TierScope tier(c.tier);
  constexpr uint32_t kTableRows = 40;
  constexpr int32_t kVocabulary = 200;  // ids of a compact table reach past its rows
  std::mt19937 rng(c.width + c.rows * 3 + c.bits);
  // Weights are packed without gaps: 40 rows of 1024 values at 6 bits take 40 * 1024 * 6 / 8 =
  // 30720 bytes. Any byte pattern is a legal weight, so random bytes will do.
  size_t packed = size_t(kTableRows) * c.width * c.bits / 8;
  // One scale and one bias per group: width 1024 in groups of 32 gives 32 groups per row and 1280
  // for the table.
  size_t groups = size_t(kTableRows) * (c.width / c.group);
  auto weight = random_bytes(rng, packed);
  auto scales = random_halves(rng, groups, 0.001f, 0.02f);
  auto biases = random_halves(rng, groups, -0.3f, 0.0f);
  // The map is drawn even for cases that do not bind it, since the reference is handed the array
  // in either case and told separately whether to use it.
  std::vector<int32_t> row_map(kVocabulary);
  std::uniform_int_distribution<int32_t> row_of(0, kTableRows - 1);
  for (auto& r : row_map) r = row_of(rng);
  // Both bounds are inclusive, hence the - 1. Without a map the ids have to stay below 40, because
  // they index the table directly.
  std::uniform_int_distribution<int32_t> id_of(0, c.row_map ? kVocabulary - 1 : kTableRows - 1);
  std::vector<int32_t> ids(c.rows);
  for (auto& id : ids) id = id_of(rng);
  // The comparison comes first because the fields are unsigned: a start beyond the end would wrap
  // to a huge row count.
  uint32_t audio_rows = c.audio_end > c.audio_start ? c.audio_end - c.audio_start : 0;
  // The buffer holds just the audio rows, not one row for each output row: the range 2 to 6 at
  // width 2048 needs 4 * 2048 values. Without audio one value is kept, so that there is still
  // something to bind.
  auto audio = random_halves(rng, std::max<size_t>(1, size_t(audio_rows) * c.width), -1, 1);
  auto ids_b = buffer_of(ids), w_b = buffer_of(weight), s_b = buffer_of(scales),
       b_b = buffer_of(biases), audio_b = buffer_of(audio), map_b = buffer_of(row_map);
  auto out_b = GuardedBuffer::make(size_t(c.rows) * c.width * 2);
  // The fields are positional, and the "record" array for the reference below repeats them in the
  // same order. Change both together.
  pc::EmbedRecord record{c.rows, c.audio_start, c.audio_end, c.bits, c.group};
  // A thread covers 8 output values, so a row is 256 or 128 threads wide and forms exactly one
  // threadgroup.
  std::string error =
      run_kernel_threads(c.kernel,
                         [&](pc::ComputeEncoder& e) {
                           e.set_buffer(ids_b.buffer, 0, pc::embeds_binding::kIds);
                           e.set_buffer(w_b.buffer, 0, pc::embeds_binding::kWeight);
                           e.set_buffer(s_b.buffer, 0, pc::embeds_binding::kScales);
                           e.set_buffer(b_b.buffer, 0, pc::embeds_binding::kBiases);
                           e.set_buffer(audio_b.buffer, 0, pc::embeds_binding::kAudioRows);
                           e.set_buffer(out_b.buffer, 0, pc::embeds_binding::kOut);
                           e.set_value(record, pc::embeds_binding::kRecord);
                           // The record has no flag for the map. Leaving this slot unbound is how
                           // the kernel learns that ids are table rows.
                           if (c.row_map)
                             e.set_buffer(map_b.buffer, 0, pc::embeds_binding::kRowMap);
                         },
                         {c.width / 8, c.rows, 1}, {std::min(c.width / 8, 256u), 1, 1});
  ASSERT_EQ(error, "");
  Reference ref("decoder");
  ref.params() = {{"kind", "embeds"},
                  {"record", {c.rows, c.audio_start, c.audio_end, c.bits, c.group}},
                  {"width", c.width},
                  {"table_rows", kTableRows},
                  {"has_row_map", c.row_map}};
  ref.add("ids", npy_ints(ids, {int64_t(ids.size())}));
  ref.add("weight", npy_bytes(weight, {int64_t(weight.size())}));
  ref.add("scales", npy_halves(scales, {int64_t(scales.size())}));
  ref.add("biases", npy_halves(biases, {int64_t(biases.size())}));
  ref.add("audio", npy_halves(audio, {int64_t(audio.size())}));
  ref.add("row_map", npy_ints(row_map, {int64_t(row_map.size())}));
  ASSERT_TRUE(ref.run());
  EXPECT_TRUE(
      halves_match(read_halves(out_b, size_t(c.rows) * c.width), ref.expected("out"), kOneHalfUlp));
  EXPECT_TRUE(out_b.guard_intact("out"));
}

// Each bit width runs once with a map and audio in the middle of the rows, and once with plain ids
// and no audio. The cases after that loop vary the group size and the place of the audio.
std::vector<EmbedCase> embed_cases() {
  std::vector<EmbedCase> cases;
  for (TierMode tier : kAllTierModes) {
    for (uint32_t bits : {4u, 6u, 8u}) {
      cases.push_back({"qwen_build_combined_embeds", 2048, 9, 2, 6, bits, 64, true, tier});
      cases.push_back({"qwen_build_combined_embeds_1024", 1024, 5, 0, 0, bits, 32, false, tier});
    }
    // Audio from 1 to 6 of 6 rows runs through the last row, so just row 0 comes from the table.
    cases.push_back({"qwen_build_combined_embeds_1024", 1024, 6, 1, 6, 4, 64, true, tier});
    cases.push_back({"qwen_build_combined_embeds", 2048, 1, 0, 0, 8, 128, true, tier});
    // Groups smaller than the 32 values a fast twin unpacks at once, and one of 2048.
    cases.push_back({"qwen_build_combined_embeds_1024", 1024, 3, 1, 2, 8, 16, true, tier});
    // With groups of 8, each thread's 8 values have a scale and bias of their own.
    cases.push_back({"qwen_build_combined_embeds_1024", 1024, 2, 0, 0, 4, 8, false, tier});
    // A group as wide as the row leaves one scale and one bias per table row. The audio is a
    // single row, the last.
    cases.push_back({"qwen_build_combined_embeds", 2048, 4, 3, 4, 6, 2048, true, tier});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, EmbedKernel, testing::ValuesIn(embed_cases()),
                         [](const auto& info) { return info.param.name(); });

// An id list that the kernel has to refuse, with a piece of the message it has to give.
struct BadEmbed {
  const char* name;
  std::vector<int32_t> ids;
  bool row_map;
  // Matched as a substring, so the rest of the message is free to change.
  const char* reason;
};

class EmbedRejects : public testing::TestWithParam<BadEmbed> {};

// Dispatches ids that cannot be resolved to a table row and expects an error, with the output left
// as it was.
TEST_P(EmbedRejects, IdsThatLeaveTheTable) {
  const BadEmbed& c = GetParam();
  constexpr uint32_t kWidth = 1024, kTableRows = 4;
  // Eight bits per weight make a table row exactly kWidth bytes, so four rows fill the weight
  // buffer. The audio range is empty, which is why no audio buffer is bound below.
  pc::EmbedRecord record{uint32_t(c.ids.size()), 0, 0, 8, 64};
  // Exact table sizes: the kernel must judge rows by the bound buffers, not trust the ids.
  auto weight = pc::Buffer::allocate(kTableRows * kWidth).value();
  // 4 rows * 16 groups * 2 bytes = 128 bytes. The contents of the table are not set, because no
  // looked-up value is compared.
  auto scales = pc::Buffer::allocate(kTableRows * (kWidth / 64) * 2).value();
  auto biases = pc::Buffer::allocate(kTableRows * (kWidth / 64) * 2).value();
  // The five entries separate two failures: id 4 is inside the map but leads to row 9 of a 4-row
  // table, while id 5 is already past the map.
  std::vector<int32_t> map = {0, 1, 2, 3, 9};  // id 4 maps past the table
  auto ids_b = buffer_of(c.ids);
  // Copied at its exact size, without guard bytes. Those would enlarge the buffer, and id 5 could
  // then pass as an entry of the map.
  auto map_b = pc::Buffer::copy_of(map.data(), map.size() * 4).value();
  auto out_b = GuardedBuffer::make(c.ids.size() * kWidth * 2);
  // Just the payload is cleared. The guard pattern behind it has to survive for the last check.
  std::memset(out_b.data(), 0, out_b.payload);
  std::string error = run_kernel_threads("qwen_build_combined_embeds_1024",
                                         [&](pc::ComputeEncoder& e) {
                                           e.set_buffer(ids_b.buffer, 0, pc::embeds_binding::kIds);
                                           e.set_buffer(weight, 0, pc::embeds_binding::kWeight);
                                           e.set_buffer(scales, 0, pc::embeds_binding::kScales);
                                           e.set_buffer(biases, 0, pc::embeds_binding::kBiases);
                                           e.set_buffer(out_b.buffer, 0, pc::embeds_binding::kOut);
                                           e.set_value(record, pc::embeds_binding::kRecord);
                                           if (c.row_map)
                                             e.set_buffer(map_b, 0, pc::embeds_binding::kRowMap);
                                         },
                                         {kWidth / 8, record.rows, 1}, {128, 1, 1});
  // A dispatch that reports no error fails here too, since an empty string does not contain the
  // reason.
  EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  // The whole payload is checked, including the row of the good id in {1, -1}, and not only the
  // row of the bad one.
  for (size_t i = 0; i < out_b.payload; ++i) ASSERT_EQ(out_b.data()[i], 0);
  EXPECT_TRUE(out_b.guard_intact("out"));
}

// Id 4 appears with and without the map: without it, 4 is itself past the last table row, with it
// the mapped row 9 is.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmbedRejects,
    testing::Values(BadEmbed{"negative_id", {1, -1}, false, "outside the table"},
                    BadEmbed{"id_past_table", {4}, false, "outside the table"},
                    BadEmbed{"id_past_row_map", {5}, true, "outside the row map"},
                    BadEmbed{"mapped_row_past_table", {2, 4}, true, "outside the table"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- argmax ----

enum class Scores {
  kRandom,
  kTieFirstWins,  // equal maxima in different vector lanes
  kTieSameLane,   // equal maxima 16 apart: the same lane of 8- and 16-lane vectors
  // Every third logit is NaN, starting with the first, so a search that takes its starting best
  // from index 0 begins with a NaN.
  kNanLogits,
  // Needs at least six extra candidates, because row 5 of them is rewritten.
  kExtraWins,
  // No logit is a number, so a winner can come only from the extra candidates, if the case has
  // any.
  kAllNan,
  kNegInfAfterNan  // NaN, then only -inf: the first -inf is still a number and wins
};

struct ArgmaxCase {
  // active and extra count candidates, rows counts independent searches, and dim is the length of
  // the vectors behind the extra candidates' dot products. It has to be a multiple of 4.
  uint32_t active, extra, rows, write_slot, recent_count, dim;
  float penalty;
  Scores scores;
  TierMode tier;
  // The penalty is printed in whole percent because a test name cannot hold a decimal point: 1.5
  // becomes penalty150pct.
  std::string name() const {
    // Indexed by the value of Scores, so the strings have to stay in the order of the enum.
    const char* s[] = {"random",    "tieFirstWins", "tieSameLane",   "nanLogits",
                       "extraWins", "allNan",       "negInfAfterNan"};
    return "active" + std::to_string(active) + "_extra" + std::to_string(extra) + "_rows" +
           std::to_string(rows) + "_slot" + std::to_string(write_slot) + "_recent" +
           std::to_string(recent_count) + "_dim" + std::to_string(dim) + "_penalty" +
           std::to_string(int(penalty * 100)) + "pct_" + s[int(scores)] + "_" +
           tier_mode_name(tier);
  }
};

class ArgmaxKernel : public testing::TestWithParam<ArgmaxCase> {};

// Runs the search on one set of scores and compares everything it updates, the slots and the
// recent ids, with the reference.
TEST_P(ArgmaxKernel, MatchesReference) {
  const ArgmaxCase& c = GetParam();
  TierScope tier(c.tier);
  std::mt19937 rng(c.active + c.extra * 5 + c.rows + int(c.scores));
  auto logits = random_halves(rng, size_t(c.rows) * c.active, -10.0f, 10.0f);
  std::vector<int32_t> active(c.active);
  std::iota(active.begin(), active.end(), 1000);
  // Shuffling separates a logit's position from its id. With 300 active ids, positions run from 0
  // to 299 and ids from 1000 to 1299, so a kernel that wrote the position would be caught.
  std::shuffle(active.begin(), active.end(), rng);
  auto normed = random_halves(rng, size_t(c.rows) * c.dim, -1.0f, 1.0f);
  // At least one row and one id exist even without extra candidates, so that the buffers can be
  // bound.
  auto extra_rows = random_halves(rng, size_t(std::max(c.extra, 1u)) * c.dim, -1.0f, 1.0f);
  std::vector<int32_t> extra_ids(std::max(c.extra, 1u));
  // Starts well above the largest active id, 1000 + 25602, so an id in the result tells which of
  // the two groups won.
  std::iota(extra_ids.begin(), extra_ids.end(), 50000);
  // Entries beyond recent_count stay at -1, which is no candidate's id. recent_count must not
  // exceed kRecentIdSlots, or the loop below would write past the vector.
  std::vector<int32_t> recent(pc::kRecentIdSlots, -1);
  // Steps of 7 scatter the recent ids over the logits. With 50 active ids and 63 recent ones the
  // steps wrap around, so the last 13 entries repeat the first 13.
  for (uint32_t i = 0; i < c.recent_count; ++i) recent[i] = active[(i * 7) % c.active];
  // No candidate has the id -7, so an entry still holding it was not written.
  std::vector<int32_t> slots(64, -7);
  switch (c.scores) {
    case Scores::kRandom:
      break;
    case Scores::kTieFirstWins:
      for (uint32_t r = 0; r < c.rows; ++r) {
        // 30 is above the random range of -10 to 10, so the two equal values decide the search
        // among the logits, and the one at index 3 has to win.
        logits[r * c.active + 3] = pc::float_to_half(30.0f);
        logits[r * c.active + c.active - 2] = pc::float_to_half(30.0f);
      }
      break;
    case Scores::kTieSameLane:
      for (uint32_t r = 0; r < c.rows; ++r) {
        // Index 2 has to win over 18. Within one lane, a later vector may replace the best value
        // only when it is strictly greater.
        logits[r * c.active + 2] = pc::float_to_half(30.0f);
        logits[r * c.active + 18] = pc::float_to_half(30.0f);
      }
      break;
    case Scores::kNegInfAfterNan:
      for (uint32_t i = 0; i < c.rows * c.active; ++i)
        logits[i] = pc::float_to_half(i % c.active < 3 ? NAN : -INFINITY);
      break;
    case Scores::kNanLogits:
      for (uint32_t r = 0; r < c.rows; ++r)
        for (uint32_t i = 0; i < c.active; i += 3)
          logits[r * c.active + i] = pc::float_to_half(NAN);
      break;
    // Random values between -1 and 1 have a mean square of about 1/3, so at width 1024 row 0
    // scores about 4 * 1024 / 3 = 1365 against logits of at most 10.
    case Scores::kExtraWins:
      // Extra row 5 equals row 0's normed values: a dot product above every logit.
      for (uint32_t d = 0; d < c.dim; ++d)
        extra_rows[5 * c.dim + d] = pc::float_to_half(4 * pc::half_to_float(normed[d]));
      break;
    case Scores::kAllNan:
      for (auto& l : logits) l = pc::float_to_half(NAN);
      break;
  }
  auto logits_b = buffer_of(logits), active_b = buffer_of(active), normed_b = buffer_of(normed),
       extra_b = buffer_of(extra_rows), extra_ids_b = buffer_of(extra_ids),
       recent_b = buffer_of(recent), slots_b = buffer_of(slots);
  // The width is passed in units of four values: 1024 becomes 256 and 1028 becomes 257. The
  // reference below gets the same fields in the same order.
  pc::ArgmaxRecord record{c.active, c.extra, 0, c.penalty, c.write_slot, c.recent_count, c.dim / 4};
  // This form counts threadgroups, not threads: one group of 32 by 8 threads for each row.
  std::string error =
      run_kernel("korv_infinity_argmax_rep_penalty",
                 [&](pc::ComputeEncoder& e) {
                   e.set_buffer(logits_b.buffer, 0, pc::argmax_binding::kLogits);
                   e.set_buffer(active_b.buffer, 0, pc::argmax_binding::kActiveIds);
                   e.set_buffer(normed_b.buffer, 0, pc::argmax_binding::kNormedRows);
                   e.set_buffer(extra_b.buffer, 0, pc::argmax_binding::kExtraRows);
                   e.set_buffer(extra_ids_b.buffer, 0, pc::argmax_binding::kExtraIds);
                   e.set_buffer(recent_b.buffer, 0, pc::argmax_binding::kRecentIds);
                   e.set_buffer(slots_b.buffer, 0, pc::argmax_binding::kSlots);
                   e.set_value(record, pc::argmax_binding::kRecord);
                 },
                 {1, c.rows, 1}, {32, 8, 1});
  ASSERT_EQ(error, "");
  Reference ref("decoder");
  ref.params() = {
      {"kind", "argmax"},
      {"record", {c.active, c.extra, 0, c.penalty, c.write_slot, c.recent_count, c.dim / 4}},
      {"rows", c.rows}};
  ref.add("logits", npy_halves(logits, {int64_t(logits.size())}));
  ref.add("active_ids", npy_ints(active, {int64_t(active.size())}));
  ref.add("normed", npy_halves(normed, {int64_t(normed.size())}));
  ref.add("extra_rows", npy_halves(extra_rows, {int64_t(extra_rows.size())}));
  ref.add("extra_ids", npy_ints(extra_ids, {int64_t(extra_ids.size())}));
  // The kernel updates recent ids and slots in place, so the reference needs both as they were
  // before the dispatch.
  ref.add("recent_initial", npy_ints(recent, {int64_t(recent.size())}));
  ref.add("slots_initial", npy_ints(slots, {int64_t(slots.size())}));
  ASSERT_TRUE(ref.run());
  // All 64 slots are compared, so a write to a wrong slot fails as surely as a wrong id.
  EXPECT_TRUE(ints_match(read_ints(slots_b, slots.size()), ref.expected("slots")));
  EXPECT_TRUE(ints_match(read_ints(recent_b, recent.size()), ref.expected("recent")));
  EXPECT_TRUE(slots_b.guard_intact("slots"));
  EXPECT_TRUE(recent_b.guard_intact("recent ids"));
}

// Most sizes are chosen for what is left after full vectors: 25600 is a multiple of 16, 25603
// leaves 3 logits and 257 leaves 1.
std::vector<ArgmaxCase> argmax_cases() {
  std::vector<ArgmaxCase> cases;
  for (TierMode tier : kAllTierModes) {
    cases.push_back({300, 22, 4, 0, 0, 1024, 1.0f, Scores::kRandom, tier});   // a prefill head
    cases.push_back({300, 22, 1, 1, 17, 2048, 1.0f, Scores::kRandom, tier});  // a decode step
    // The generated folders' reduced vocabulary, both decoder widths.
    cases.push_back({25600, 22, 1, 1, 5, 2048, 1.0f, Scores::kRandom, tier});
    cases.push_back({25603, 22, 2, 0, 0, 1024, 1.0f, Scores::kRandom, tier});
    cases.push_back({257, 0, 3, 0, 0, 1024, 1.0f, Scores::kTieFirstWins, tier});
    cases.push_back({257, 22, 2, 0, 0, 1024, 1.0f, Scores::kTieSameLane, tier});
    cases.push_back({257, 22, 2, 0, 0, 1024, 1.0f, Scores::kNanLogits, tier});
    cases.push_back({100, 22, 1, 2, 63, 1024, 1.0f, Scores::kExtraWins, tier});
    // No logit is a number and there are no extra candidates. The next case adds 22 of them, which
    // are then the only numbers.
    cases.push_back({40, 0, 2, 0, 0, 1024, 1.0f, Scores::kAllNan, tier});
    cases.push_back({40, 22, 1, 1, 3, 1024, 1.0f, Scores::kAllNan, tier});
    cases.push_back({37, 0, 2, 0, 0, 1024, 1.0f, Scores::kNegInfAfterNan, tier});
    // Fewer logits than one vector holds: only the scalar tail runs.
    cases.push_back({7, 22, 2, 0, 0, 1024, 1.0f, Scores::kRandom, tier});
    // Three NaN and then two -inf: the winner is index 3, reached without a full vector.
    cases.push_back({5, 0, 1, 0, 0, 1024, 1.0f, Scores::kNegInfAfterNan, tier});
    // Odd normed widths leave a tail in the extra candidates' dot products.
    cases.push_back({33, 22, 3, 0, 0, 1028, 1.0f, Scores::kExtraWins, tier});
    // This case and the next are the only ones with a penalty other than 1.0, here with a window
    // longer than the list of active ids.
    cases.push_back({50, 0, 3, 0, 64 - 1, 1024, 1.5f, Scores::kRandom, tier});
    cases.push_back({50, 22, 1, 1, 40, 1024, 3.0f, Scores::kRandom, tier});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgmaxKernel, testing::ValuesIn(argmax_cases()),
                         [](const auto& info) { return info.param.name(); });

TEST(ArgmaxKernel, PenaltyOfOneNeverChangesTheWinner) {
  // Every active id in the recent window: at 1.0 the plain argmax stands.
  constexpr uint32_t kActive = 64;
  std::mt19937 rng(5);
  auto logits = random_halves(rng, kActive, -5.0f, 5.0f);
  std::vector<int32_t> active(kActive);
  // Ids equal positions here, so the id in the slot can be compared directly with the index found
  // below.
  std::iota(active.begin(), active.end(), 0);
  std::vector<int32_t> recent = active, slots(4, -1);
  auto l_b = buffer_of(logits), a_b = buffer_of(active), r_b = buffer_of(recent),
       s_b = buffer_of(slots), unused = GuardedBuffer::make(256);
  pc::ArgmaxRecord record{kActive, 0, 0, 1.0f, 0, 0, 256};
  std::string error = run_kernel("korv_infinity_argmax_rep_penalty",
                                 [&](pc::ComputeEncoder& e) {
                                   e.set_buffer(l_b.buffer, 0, 0);
                                   e.set_buffer(a_b.buffer, 0, 1);
                                   // There are no extra candidates, so one small dummy buffer
                                   // serves these three bindings.
                                   for (uint32_t i : {2u, 3u, 4u})
                                     e.set_buffer(unused.buffer, 0, i);
                                   e.set_buffer(r_b.buffer, 0, 5);
                                   e.set_buffer(s_b.buffer, 0, 6);
                                   e.set_value(record, 7);
                                 },
                                 {1, 1, 1}, {32, 8, 1});
  ASSERT_EQ(error, "");
  size_t best = 0;
  // The strict comparison keeps the first of equal values, the same rule the tie cases above
  // demand of the kernel.
  for (size_t i = 1; i < kActive; ++i)
    if (pc::half_to_float(logits[i]) > pc::half_to_float(logits[best])) best = i;
  EXPECT_EQ(read_ints(s_b, 1)[0], int32_t(best));
}

}  // namespace
}  // namespace compute_test
