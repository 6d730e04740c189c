// Installs this system's tool-server entry into every AI agent configuration file known under a
// home folder, detects an existing entry, and the view's connect and copy actions.
// Not thread-safe with respect to the files (the agents may write them too); the view actions run
// on the UI thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace studio {

class TranscriptView;
class UiContext;

// One target file that was not written, with why.
struct AgentConfigFailure {
  std::string path;
  std::string message;
};

struct AgentConfigInstall {
  std::vector<std::string> written;          // in table order
  std::vector<AgentConfigFailure> failures;  // in table order
};

inline constexpr std::string_view kHomeNotSetMessage = "HOME environment variable is not set";
inline constexpr std::string_view kNoConfigWrittenMessage = "Unable to write MCP config";

// True when one of the agents' files already holds the entry (plain substring tests); false
// without HOME. Never fails.
bool is_native_mcp_configured();

// Every target in table order; the conditional ones only when their folder exists. Fails when the
// backend path does not exist (nothing is written), or when no file was written (with the last
// failure's message, else kNoConfigWrittenMessage).
base::Result<AgentConfigInstall> install_native_mcp_config_for_home(const std::string& home,
                                                                    std::string_view backend_path);

// The same for $HOME; fails with kHomeNotSetMessage without it.
base::Result<AgentConfigInstall> install_native_mcp_config(std::string_view backend_path);

// The model panel's actions: install for the resolved backend and report, or copy the entry as
// JSON. A file left untouched (not plain JSON or TOML) is named in a status line and the entry is
// put on the clipboard so that it can be added by hand.
void connect_mcp_server(TranscriptView& view, UiContext& ui);
void copy_mcp_config_json(TranscriptView& view, UiContext& ui);

}  // namespace studio
