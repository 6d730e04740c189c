// Hallucination cleaning: the speech model repeats phrases in a loop, and on silence or noise it
// writes stock phrases from broadcast subtitles.
#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "engine/viza/audio_dsp.h"
#include "engine/viza/audio_dsp_text.h"

namespace AudioDSP {

namespace {

constexpr size_t kMinWordsForRepeatCut = 4;
constexpr size_t kMaxRepeatWords = 8;
// Fillers and bare sentence endings are real speech when the utterance is loud enough.
constexpr float kQuietUtteranceRms = 0.016f;

constexpr std::array<std::string_view, 6> kAlwaysDropped = {
    "Thankyou",     "Thanksforwatching",      "MBC뉴스",
    "구독과좋아요", "시청해주셔서감사합니다", "자막제공"};
constexpr std::array<std::string_view, 10> kQuietFillers = {"음", "우", "으", "흠", "허",
                                                            "후", "흐", "히", "헤", "호"};
constexpr std::array<std::string_view, 17> kQuietEndings = {
    "건데요", "건데", "거예요", "거에요", "거든", "거든요", "니까", "으니까", "는데",
    "는데요", "지만", "네요",   "군요",   "구나", "구만",   "잖아", "잖아요"};

template <size_t N>
bool isOneOf(const std::string& key, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

bool sameWords(const std::vector<std::string>& trimmed, size_t a, size_t b, size_t count) {
  return std::equal(trimmed.begin() + static_cast<std::ptrdiff_t>(a),
                    trimmed.begin() + static_cast<std::ptrdiff_t>(a + count),
                    trimmed.begin() + static_cast<std::ptrdiff_t>(b));
}

// Keeps one copy of every phrase (1 to 8 words) that is said again right after itself; a single
// word needs three copies in a row, since doubled words are common in real speech.
std::string cutRepeats(const std::vector<std::string>& words) {
  std::vector<std::string> trimmed;
  trimmed.reserve(words.size());
  for (const std::string& w : words) trimmed.push_back(text::trimSet(w, text::kWordTrimSet));

  std::vector<std::string> out;
  size_t i = 0;
  while (i < words.size()) {
    const size_t remaining = words.size() - i;
    size_t resume = 0;  // index after the last copy, 0 when no repeat starts at i
    if (remaining >= 2) {
      for (size_t g = std::min(kMaxRepeatWords, remaining / 2); g >= 1; --g) {
        if (!sameWords(trimmed, i, i + g, g)) continue;
        const bool thirdCopy = remaining >= 3 * g && sameWords(trimmed, i, i + 2 * g, g);
        if (g == 1 && !thirdCopy) continue;
        size_t next = i + 2 * g;
        while (next + g <= words.size() && sameWords(trimmed, i, next, g)) next += g;
        out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(i),
                   words.begin() + static_cast<std::ptrdiff_t>(i + g));
        resume = next;
        break;
      }
    }
    if (resume == 0) {
      out.push_back(words[i]);
      ++i;
    } else {
      i = resume;
    }
  }
  return text::joinWords(out, " ");
}

}  // namespace

std::optional<std::string> cleanHallucinations(std::string_view rawText, float uttRms) {
  std::string t = base::trim_white_space(text::normalizeIncoming(rawText));
  if (t.empty()) return std::nullopt;

  const std::vector<std::string> words = text::splitWords(t);
  if (words.size() >= kMinWordsForRepeatCut) t = cutRepeats(words);

  const std::string key = text::removeSpaces(text::trimSet(t, text::kKeyTrimSet));
  if (isOneOf(key, kAlwaysDropped)) return std::nullopt;
  const bool quiet = uttRms < kQuietUtteranceRms;
  if (quiet && (isOneOf(key, kQuietFillers) || isOneOf(key, kQuietEndings))) return std::nullopt;
  return t;
}

}  // namespace AudioDSP
