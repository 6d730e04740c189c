// The view's panel actions as members, over the free functions that do the work.
#include "app/core/agent_config_actions.h"
#include "app/core/audio_apps.h"
#include "app/core/audio_apps_refresh.h"
#include "app/core/transcript_view.h"

namespace studio {

void TranscriptView::connect_mcp_server(UiContext& ui) {
  studio::connect_mcp_server(*this, ui);
}

void TranscriptView::copy_mcp_config_json(UiContext& ui) {
  studio::copy_mcp_config_json(*this, ui);
}

void TranscriptView::refresh_audio_apps(UiContext& ui) {
  studio::refresh_audio_apps(*this, ui, alive_, [] { return list_audio_apps_blocking(); });
}

}  // namespace studio
