// Microphone text that only repeats what the system audio said.
#include <set>
#include <utility>

#include "base/unicode.h"
#include "engine/viza/audio_dsp.h"
#include "engine/viza/audio_dsp_text.h"

namespace AudioDSP {

namespace {

// Containment of the microphone text in a longer system text counts from 5 characters on.
constexpr size_t kMinContainedSystemChars = 4;
// Pair overlap is judged only between texts of at least 6 characters.
constexpr size_t kMinPairChars = 6;
constexpr double kPairOverlapThreshold = 0.62;

using CharacterPairs = std::set<std::pair<std::string, std::string>>;

CharacterPairs pairsOf(const std::vector<std::string>& characters) {
  CharacterPairs pairs;
  for (size_t i = 0; i + 1 < characters.size(); ++i) {
    pairs.emplace(characters[i], characters[i + 1]);
  }
  return pairs;
}

std::vector<std::string> filteredCharacters(std::string_view raw) {
  return base::graphemes(text::alphanumericOnly(text::normalizeIncoming(raw)));
}

}  // namespace

bool isTextEchoOfSystem(std::string_view micText, std::span<const std::string> sysTexts) {
  const std::vector<std::string> m = filteredCharacters(micText);
  if (m.empty()) return false;
  std::optional<CharacterPairs> micPairs;  // made on first need
  for (const std::string& sysText : sysTexts) {
    const std::vector<std::string> s = filteredCharacters(sysText);
    if (s.empty()) continue;
    if (text::containsCharacters(s, m)) return true;
    if (s.size() > kMinContainedSystemChars && text::containsCharacters(m, s)) return true;
    if (m.size() >= kMinPairChars && s.size() >= kMinPairChars) {
      if (!micPairs) micPairs = pairsOf(m);
      const CharacterPairs sysPairs = pairsOf(s);
      size_t shared = 0;
      for (const auto& pair : *micPairs) shared += sysPairs.count(pair);
      const double overlap = static_cast<double>(shared) / static_cast<double>(micPairs->size());
      if (overlap >= kPairOverlapThreshold) return true;
    }
  }
  return false;
}

}  // namespace AudioDSP
