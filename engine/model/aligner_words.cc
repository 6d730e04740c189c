/*
 * Turns a text into the token sequence for the forced aligner, and the scores that come back into
 * timed words. The text is split and cleaned, each clean word becomes token ids, and the ids
 * follow the audio placeholders with two timestamp tokens after each word. Times return as pairs
 * in that order, and wordIndexes ties pair k to its word, so the word list must not change between
 * building the sequence and assembling the result.
 */
#include "engine/model/aligner_words.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/unicode.h"
#include "engine/model/prompt_builder.h"

namespace engine {
namespace {

constexpr size_t kMaxPieceBytes = 18;
constexpr char32_t kApostrophe = U'\'';
constexpr float kNearWindow = 20;  // classes further below the best score are left out
constexpr double kMsPerSecond = 1000;

// In UTF-8 a byte of the form 10xxxxxx continues a character, so a piece ending just before one
// would cut that character.
bool isContinuationByte(unsigned char c) {
  return (c & 0xC0u) == 0x80u;
}

}  // namespace

std::vector<std::string> splitAtWhiteSpace(std::string_view text) {
  std::vector<std::string> words;
  std::u32string current;
  for (char32_t c : base::to_code_points(text)) {
    if (base::is_white_space(c)) {
      if (!current.empty()) words.push_back(base::from_code_points(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(base::from_code_points(current));
  return words;
}

std::string cleanAlignerWord(std::string_view word) {
  std::u32string kept;
  for (char32_t c : base::to_code_points(word)) {
    if (base::is_letter(c) || base::is_mark(c) || base::is_number(c) || c == kApostrophe)
      kept.push_back(c);
  }
  return base::from_code_points(kept);
}

std::vector<AlignerWord> alignerWords(std::string_view text) {
  std::vector<AlignerWord> out;
  for (std::string& word : splitAtWhiteSpace(text)) {
    std::string clean = cleanAlignerWord(word);
    if (!clean.empty()) out.push_back({std::move(word), std::move(clean)});
  }
  return out;
}

std::vector<int32_t> wordTokenIds(std::string_view word,
                                  const std::map<std::string, int32_t>& vocabulary) {
  std::vector<int32_t> ids;
  if (auto whole = vocabulary.find(std::string(word)); whole != vocabulary.end()) {
    ids.push_back(whole->second);
    return ids;
  }
  const size_t n = word.size();
  size_t s = 0;
  auto lookup = [&](size_t end) -> const int32_t* {
    auto it = vocabulary.find(std::string(word.substr(s, end - s)));
    return it == vocabulary.end() ? nullptr : &it->second;
  };
  while (s < n) {
    const size_t limit = std::min(s + kMaxPieceBytes, n);
    // Zero can stand for "nothing found" because a matched end lies past s and so is at least 1.
    size_t taken = 0;
    for (size_t e = limit; e > s && !taken; --e) {
      // Testing e == n first keeps word[e] from being read past the end.
      bool boundary = e == n || !isContinuationByte(static_cast<unsigned char>(word[e]));
      if (boundary) {
        if (const int32_t* id = lookup(e)) {
          ids.push_back(*id);
          taken = e;
        }
      }
    }
    // Reached only when no piece ending on a boundary matched; the next piece may then start
    // inside a character.
    for (size_t e = limit; e > s && !taken; --e) {
      if (const int32_t* id = lookup(e)) {
        ids.push_back(*id);
        taken = e;
      }
    }
    s = taken ? taken : s + 1;
  }
  return ids;
}

AlignerSequence buildAlignerSequence(int64_t audioRows,
                                     std::span<const std::vector<int32_t>> wordIds) {
  AlignerSequence seq;
  seq.ids.push_back(kAudioStartId);
  seq.ids.insert(seq.ids.end(), size_t(std::max<int64_t>(audioRows, 0)), kAudioPlaceholderId);
  seq.ids.push_back(kAudioEndId);
  for (size_t w = 0; w < wordIds.size(); ++w) {
    const std::vector<int32_t>& ids = wordIds[w];
    if (ids.empty()) continue;
    // The 2 is the word's timestamp pair. Stopping here, instead of trying shorter later words,
    // keeps the aligned words a run from the start of the text.
    if (seq.ids.size() + ids.size() + 2 > kMaxAlignTokens ||
        seq.timestampPositions.size() + 2 > kMaxAlignTimestamps)
      break;
    seq.ids.insert(seq.ids.end(), ids.begin(), ids.end());
    for (int stamp = 0; stamp < 2; ++stamp) {
      // Stored before the push, so it is the token's own index: 3 audio rows and a first word of 2
      // ids give positions 7 and 8.
      seq.timestampPositions.push_back(int32_t(seq.ids.size()));
      seq.ids.push_back(kTimestampTokenId);
    }
    // Skipped words leave gaps: if word 1 has no ids, the indexes run 0, 2 and pair 1 belongs to
    // word 2.
    seq.wordIndexes.push_back(w);
  }
  return seq;
}

TimeClass decodeTimeClass(std::span<const float> v) {
  TimeClass out;
  if (v.empty()) return out;
  size_t best = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    // The second test moves off a leading NaN, which no comparison would ever beat.
    if (v[i] > v[best] || (std::isnan(v[best]) && !std::isnan(v[i]))) best = i;
  }
  const float top = v[best];
  double total = 0, near = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const float d = v[i] - top;
    // Written negated so that a NaN difference is skipped too.
    if (!(d > -kNearWindow)) continue;
    const double e = std::exp(double(d));
    total += e;
    // Adding 1 to i avoids best - 1, which would wrap when best is 0. Scores 1, 3, 3, 0 pick class
    // 1 (80 ms), with near 2.135 of total 2.185, about 0.98.
    if (i + 1 >= best && i <= best + 1) near += e;
  }
  out.ms = double(best) * kMsPerTimeClass;
  // The best class adds exp(0) = 1, so a total below 1 means the top score was NaN or infinite;
  // near is then 0 and nothing is divided by zero.
  out.confidence = float(total < 1 ? near : near / total);
  return out;
}

std::vector<AlignedWordItem> assembleAlignedWords(std::span<const AlignerWord> words,
                                                  std::span<const size_t> wordIndexes,
                                                  std::span<const double> repairedMs,
                                                  const std::vector<bool>& marked,
                                                  std::span<const float> confidences,
                                                  double offsetSec, double durationSec) {
  std::vector<AlignedWordItem> out;
  for (size_t k = 0; k < wordIndexes.size(); ++k) {
    const size_t a = 2 * k, b = 2 * k + 1;
    if (b >= repairedMs.size() || b >= confidences.size() || b >= marked.size()) break;
    const AlignerWord& w = words[wordIndexes[k]];
    AlignedWordItem item;
    item.word = w.word;
    item.cleanWord = w.cleanWord;
    item.startTime = std::clamp(offsetSec + repairedMs[a] / kMsPerSecond, 0.0, durationSec);
    // The start serves as the lower bound, so an earlier end is raised to it. Both clamps need
    // durationSec to be at least 0.
    item.endTime =
        std::clamp(offsetSec + repairedMs[b] / kMsPerSecond, item.startTime, durationSec);
    item.confidence = (confidences[a] + confidences[b]) / 2;
    item.isMonotonic = marked[a] && marked[b];
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace engine
