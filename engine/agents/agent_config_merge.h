// Writes this system's tool-server entry into an AI agent's configuration: the member of
// "mcpServers" in a JSON file, or the table of the Codex TOML file. Depends on base only, so the
// backend's own installer can share it. Every other member, table and line of a file is kept;
// a file whose existing content cannot be kept exactly is left untouched and the call fails.
// Thread-safe: no shared state (two writers of one file race; the last rename wins).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace agents {

inline constexpr std::string_view kMcpServerName = "zelo-live";
inline constexpr std::string_view kMcpStdioArg = "--mcp-stdio";
inline constexpr std::string_view kMcpServersKey = "mcpServers";
inline constexpr std::string_view kAgentConfigDomain = "AgentConfig";

// {"mcpServers": {"zelo-live": {"command": <path>, "args": ["--mcp-stdio"]}}}; bytes of the path
// that are not UTF-8 become U+FFFD.
nlohmann::ordered_json build_native_mcp_config_json(std::string_view backend_path);

// Pretty form: two-space indentation, ": " after keys. Fails with "JSON serialize error: ...".
base::Result<std::string> pretty_json(const nlohmann::ordered_json& value);

// The new text of a JSON configuration file given its current text (empty or white space only
// means a new document). Fails, asking for the entry to be added by hand, when the text is not a
// plain JSON object (syntax error, comments, repeated keys, another top-level value) or its
// "mcpServers" is not an object. An old entry is replaced in place; a new one goes last.
base::Result<std::string> merge_mcp_entry_into_text(std::string_view current_text,
                                                    std::string_view backend_path);

// Creates the parent folders, merges and replaces the file atomically (its mode kept, a symlink
// written through). Fails with "Failed creating {}: {}", "Failed writing {}: {}" or the merge's
// message; on failure the file is unchanged.
base::Result<void> merge_mcp_entry_into_file(const std::string& file_path,
                                             std::string_view backend_path);

// The new text of the Codex config.toml: the old entry table removed (its header quoted or not,
// with or without a trailing comment), every other line kept as it stands, the new table appended
// after one blank line. Both the old and the new text are parsed; the call fails when the old text
// is not TOML, when the new text does not parse, or when anything outside the entry differs.
base::Result<std::string> update_codex_toml_text(std::string_view current_text,
                                                 std::string_view backend_path);

// Creates the folder, updates and replaces the file atomically; failures as for the JSON files.
base::Result<void> update_codex_toml_file(const std::string& file_path,
                                          std::string_view backend_path);

}  // namespace agents
