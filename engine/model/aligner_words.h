// The aligner's text side, as pure functions: words and their clean forms, the token ids of a
// clean word over the main vocabulary, the token sequence with its timestamp positions, the
// time class and confidence of one timestamp row, and the final word list.
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/model/aligned_word.h"

namespace engine {

inline constexpr int32_t kTimestampTokenId = 151705;
inline constexpr int64_t kMinAlignSamples = 1600;  // 0.1 s at 16 kHz
inline constexpr size_t kMaxAlignTokens = 507;
inline constexpr size_t kMaxAlignTimestamps = 128;  // two a word: at most 64 words
inline constexpr double kMsPerTimeClass = 80;

struct AlignerWord {
  std::string word;       // as split from the text
  std::string cleanWord;  // never empty
};

// Pieces of `text` between Unicode white space, empty pieces dropped.
std::vector<std::string> splitAtWhiteSpace(std::string_view text);
// Keeps the letters, marks, numbers and apostrophes (U+0027) of `word`.
std::string cleanAlignerWord(std::string_view word);
// The words of `text` whose clean form is not empty, in text order.
std::vector<AlignerWord> alignerWords(std::string_view text);

// Token ids of `cleanWord` over `vocabulary` (byte string to id): the whole word when it is
// one entry, else greedy longest pieces of at most 18 bytes ending on a character boundary,
// else at any byte, else the byte is skipped. Empty when no piece is in the vocabulary.
std::vector<int32_t> wordTokenIds(std::string_view cleanWord,
                                  const std::map<std::string, int32_t>& vocabulary);

struct AlignerSequence {
  std::vector<int32_t> ids;                 // audio markers, then words and timestamps
  std::vector<int32_t> timestampPositions;  // indexes of the timestamp tokens, two a word
  std::vector<size_t> wordIndexes;          // which entries of the input each pair belongs to
};

// Audio start, `audioRows` placeholders, audio end, then each word with ids followed by two
// timestamp tokens while the sequence stays within kMaxAlignTokens and the timestamps within
// kMaxAlignTimestamps; the first word that does not fit ends the list. Words without ids are
// skipped.
AlignerSequence buildAlignerSequence(int64_t audioRows,
                                     std::span<const std::vector<int32_t>> wordIds);

struct TimeClass {
  double ms = 0;         // class index times 80 ms
  float confidence = 0;  // share of the softmax mass on the best class and its two neighbours
};

// The best class of one row of class scores (the first on ties) and its confidence, over the
// classes within 20 of the best score.
TimeClass decodeTimeClass(std::span<const float> scores);

// The result list: word k takes repaired times 2k and 2k + 1 (milliseconds, relative to the
// aligned stretch), shifted by `offsetSec` and limited to [0, durationSec], end never before
// start; confidences are the mean of the pair; monotonic when both were on the chain.
std::vector<AlignedWordItem> assembleAlignedWords(std::span<const AlignerWord> words,
                                                  std::span<const size_t> wordIndexes,
                                                  std::span<const double> repairedMs,
                                                  const std::vector<bool>& marked,
                                                  std::span<const float> confidences,
                                                  double offsetSec, double durationSec);

}  // namespace engine
