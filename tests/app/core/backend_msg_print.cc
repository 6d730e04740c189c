/*
 * Turns messages and events into short text for failed assertions. GoogleTest finds these
 * overloads by argument-dependent lookup, so they must stay in the namespace of the printed types.
 */
#include "tests/app/core/backend_msg_print.h"

#include <variant>

namespace studio {

void PrintTo(const BackendMsg& msg, std::ostream* out) {
  // The variant's index picks the name, so the entries must keep the order of the alternatives,
  // and a new alternative needs an entry here.
  static constexpr const char* kNames[] = {
      "Status",       "Partial",        "Text",         "Error",        "Level",
      "Telemetry",    "Models",         "Download",     "DownloadDone", "WhisperReplyResult",
      "ClipExported", "DizidAvarTerms", "ConfigApplied"};
  *out << kNames[msg.kind.index()];
  // Kinds without a branch below print their name alone.
  if (const auto* status = std::get_if<BackendMsg::Status>(&msg.kind)) {
    *out << "{msg=\"" << status->msg << "\"}";
  } else if (const auto* text = std::get_if<BackendMsg::Text>(&msg.kind)) {
    *out << "{text=\"" << text->text << "\", words=" << (text->words ? text->words->size() : 0)
         << "}";
  } else if (const auto* level = std::get_if<BackendMsg::Level>(&msg.kind)) {
    *out << "{rms=" << level->rms << "}";
  }
}

void PrintTo(const Event& event, std::ostream* out) {
  if (event.is_end_of_stream()) {
    *out << "EndOfStream";
    return;
  }
  *out << "Message ";
  PrintTo(std::get<Event::Message>(event.kind).msg, out);
}

}  // namespace studio
