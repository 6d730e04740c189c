// Installs this system's tool-server entry into every AI agent configuration file known under a
// home folder, and detects an existing entry.
// Not thread-safe with respect to the files (the agents may write them too); no shared state
// otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agents {

// One target file that was not written, with why.
struct AgentConfigFailure {
  std::string path;
  std::string message;
};

// One target handled: its key ("cursor", "claude_desktop", "antigravity", "gemini",
// "claude_code" or "codex"), its file, and why it was not written (none when it was).
struct AgentConfigOutcome {
  std::string key;
  std::string path;
  std::optional<std::string> error;
};

struct AgentConfigInstall {
  std::vector<std::string> written;          // in table order
  std::vector<AgentConfigFailure> failures;  // in table order
  std::vector<AgentConfigOutcome> outcomes;  // every target handled, in table order
};

inline constexpr std::string_view kHomeNotSetMessage = "HOME environment variable is not set";
inline constexpr std::string_view kNoConfigWrittenMessage = "Unable to write MCP config";

// True when one of the agents' files already holds the entry (plain substring tests); false
// without HOME. Never fails.
bool is_native_mcp_configured();

// Writes the entry naming `backend_path` into every target in table order, the conditional ones
// only when their folder exists (all looked at before the first write). Never fails: each
// target's failure is confined to it and recorded.
AgentConfigInstall install_agent_config_targets(const std::string& home,
                                                std::string_view backend_path);

// The same for the window's action, which wants one outcome: fails when the backend path does
// not exist (nothing is written), or when no file was written (with the last failure's message,
// else kNoConfigWrittenMessage).
base::Result<AgentConfigInstall> install_native_mcp_config_for_home(const std::string& home,
                                                                    std::string_view backend_path);

// The same for $HOME; fails with kHomeNotSetMessage without it.
base::Result<AgentConfigInstall> install_native_mcp_config(std::string_view backend_path);

}  // namespace agents
