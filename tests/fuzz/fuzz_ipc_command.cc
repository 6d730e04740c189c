// The backend's command reader: any line gives a command or nothing, never a crash, and the same
// command each time. A command the window could have sent is written by the window's own writer
// and read back by the backend as the same command, so the two sides agree on every field.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "app/core/ipc_command.h"
#include "engine/viza/ipc_command.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

namespace ipc = viza::ipc;
using studio::IpcCommand;

template <typename T>
bool all_fit_int32(const std::vector<T>& values) {
  for (const T value : values) {
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
      return false;
  }
  return true;
}

// The window's form of the command, when it has one: the window always writes every field of
// set_config and never the OCR choice.
std::optional<IpcCommand> as_window_command(const viza::VizaIPCCommand& command) {
  if (const auto* c = std::get_if<ipc::SetConfig>(&command)) {
    if (!c->source || !c->lang || !c->targetLang || !c->localOnly || !c->modelTier ||
        !c->targetPids || !all_fit_int32(*c->targetPids)) {
      return std::nullopt;
    }
    IpcCommand::SetConfig out{
        *c->source,     *c->lang,
        *c->targetLang, *c->localOnly,
        *c->modelTier,  std::vector<int32_t>(c->targetPids->begin(), c->targetPids->end())};
    return IpcCommand{out};
  }
  if (const auto* c = std::get_if<ipc::SetGlossary>(&command)) {
    return IpcCommand{IpcCommand::SetGlossary{c->terms}};
  }
  if (const auto* c = std::get_if<ipc::ReplayRange>(&command)) {
    return IpcCommand{IpcCommand::ReplayRange{c->startMs, c->endMs}};
  }
  if (const auto* c = std::get_if<ipc::ExportClip>(&command)) {
    if (c->seconds < 0 || c->seconds > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return IpcCommand{
        IpcCommand::ExportClip{static_cast<uint32_t>(c->seconds), c->outDir, c->format}};
  }
  if (const auto* c = std::get_if<ipc::WhisperReply>(&command)) {
    return IpcCommand{IpcCommand::WhisperReply{c->textKo, c->context, c->register_, c->targetLang}};
  }
  if (const auto* c = std::get_if<ipc::DizidAvarNow>(&command)) {
    if (c->enableOCR) return std::nullopt;
    return IpcCommand{IpcCommand::DizidAvarNow{}};
  }
  if (const auto* c = std::get_if<ipc::ContinuityAudio>(&command)) {
    return IpcCommand{IpcCommand::ContinuityAudio{c->pcmB64}};
  }
  return IpcCommand{IpcCommand::ContinuityDisconnect{}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = fuzz::as_text(data, size);
  const std::optional<viza::VizaIPCCommand> command = viza::parseIPCCommandLine(line);
  const std::optional<viza::VizaIPCCommand> again = viza::parseIPCCommandLine(line);
  FUZZ_CHECK(command == again, "the same line read twice gave different commands");
  if (!command) return 0;

  const std::string described = viza::describeIPCCommand(*command);
  FUZZ_CHECK(!described.empty(), "empty description");
  if (const auto* audio = std::get_if<ipc::ContinuityAudio>(&*command)) {
    FUZZ_CHECK(!audio->pcmB64.empty(), "continuity_audio without audio");
  }

  const std::optional<IpcCommand> window = as_window_command(*command);
  if (!window) return 0;
  const std::optional<std::string> written = studio::serialize_ipc_command(*window);
  FUZZ_CHECK(written.has_value(), described);
  FUZZ_CHECK(written->find('\n') == std::string::npos, *written);
  const std::optional<viza::VizaIPCCommand> read_back = viza::parseIPCCommandLine(*written);
  FUZZ_CHECK(read_back.has_value(), *written);
  FUZZ_CHECK(*read_back == *command, described + " written as " + *written + " read back as " +
                                         viza::describeIPCCommand(*read_back));
  return 0;
}
