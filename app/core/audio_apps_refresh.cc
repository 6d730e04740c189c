/*
 * Marks the view as loading, runs the lister on a detached thread, then posts a UI task that
 * stores the list and clears the mark.
 */
#include "app/core/audio_apps_refresh.h"

#include <thread>
#include <utility>

#include "app/core/transcript_view.h"

namespace studio {

void refresh_audio_apps(TranscriptView& view, UiContext& ui, std::weak_ptr<TranscriptView*> alive,
                        AudioAppLister lister) {
  if (view.audio_apps_loading) return;
  view.audio_apps_loading = true;
  ui.request_redraw();
  std::thread([&ui, alive = std::move(alive), lister = std::move(lister)] {
    auto apps = lister();
    ui.post([&ui, alive, apps = std::move(apps)]() mutable {
      // Checked inside the posted task because the view may go while the lister runs.
      auto guard = alive.lock();
      if (!guard || *guard == nullptr) return;
      TranscriptView& target = **guard;
      target.audio_apps = std::move(apps);
      target.audio_apps_loading = false;
      ui.request_redraw();
    });
  }).detach();
}

}  // namespace studio
