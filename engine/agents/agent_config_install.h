// Installs this system's tool-server entry into every AI agent configuration file known under a
// home folder, and detects an existing entry.
// Not thread-safe with respect to the files (the agents may write them too); no shared state
// otherwise.
#pragma once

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

}  // namespace agents
