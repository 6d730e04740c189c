// voice_engine's entry: reads the command line, runs exactly one mode and ends the process
// with its exit status. Never returns.
#pragma once

#include <string>
#include <vector>

namespace viza {

class VoiceEngineMain {
 public:
  // `args` are the process arguments without the program path.
  [[noreturn]] static void run(const std::vector<std::string>& args);
};

}  // namespace viza
