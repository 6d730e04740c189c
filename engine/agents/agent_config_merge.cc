/*
 * Adds or replaces one server entry in an agent's JSON or TOML configuration without disturbing
 * the other settings. The text functions turn the current text into the new text and touch no
 * file; the file functions wrap them, creating the parent folder, reading, transforming and
 * writing. An error in any step returns before the write. JSON is parsed, changed and printed
 * anew, while TOML is edited line by line to keep its comments and layout, then parsed before and
 * after to prove that nothing else changed.
 */
#include "engine/agents/agent_config_merge.h"

#include <filesystem>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/os_error.h"
#include "base/strict_json.h"
#include "base/unicode.h"
#include "engine/agents/toml_reader.h"

namespace agents {
namespace {

// Ends the messages for content that cannot be merged, where the user has to edit the file.
constexpr std::string_view kByHandHint = "; left untouched, add the entry by hand";
constexpr std::string_view kTomlServersTable = "mcp_servers";

base::Result<void> fail_msg(std::string message) {
  return base::fail(std::string(kAgentConfigDomain), -1, std::move(message));
}

std::string trim_ascii(std::string_view text) {
  const auto* spaces = " \t\r\n\f\v";
  const auto begin = text.find_first_not_of(spaces);
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(spaces);
  return std::string(text.substr(begin, end - begin + 1));
}

// A final line break adds no empty line, and a carriage return before the break is dropped:
// "a\r\n\r\nb\n" gives "a", "" and "b". Text joined again from these lines therefore has plain
// line feeds.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// The header part of a trimmed line, a trailing comment after the closing bracket removed; empty
// when the line is not a table header.
std::string header_of(const std::string& trimmed) {
  if (trimmed.empty() || trimmed.front() != '[') return {};
  // "[a]" is returned as it is. "[a] # note" goes on below, where the part after the last bracket
  // starts with '#', and gives "[a]". An array row such as "[1, 2]," leaves "," and is no header.
  if (trimmed.back() == ']') return trimmed;
  const auto close = trimmed.rfind(']');
  if (close == std::string::npos) return {};
  const std::string rest = trim_ascii(std::string_view(trimmed).substr(close + 1));
  if (rest.empty() || rest.front() != '#') return {};
  return trimmed.substr(0, close + 1);
}

bool is_entry_header(const std::string& header) {
  // Only these exact spellings match. With another one, such as spaces inside the brackets, the
  // old table stays in the text and the parse of the result refuses the second definition.
  return header == "[mcp_servers.zelo-live]" || header == "[mcp_servers.\"zelo-live\"]";
}

std::string escape_toml_basic(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      // The path stands between double quotes, so a bare quote would end the string early.
      out += "\\\"";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      // Control characters are not allowed raw in a basic string.
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// `what` names the text in the message, so a fault in the user's file can be told from one in the
// generated text.
base::Result<toml::table> parse_toml(std::string_view text, std::string_view what) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    return base::fail(std::string(kAgentConfigDomain), -1,
                      fmt::format("{} is not valid TOML: {}", what, parsed.error().description()));
  }
  return std::move(parsed).table();
}

// The document without this system's entry (and without a servers table left empty by that).
toml::table without_entry(toml::table doc) {
  if (auto* servers = doc[kTomlServersTable].as_table()) {
    servers->erase(kMcpServerName);
    // A file that had no servers table gains one with the entry. Dropping it once empty lets the
    // documents before and after compare equal.
    if (servers->empty()) doc.erase(kTomlServersTable);
  }
  return doc;
}

base::Result<void> ensure_parent(const std::string& file_path) {
  const std::string parent = std::filesystem::path(file_path).parent_path().string();
  // A bare file name has no parent, so there is no folder to make.
  if (parent.empty()) return base::ok();
  auto made = base::make_dirs(parent);
  if (!made) return fail_msg(fmt::format("Failed creating {}: {}", parent, made.error().message));
  return base::ok();
}

// The file's text; empty when it does not exist.
base::Result<std::string> read_existing(const std::string& file_path) {
  std::error_code ec;
  if (!std::filesystem::exists(file_path, ec)) return std::string();
  auto text = base::read_file(file_path);
  if (!text) {
    return base::fail(std::string(kAgentConfigDomain), -1,
                      fmt::format("Failed reading {}: {}", file_path, text.error().message));
  }
  return text;
}

base::Result<void> write_text(const std::string& file_path, const std::string& text) {
  auto written = base::write_file_atomic(file_path, text);
  if (!written) {
    return fail_msg(fmt::format("Failed writing {}: {}", file_path, written.error().message));
  }
  return base::ok();
}

}  // namespace

