// What the start-up and the backend control need of the model downloads and the translator
// worker. The download start goes to the installed model services; the translator part is a
// stand-in with the contract its callers rely on.
// Thread rule: UI thread only.
#pragma once

#include <string_view>

#include "app/core/ui_context.h"

namespace studio {

class TranscriptView;

// Starts the download run of the model through the installed model services; nothing when none
// are installed.
void start_model_download(TranscriptView& view, std::string_view model_key, UiContext& ui);

// Ends a running translator child (kill, then reap) and clears the queue's stop flag. Stand-in
// for the rest: no translator worker is started yet.
void start_translator(TranscriptView& view, UiContext& ui);

}  // namespace studio
