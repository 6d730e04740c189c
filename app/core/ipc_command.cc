/*
 * Turns an IpcCommand into one line of JSON and writes it to the backend's standard input. The
 * variant is visited twice: once for the name that goes under "cmd", and once to pick the
 * add_fields overload that appends the fields of that kind. Both visits must cover every
 * alternative of Kind, so a new kind needs a name lambda and an add_fields overload before the
 * code compiles.
 */
#include "app/core/ipc_command.h"

#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/json_write.h"

namespace studio {
namespace {

using Json = nlohmann::ordered_json;

// Merges several lambdas into one callable, from which std::visit picks by the alternative held.
// The using line brings the call operators of all bases into one scope; without it the call would
// be ambiguous.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Compilers without aggregate deduction (clang before 17) need the guide.
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// ordered_json keeps insertion order, so "cmd" stays first as long as it is set here, before
// add_fields runs.
Json command_object(std::string_view name) {
  Json object = Json::object();
  object["cmd"] = name;
  return object;
}

// Fields in their written order, after "cmd".
void add_fields(const IpcCommand::SetConfig& c, Json& o) {
  o["source"] = c.source;
  o["lang"] = c.lang;
  o["target_lang"] = c.target_lang;
  o["local_only"] = c.local_only;
  o["model_tier"] = c.model_tier;
  o["target_pids"] = c.target_pids;
}
void add_fields(const IpcCommand::SetGlossary& c, Json& o) {
  o["terms"] = c.terms;
}
void add_fields(const IpcCommand::ReplayRange& c, Json& o) {
  o["start_ms"] = c.start_ms;
  o["end_ms"] = c.end_ms;
}
void add_fields(const IpcCommand::ExportClip& c, Json& o) {
  o["seconds"] = c.seconds;
  o["out_dir"] = c.out_dir;
  o["format"] = c.format;
}
void add_fields(const IpcCommand::WhisperReply& c, Json& o) {
  o["text_ko"] = c.text_ko;
  o["context"] = c.context;
  // The member has a trailing underscore because register is a reserved word in C++; the key has
  // none.
  o["register"] = c.register_;
  o["target_lang"] = c.target_lang;
}
// With no fields to add, the line is just {"cmd":"zadav_read_now"}.
void add_fields(const IpcCommand::DizidAvarNow&, Json&) {}
void add_fields(const IpcCommand::ContinuityAudio& c, Json& o) {
  o["pcm_b64"] = c.pcm_b64;
}
void add_fields(const IpcCommand::ContinuityDisconnect&, Json&) {}

}  // namespace

// Each lambda returns a const char*, as std::visit needs one common return type. The literals live
// for the whole program, so the view does not depend on the command.
std::string_view ipc_command_name(const IpcCommand& command) {
  return std::visit(
      Overloaded{
          [](const IpcCommand::SetConfig&) { return "set_config"; },
          [](const IpcCommand::SetGlossary&) { return "set_glossary"; },
          [](const IpcCommand::ReplayRange&) { return "replay_range"; },
          [](const IpcCommand::ExportClip&) { return "export_clip"; },
          [](const IpcCommand::WhisperReply&) { return "whisper_reply"; },
          [](const IpcCommand::DizidAvarNow&) { return "zadav_read_now"; },
          [](const IpcCommand::ContinuityAudio&) { return "continuity_audio"; },
          [](const IpcCommand::ContinuityDisconnect&) { return "continuity_disconnect"; },
      },
      command.kind);
}

std::optional<std::string> serialize_ipc_command(const IpcCommand& command) {
  Json object = command_object(ipc_command_name(command));
  std::visit([&](const auto& kind) { add_fields(kind, object); }, command.kind);
  std::string line;
  if (!base::write_json(object, &line)) return std::nullopt;
  return line;
}

bool send_ipc_command(BackendStdin* backend, const IpcCommand& command) {
  if (backend == nullptr || backend->has_exited()) return false;
  std::optional<std::string> line = serialize_ipc_command(command);
  if (!line || !backend->has_stdin()) return false;
  // One buffer, so a line never goes out without its line feed.
  line->push_back('\n');
  return backend->write_all(*line);
}

}  // namespace studio
