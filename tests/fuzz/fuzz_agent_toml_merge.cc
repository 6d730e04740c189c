// The update of this system's entry table in the Codex TOML configuration, fed any current text
// and backend path. Text that is not UTF-8 or not TOML is refused; TOML that holds no
// "mcp_servers" and never names the entry is always accepted. What it writes parses; the entry
// table holds exactly the command and the one argument; the rest of the document parses to the
// same values; every line outside the old entry table stays byte for byte, in order, and the new
// table follows after one blank line. A refusal is an error value and the file stays as it was.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "engine/agents/agent_config_merge.h"
#include "engine/agents/toml_reader.h"
#include "tests/fuzz/agent_merge_checks.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kServersTable = "mcp_servers";
constexpr std::string_view kEntryHeaders[] = {"[mcp_servers.zelo-live]",
                                              "[mcp_servers.\"zelo-live\"]"};
constexpr std::string_view kEntryTail = "args = [\"--mcp-stdio\"]\n";
constexpr std::string_view kCommandStart = "command = \"";
constexpr std::string_view kBlankLine = "\n\n";
constexpr std::string_view kByHand = "by hand";

std::optional<toml::table> parse(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).table();
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

// A table header: "[...]" alone, or followed by a comment after its last "]".
std::optional<std::string_view> header_of(std::string_view line) {
  const std::string_view trimmed = trim_blanks(line);
  if (trimmed.empty() || trimmed.front() != '[') return std::nullopt;
  const size_t close = trimmed.rfind(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view after = trim_blanks(trimmed.substr(close + 1));
  if (!after.empty() && after.front() != '#') return std::nullopt;
  return after.empty() ? trimmed : trimmed.substr(0, close + 1);
}

bool is_entry_header(std::string_view header) {
  for (std::string_view entry : kEntryHeaders) {
    if (header == entry) return true;
  }
  return false;
}

// The lines outside the old entry table (a "\r" before "\n" is not part of a line), joined by
// "\n", without the newlines at the end.
std::string text_outside_entry(std::string_view text) {
  std::string kept;
  bool inside_entry = false;
  bool first = true;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto header = header_of(line)) inside_entry = is_entry_header(*header);
    if (inside_entry) continue;
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  while (!kept.empty() && kept.back() == '\n') kept.pop_back();
  return kept;
}

toml::table without_entry(toml::table doc) {
  if (auto* servers = doc[kServersTable].as_table()) {
    servers->erase(agents::kMcpServerName);
    if (servers->empty()) doc.erase(kServersTable);
  }
  return doc;
}

bool must_accept(const std::string& text, const toml::table& before) {
  return !before.contains(kServersTable) && text.find(agents::kMcpServerName) == std::string::npos;
}

void check_entry_table(const toml::table& after, const fuzz::MergeInput& input,
                       const std::string& report) {
  const toml::table* entry = after[kServersTable][agents::kMcpServerName].as_table();
  FUZZ_CHECK(entry != nullptr && entry->size() == 2, report);
  const auto command = (*entry)["command"].value<std::string>();
  FUZZ_CHECK(command.has_value(), report);
  fuzz::check_entry_command(*command, input);
  const toml::array* args = (*entry)["args"].as_array();
  FUZZ_CHECK(args != nullptr && args->size() == 1, report);
  FUZZ_CHECK((*args)[0].value<std::string>() == std::string(agents::kMcpStdioArg), report);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::MergeInput input = fuzz::decode_merge_input(data, size);
  const std::string detail = input.describe();
  const auto updated = agents::update_codex_toml_text(input.current_text, input.backend_path);
  fuzz::check_file_merge(input, updated, agents::update_codex_toml_file, "config.toml");
  const std::optional<toml::table> before =
      base::is_valid_utf8(input.current_text) ? parse(input.current_text) : std::nullopt;
  if (!updated) {
    FUZZ_CHECK(updated.error().message.find(kByHand) != std::string::npos, detail);
    FUZZ_CHECK(!before || !must_accept(input.current_text, *before),
               detail + "\nrefused: " + updated.error().message);
    return 0;
  }
  FUZZ_CHECK(before.has_value(), detail + "\naccepted");

  const std::string report = detail + "\nwritten: " + *updated;
  const std::optional<toml::table> after = parse(*updated);
  FUZZ_CHECK(after.has_value(), report);
  check_entry_table(*after, input, report);
  FUZZ_CHECK(without_entry(*before) == without_entry(*after), report);

  // The kept text, then the entry as the last three lines.
  std::string kept = text_outside_entry(input.current_text);
  if (!kept.empty()) kept += kBlankLine;
  const std::string header(kEntryHeaders[0]);
  FUZZ_CHECK(updated->starts_with(kept + header + "\n" + std::string(kCommandStart)), report);
  FUZZ_CHECK(updated->ends_with("\"\n" + std::string(kEntryTail)), report);
  const size_t command_line = kept.size() + header.size() + 1;
  FUZZ_CHECK(updated->find('\n', command_line) == updated->size() - kEntryTail.size() - 1, report);
  return 0;
}
