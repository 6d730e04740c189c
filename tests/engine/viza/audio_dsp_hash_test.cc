// Chunk hashes and the family's status words.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/viza/pexa.h"
#include "tests/engine/viza/audio_dsp_numpy.h"

namespace {

// Words per chunk. One word in four enters the hash, so each chunk contributes 800.
constexpr int64_t kChunk = 3200;

// The standard fixes the output of mt19937_64 for a given seed, so the words are the same on every
// platform.
std::vector<uint64_t> randomWords(size_t n, uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> words(n);
  for (auto& w : words) w = gen();
  return words;
}

TEST(ChunkHashes, MatchPythonFnv1a) {
  // The 17 extra words do not fill a chunk, and both the script and the call with k = 3 leave them
  // out.
  const auto words = randomWords(3 * kChunk + 17, 5);
  // Python's integers: FNV-1a 64 over words 0, 4, ..., 3196 of each chunk.
  const auto bytes =
      audio_dsp_test::runNumpyRaw(R"(
words = [int(w) for w in ins[0]]
result = []
for j in range(len(words) // 3200):
    h = 14695981039346656037
    for w in words[j * 3200:(j + 1) * 3200:4]:
        h = ((h ^ w) * 1099511628211) % (1 << 64)
    result.append(h)
)",
                                  {audio_dsp_test::rawArray(words, "uint64")}, "uint64");
  ASSERT_TRUE(bytes.has_value());
  const auto expected = audio_dsp_test::fromRaw<uint64_t>(*bytes);
  ASSERT_EQ(expected.size(), 3u);
  // Three hashes are expected; the fourth slot holds a marker that must survive although the
  // capacity of 4 would allow writing it.
  std::vector<uint64_t> hashes(4, 0xdeadbeef);
  ASSERT_EQ(zelo_pexa_mel_chunk_hashes_u64(words.data(), static_cast<int64_t>(words.size()), 3,
                                           hashes.data(), 4),
            3);
  for (size_t j = 0; j < 3; ++j) EXPECT_EQ(hashes[j], expected[j]) << "chunk " << j;
  EXPECT_EQ(hashes[3], 0xdeadbeefu) << "wrote past k";
}

TEST(ChunkHashes, OnlyEveryFourthWordCounts) {
  auto words = randomWords(kChunk, 6);
  uint64_t before = 0, after = 0;
  zelo_pexa_mel_chunk_hashes_u64(words.data(), kChunk, 1, &before, 1);
  // Neither 1 nor 3199 (4 * 799 + 3) is a multiple of 4, so the hash skips both words.
  words[1] ^= 1;
  words[3199] ^= 1;
  zelo_pexa_mel_chunk_hashes_u64(words.data(), kChunk, 1, &after, 1);
  EXPECT_EQ(before, after);
  // Index 3196 = 4 * 799 is the last word hashed. Xor and multiplication by an odd number modulo
  // 2^64 can both be undone, so a change in this word is certain to change the hash.
  words[3196] ^= 1;
  zelo_pexa_mel_chunk_hashes_u64(words.data(), kChunk, 1, &after, 1);
  EXPECT_NE(before, after);
}

TEST(ChunkHashes, CountRules) {
  const auto words = randomWords(2 * kChunk, 7);
  std::vector<uint64_t> out(4);
  // A k of 0 or less returns 0, while a positive k that cannot be served in full returns -1 and
  // not a smaller count. In the last row 3200 * k is about 3.2 times INT64_MAX, so the size check
  // must not rely on that product.
  struct Case {
    const char* name;
    const uint64_t* words;
    int64_t wordCount, k;
    uint64_t* out;
    int64_t capacity, expected;
  } cases[] = {
      {"k zero", words.data(), 2 * kChunk, 0, out.data(), 4, 0},
      {"k negative", words.data(), 2 * kChunk, -2, out.data(), 4, 0},
      {"exactly enough words", words.data(), 2 * kChunk, 2, out.data(), 2, 2},
      {"one word short", words.data(), 2 * kChunk - 1, 2, out.data(), 4, -1},
      {"output one short", words.data(), 2 * kChunk, 2, out.data(), 1, -1},
      {"null words", nullptr, 2 * kChunk, 1, out.data(), 4, -1},
      {"null output", words.data(), 2 * kChunk, 1, nullptr, 4, -1},
      {"k that would overflow 3200 k", words.data(), 2 * kChunk, INT64_MAX / 1000, out.data(), 4,
       -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zelo_pexa_mel_chunk_hashes_u64(c.words, c.wordCount, c.k, c.out, c.capacity),
              c.expected)
        << c.name;
  }
}

TEST(StatusWords, StartAtZeroAndAccessorsReadThem) {
  EXPECT_EQ(pexa_was_gas_trapped(), 0);
  EXPECT_EQ(pexa_viza_allocs(), 0);
  // The accessor functions and the exported variables must show the same value.
  EXPECT_EQ(pexa_was_gas_trapped(), _pexa_gas_trapped);
  EXPECT_EQ(pexa_viza_allocs(), _pexa_viza_allocs);
}

}  // namespace
