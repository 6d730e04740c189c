/*
 * Finds which agent configuration files under a home folder should name the tool server, and has
 * each one updated. The outer entry point resolves HOME, the next checks that the backend program
 * exists, and the innermost builds the list of targets and calls the JSON or TOML merge for each.
 * Results are gathered per target, so one file that cannot be updated does not stop the others.
 * Detection is separate and only searches the same files for the entry's text.
 */
#include "engine/agents/agent_config_install.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "engine/agents/agent_config_merge.h"

namespace agents {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCursorFile = ".cursor/mcp.json";
constexpr std::string_view kClaudeDesktopFile =
    "Library/Application Support/Claude/claude_desktop_config.json";
constexpr std::string_view kAntigravityFile = ".gemini/antigravity/mcp_config.json";
constexpr std::string_view kGeminiFile = ".gemini/settings.json";
constexpr std::string_view kClaudeCodeFile = ".claude.json";
constexpr std::string_view kCodexFolder = ".codex";
constexpr std::string_view kCodexFile = ".codex/config.toml";
constexpr std::string_view kCursorKey = "cursor";
constexpr std::string_view kClaudeDesktopKey = "claude_desktop";
constexpr std::string_view kAntigravityKey = "antigravity";
constexpr std::string_view kGeminiKey = "gemini";
constexpr std::string_view kClaudeCodeKey = "claude_code";
constexpr std::string_view kCodexKey = "codex";

// "Exists" whatever kind of entry the path is, a dangling link included.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  // A lookup that fails for another reason, such as a folder that may not be searched, counts as
  // absent.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::string(home);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The quotes are part of the search, so a longer name that merely begins with the server's name
// does not match.
std::string quoted_server_name() {
  return fmt::format("\"{}\"", kMcpServerName);
}

}  // namespace

bool is_native_mcp_configured() {
  const auto home = home_folder();
  if (!home) return false;
  const fs::path root(*home);
  for (auto relative :
       {kCursorFile, kClaudeDesktopFile, kAntigravityFile, kGeminiFile, kClaudeCodeFile}) {
    auto text = base::read_file((root / relative).string());
    // A file that cannot be read is passed over like one without the entry. Name and argument must
    // both occur, but nothing checks that they belong together, as the text is not parsed.
    if (text && contains(*text, quoted_server_name()) && contains(*text, kMcpStdioArg)) {
      return true;
    }
  }
  auto toml = base::read_file((root / kCodexFile).string());
  // Both spellings of the header are accepted, the same two that the TOML update recognises; they
  // must be changed together.
  return toml &&
         (contains(*toml, "[mcp_servers.zelo-live]") ||
          contains(*toml, "[mcp_servers.\"zelo-live\"]")) &&
         contains(*toml, kMcpStdioArg);
}

AgentConfigInstall install_agent_config_targets(const std::string& home,
                                                std::string_view backend_path) {
  const fs::path root(home);
  // Every condition is looked at before the first file is written.
  std::vector<std::pair<std::string_view, std::string_view>> json_targets = {
      {kCursorKey, kCursorFile}, {kClaudeDesktopKey, kClaudeDesktopFile}};
  if (path_exists(root / ".gemini/antigravity")) {
    json_targets.emplace_back(kAntigravityKey, kAntigravityFile);
  }
  if (path_exists(root / ".gemini")) json_targets.emplace_back(kGeminiKey, kGeminiFile);
  // Either the file or the folder is enough; with only the folder present, the file is created.
  if (path_exists(root / ".claude.json") || path_exists(root / ".claude")) {
    json_targets.emplace_back(kClaudeCodeKey, kClaudeCodeFile);
  }
  AgentConfigInstall install;
  // Puts each result into `outcomes` and into exactly one of `written` and `failures`, so the
  // sizes of those two add up to that of `outcomes`.
  auto record = [&install](std::string_view key, const std::string& path,
                           const base::Result<void>& outcome) {
    if (outcome) {
      install.written.push_back(path);
      install.outcomes.push_back({std::string(key), path, std::nullopt});
    } else {
      install.failures.push_back({path, outcome.error().message});
      install.outcomes.push_back({std::string(key), path, outcome.error().message});
    }
  };
  for (auto [key, relative] : json_targets) {
    const std::string path = (root / relative).string();
    record(key, path, merge_mcp_entry_into_file(path, backend_path));
  }
  if (path_exists(root / kCodexFolder)) {
    const std::string path = (root / kCodexFile).string();
    record(kCodexKey, path, update_codex_toml_file(path, backend_path));
  }
  return install;
}

base::Result<AgentConfigInstall> install_native_mcp_config_for_home(const std::string& home,
                                                                    std::string_view backend_path) {
  // An entry naming a program that is not there would only make the agents fail later.
  std::error_code ec;
  // With the error code passed, a lookup that fails does not throw but counts as a missing
  // program.
  if (backend_path.empty() || !fs::exists(fs::path(backend_path), ec)) {
    return base::fail(std::string(kAgentConfigDomain), -1,
                      fmt::format("voice_engine not found at {}", backend_path));
  }
  AgentConfigInstall install = install_agent_config_targets(home, backend_path);
  // One written file makes the whole call a success. With four failures and one write the caller
  // still gets the install and must look at `failures` to learn of the rest.
  if (install.written.empty()) {
    return base::fail(std::string(kAgentConfigDomain), -1,
                      install.failures.empty() ? std::string(kNoConfigWrittenMessage)
                                               : install.failures.back().message);
  }
  return install;
}

base::Result<AgentConfigInstall> install_native_mcp_config(std::string_view backend_path) {
  const auto home = home_folder();
  // Tested before the backend path, so when both are wrong the message is the one about HOME.
  if (!home)
    return base::fail(std::string(kAgentConfigDomain), -1, std::string(kHomeNotSetMessage));
  return install_native_mcp_config_for_home(*home, backend_path);
}

}  // namespace agents
