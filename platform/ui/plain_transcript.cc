/*
 * Builds the whole text anew from the view on each call, keeping nothing between calls. Finished
 * items come first, then the live lines in a fixed order, then the last status entry.
 */
#include "platform/ui/plain_transcript.h"

#include <utility>

namespace platform::ui {
namespace {

void append_line(std::string& out, std::string_view line) {
  out.append(line);
  out.push_back('\n');
}

}  // namespace

std::string plain_transcript_text(const studio::TranscriptView& view) {
  std::string out;
  for (const studio::TranscriptItem& item : view.items) {
    std::string line;
    // Time and source are each optional: with "10:02" and "A" the line starts "[10:02] [A] ", with
    // neither it is the bare text.
    if (item.time) line += "[" + item.time->str() + "] ";
    if (item.source) line += "[" + item.source->str() + "] ";
    line += item.text.str();
    append_line(out, line);
    if (item.translation) append_line(out, "    " + item.translation->str());
  }
  // The pairs point into the view instead of copying its texts. The third has no label, so its
  // line starts with the ellipsis.
  const std::pair<std::string_view, const studio::SharedText*> live[] = {
      {"시스템", &view.partial_system}, {"마이크", &view.partial_mic}, {"", &view.partial_other}};
  for (const auto& [label, text] : live) {
    if (!text->str().empty()) append_line(out, std::string(label) + "… " + text->str());
  }
  if (!view.status_log.empty()) {
    // The line break sets the status apart with a blank line.
    out.push_back('\n');
    append_line(out, "— " + view.status_log.back().str());
  }
  return out;
}

}  // namespace platform::ui
