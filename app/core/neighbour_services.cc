/*
 * Passes download starts on to the model services and retires the translator child before its
 * queue's stop flag is cleared.
 */
#include "app/core/neighbour_services.h"

#include <optional>

#include "app/core/transcript_view.h"

namespace studio {

void start_model_download(TranscriptView& view, std::string_view model_key, UiContext& ui) {
  request_model_download(view, model_key, ui);
}

void start_translator(TranscriptView& view, UiContext&) {
  std::optional<base::ChildProcess> previous;
  {
    // The child is taken out under the lock, so the kill and the wait run without holding the
    // mutex.
    std::lock_guard<std::mutex> lock(view.translator_child->mutex);
    previous.swap(view.translator_child->child);
  }
  if (previous) {
    previous->kill();
    previous->wait();
  }
  view.translator_queue->clear_stop();
}

}  // namespace studio
