// The window's text until its drawn view lands: the finished lines, then the live lines, then
// the newest status, as plain text (speech and names from outside are never read as markup).
// Thread rule: reads the view; UI thread only.
#pragma once

#include <string>

#include "app/core/transcript_view.h"

namespace platform::ui {

// One line per finished item ("[time] [source] text", a translation indented on the next line),
// then one line per non-empty live line ("source… text"), then the newest status.
std::string plain_transcript_text(const studio::TranscriptView& view);

}  // namespace platform::ui
