/*
 * Splits the command line into a locale and file paths in one pass.
 */
#include "tools/system_dictation/dictation_arguments.h"

namespace dictation {

DictationArguments parseDictationArguments(const std::vector<std::string>& args) {
  DictationArguments parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--locale" && i + 1 < args.size()) {
      // The extra increment keeps the value from becoming a file.
      parsed.locale = args[++i];
    } else {
      parsed.files.push_back(args[i]);
    }
  }
  return parsed;
}

}  // namespace dictation