nlohmann::ordered_json build_native_mcp_config_json(std::string_view backend_path) {
  nlohmann::ordered_json entry = nlohmann::ordered_json::object();
  // dump() throws on text that is not UTF-8, and a path may hold any bytes, so it goes through
  // sanitize_utf8 first.
  entry["command"] = base::sanitize_utf8(backend_path);
  entry["args"] = nlohmann::ordered_json::array({std::string(kMcpStdioArg)});
  nlohmann::ordered_json servers = nlohmann::ordered_json::object();
  servers[std::string(kMcpServerName)] = std::move(entry);
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root[std::string(kMcpServersKey)] = std::move(servers);
  return root;
}

base::Result<std::string> pretty_json(const nlohmann::ordered_json& value) {
  // Turns the library's exception into a Result, so callers handle this like their other failures.
  try {
    return value.dump(2);
  } catch (const std::exception& error) {
    return base::fail(std::string(kAgentConfigDomain), -1,
                      fmt::format("JSON serialize error: {}", error.what()));
  }
}

base::Result<std::string> merge_mcp_entry_into_text(std::string_view current_text,
                                                    std::string_view backend_path) {
  const auto entry_doc = build_native_mcp_config_json(backend_path);
  // A reference into entry_doc, which must therefore stay a named local until the entry has been
  // copied below.
  const auto& entry = entry_doc[std::string(kMcpServersKey)][std::string(kMcpServerName)];
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  // A missing, empty or blank file starts from an empty object instead of failing in the parser.
  if (!base::trim_white_space(current_text).empty()) {
    auto parsed = base::parse_strict_json(current_text);
    if (!parsed) {
      return base::fail(std::string(kAgentConfigDomain), -1,
                        fmt::format("not plain JSON ({}){}", parsed.error().message, kByHandHint));
    }
    if (!parsed->value.is_object()) {
      return base::fail(std::string(kAgentConfigDomain), -1,
                        fmt::format("not a JSON object{}", kByHandHint));
    }
    // An object in memory holds one value per key, so writing it back would silently lose the
    // other one.
    if (!parsed->repeated_keys.empty()) {
      return base::fail(
          std::string(kAgentConfigDomain), -1,
          fmt::format("repeats the key {}{}", parsed->repeated_keys.front(), kByHandHint));
    }
    doc = std::move(parsed->value);
  }
  auto& servers = doc[std::string(kMcpServersKey)];
  // operator[] adds a missing key as null, so an absent key and an explicit null are both turned
  // into an empty object here.
  if (servers.is_null()) servers = nlohmann::ordered_json::object();
  if (!servers.is_object()) {
    return base::fail(std::string(kAgentConfigDomain), -1,
                      fmt::format("\"mcpServers\" is not an object{}", kByHandHint));
  }
  // operator[] on an ordered object keeps an existing key's place and appends a new one.
  servers[std::string(kMcpServerName)] = entry;
  // The whole document is printed again with two-space indentation: key order survives, the file's
  // own spacing does not.
  auto text = pretty_json(doc);
  if (!text) return text;
  return *text + "\n";
}

