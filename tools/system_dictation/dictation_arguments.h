// The tool's command line: [--locale ID] FILE...
#pragma once

#include <string>
#include <vector>

namespace dictation {

inline constexpr const char* kDefaultLocale = "ko-KR";

struct DictationArguments {
  std::string locale = kDefaultLocale;
  std::vector<std::string> files;
};

// Left to right: "--locale" with a value sets the locale (the last one wins); every other
// argument, and a final "--locale" with nothing after it, is a file path. Never fails.
DictationArguments parseDictationArguments(const std::vector<std::string>& args);

}  // namespace dictation
