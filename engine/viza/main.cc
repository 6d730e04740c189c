// voice_engine: the speech backend's single executable.
#include <string>
#include <vector>

#include "engine/viza/voice_engine_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  viza::VoiceEngineMain::run(args);
}
