// What the start-up and the backend control need of the model downloads and the translator
// worker before their own code lands. Both are stand-ins with the contracts their callers rely on.
// Thread rule: UI thread only.
#pragma once

#include <string_view>

#include "app/core/ui_context.h"

namespace studio {

class TranscriptView;

// Stand-in: no download run exists yet, so nothing starts and the backend stays down until the
// models are installed by other means (the next start finds them).
void start_model_download(TranscriptView& view, std::string_view model_key, UiContext& ui);

// Ends a running translator child (kill, then reap) and clears the queue's stop flag. Stand-in
// for the rest: no translator worker is started yet.
void start_translator(TranscriptView& view, UiContext& ui);

}  // namespace studio
