// The decoder's prompt language from a recognition language setting ("ko,en", "ja", ...).
// Thread-safe: pure function.
#pragma once

#include <string>
#include <string_view>

namespace viza {

// Trims and lower-cases the setting, then maps it: empty, "auto", "none", "all", or any list
// ("," or "+") gives "auto"; the Korean, English, Japanese and Chinese spellings give
// "Korean", "English", "Japanese", "Chinese"; anything else gives "Korean".
std::string parseAllowedLangs(std::string_view setting);

}  // namespace viza
