/*
 * Normalises the setting, tests it for the automatic values and for lists, and then looks for a
 * whole-string match in a fixed table. A setting that passes the first test never reaches the
 * table, and one that matches no row takes the fallback.
 */
#include "engine/viza/prompt_language.h"

#include <array>

#include "base/unicode.h"

namespace viza {
namespace {

struct LanguageSpelling {
  std::string_view spelling;
  std::string_view promptLanguage;
};

// Spellings must be lower case, because the setting is lower-cased before the comparison. Regional
// forms need their own row: "zh-hans" is found, but "zh-tw" is not and gets the fallback.
constexpr std::array kSpellings = {
    LanguageSpelling{"ko", "Korean"},       LanguageSpelling{"korean", "Korean"},
    LanguageSpelling{"kr", "Korean"},       LanguageSpelling{"ko-kr", "Korean"},
    LanguageSpelling{"en", "English"},      LanguageSpelling{"english", "English"},
    LanguageSpelling{"us", "English"},      LanguageSpelling{"en-us", "English"},
    LanguageSpelling{"ja", "Japanese"},     LanguageSpelling{"japanese", "Japanese"},
    LanguageSpelling{"jp", "Japanese"},     LanguageSpelling{"ja-jp", "Japanese"},
    LanguageSpelling{"zh", "Chinese"},      LanguageSpelling{"chinese", "Chinese"},
    LanguageSpelling{"cn", "Chinese"},      LanguageSpelling{"zh-cn", "Chinese"},
    LanguageSpelling{"zh-hans", "Chinese"},
};

constexpr std::string_view kAuto = "auto";
constexpr std::string_view kFallback = "Korean";

}  // namespace

std::string parseAllowedLangs(std::string_view setting) {
  const std::string normalized = base::to_lower(base::trim_white_space(setting));
  // One separator is enough to count as a list, so "ko," gives "auto" although it names a single
  // language.
  if (normalized.empty() || normalized == "auto" || normalized == "none" || normalized == "all" ||
      normalized.find_first_of(",+") != std::string::npos) {
    return std::string(kAuto);
  }
  for (const LanguageSpelling& entry : kSpellings) {
    if (normalized == entry.spelling) return std::string(entry.promptLanguage);
  }
  return std::string(kFallback);
}

}  // namespace viza
