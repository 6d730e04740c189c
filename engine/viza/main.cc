// voice_engine: the speech backend's single executable.
#include <string>
#include <vector>

#include "engine/viza/command_line.h"
#include "engine/viza/termination_watch.h"
#include "engine/viza/voice_engine_main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The live session takes SIGTERM and SIGINT on one thread of its own; they are blocked before
  // any thread starts so that no other thread can take them. Other modes keep the defaults.
  if (viza::selectVoiceEngineMode(viza::parseVoiceEngineOptions(args)) ==
      viza::VoiceEngineMode::live) {
    viza::TerminationWatch::blockSignalsInMain();
  }
  viza::VoiceEngineMain::run(args);
}