base::Result<void> merge_mcp_entry_into_file(const std::string& file_path,
                                             std::string_view backend_path) {
  if (auto made = ensure_parent(file_path); !made) return made;
  auto current = read_existing(file_path);
  if (!current) return std::unexpected(current.error());
  auto merged = merge_mcp_entry_into_text(*current, backend_path);
  if (!merged) {
    // The text function does not know which file it works on, so the path is put in front here.
    return fail_msg(fmt::format("{}: {}", file_path, merged.error().message));
  }
  return write_text(file_path, *merged);
}

base::Result<std::string> update_codex_toml_text(std::string_view current_text,
                                                 std::string_view backend_path) {
  if (!base::is_valid_utf8(current_text)) {
    return base::fail(std::string(kAgentConfigDomain), -1,
                      fmt::format("not UTF-8 text{}", kByHandHint));
  }
  // Parsed before any editing: it refuses a file that is already broken and is the baseline for
  // the comparison at the end.
  auto before = parse_toml(current_text, "the current file");
  if (!before) {
    return base::fail(std::string(kAgentConfigDomain), -1,
                      before.error().message + std::string(kByHandHint));
  }
  std::vector<std::string> kept;
  bool in_entry = false;
  for (const auto& line : split_lines(current_text)) {
    const std::string header = header_of(trim_ascii(line));
    if (!header.empty()) {
      // Each header decides anew whether lines are dropped, so the entry runs up to the next
      // header. From "m = 1", the entry's header, its "command" line, "[other]" and "a = 2", the
      // lines kept are "m = 1", "[other]" and "a = 2".
      in_entry = is_entry_header(header);
      if (in_entry) continue;
    } else if (in_entry) {
      continue;
    }
    kept.push_back(line);
  }
  std::string text;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) text += '\n';
    text += kept[i];
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Trailing line breaks were removed first, so exactly one blank line precedes the entry, and
  // updating a file again with the same path does not add more. An empty file starts directly with
  // the header.
  if (!text.empty()) text += "\n\n";
  const std::string path = base::sanitize_utf8(backend_path);
  // The server name and argument are spelled out here, while the check below uses the constants;
  // changing only one side makes every update fail.
  text += "[mcp_servers.zelo-live]\n";
  text += fmt::format("command = \"{}\"\n", escape_toml_basic(path));
  text += "args = [\"--mcp-stdio\"]\n";

  auto after = parse_toml(text, "the updated file");
  if (!after) {
    return base::fail(std::string(kAgentConfigDomain), -1,
                      after.error().message + std::string(kByHandHint));
  }
  const auto* entry = (*after)[kTomlServersTable][kMcpServerName].as_table();
  const auto* args = entry ? (*entry)["args"].as_array() : nullptr;
  // Exactly two keys are allowed. If the file also has a table "[mcp_servers.zelo-live.env]", the
  // line filter keeps it, the entry then has three keys and the update is refused.
  const bool entry_ok =
      entry && entry->size() == 2 && (*entry)["command"].value<std::string>() == path && args &&
      args->size() == 1 && (*args)[0].value<std::string>() == std::string(kMcpStdioArg);
  // The line filter does not understand multi-line strings or arrays and may take a row inside one
  // for a header. Comparing the parsed documents without the entry catches a setting lost or
  // altered that way.
  if (!entry_ok || without_entry(*before) != without_entry(*after)) {
    return base::fail(std::string(kAgentConfigDomain), -1,
                      fmt::format("the entry cannot be replaced without changing other "
                                  "settings{}",
                                  kByHandHint));
  }
  return text;
}

base::Result<void> update_codex_toml_file(const std::string& file_path,
                                          std::string_view backend_path) {
  if (auto made = ensure_parent(file_path); !made) return made;
  auto current = read_existing(file_path);
  if (!current) return std::unexpected(current.error());
  auto updated = update_codex_toml_text(*current, backend_path);
  // Returning here leaves the file as it was, which is what the hint in the message promises.
  if (!updated) return fail_msg(fmt::format("{}: {}", file_path, updated.error().message));
  return write_text(file_path, *updated);
}

}  // namespace agents
