// system_dictation [--locale ID] FILE...: transcribes each file with the system recogniser and
// prints one JSON array of results. Always exits 0; failures are inside the results.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/system_dictation/dictation_arguments.h"
#include "tools/system_dictation/recognize_file.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const dictation::DictationArguments args =
      dictation::parseDictationArguments(std::vector<std::string>(argv + 1, argv + argc));

  std::vector<dictation::BenchResult> results;
  results.reserve(args.files.size());
  for (const std::string& file : args.files) {
    results.push_back(dictation::recognizeFile(file, args.locale, /*onDevice=*/true));
  }
  const std::string out = dictation::formatResults(results);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}
