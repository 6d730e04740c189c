// The view's refresh of the audio-application list: the listing runs on its own thread and the
// result is stored on the UI thread, unless the view has gone. At most one refresh runs at once;
// a refresh asked for meanwhile is dropped.
// Thread rule: call on the UI thread; the lister runs on a plain thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/core/audio_app_info.h"

namespace studio {

class TranscriptView;
class UiContext;

using AudioAppLister = std::function<std::vector<AudioAppInfo>()>;

// `alive` is the view's liveness token (empty once the view is dropped). `ui` must outlive the
// listing thread (it is the application's UI context).
void refresh_audio_apps(TranscriptView& view, UiContext& ui, std::weak_ptr<TranscriptView*> alive,
                        AudioAppLister lister);

}  // namespace studio
