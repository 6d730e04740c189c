// The model panel's agent actions: install the tool-server entry for the resolved backend and
// report in the view's language, or copy the entry as JSON. A file left untouched (not plain JSON
// or TOML) is named in a status line and the entry is put on the clipboard so that it can be
// added by hand. UI thread only.
#pragma once

namespace studio {

class TranscriptView;
class UiContext;

void connect_mcp_server(TranscriptView& view, UiContext& ui);
void copy_mcp_config_json(TranscriptView& view, UiContext& ui);

}  // namespace studio
