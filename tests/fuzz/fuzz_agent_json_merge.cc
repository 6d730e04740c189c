// The merge of this system's tool-server entry into an agent's JSON configuration, fed any
// current text and backend path. It accepts exactly a blank text or a strict JSON object without
// repeated keys whose "mcpServers" is absent, null or an object. What it writes parses; every
// member it does not own keeps its value and its place; the entry holds exactly "command" and
// "args" and sits where the old one sat, else last. A refusal is an error value naming the
// by-hand way, and the file stays as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strict_json.h"
#include "base/unicode.h"
#include "engine/agents/agent_config_merge.h"
#include "tests/fuzz/agent_merge_checks.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kPrettyIndent = 2;
constexpr std::string_view kByHand = "by hand";

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The document the merge must start from, or nothing when it must refuse the text.
std::optional<Json> acceptable_document(std::string_view text) {
  if (base::trim_white_space(text).empty()) return Json::object();
  auto parsed = base::parse_strict_json(text);
  if (!parsed || !parsed->value.is_object() || !parsed->repeated_keys.empty()) {
    return std::nullopt;
  }
  const auto servers = parsed->value.find(agents::kMcpServersKey);
  if (servers != parsed->value.end() && !servers->is_null() && !servers->is_object()) {
    return std::nullopt;
  }
  return std::move(parsed->value);
}

// Members of `after` against `before`: the same keys in the same order with equal values, but
// for `own`, which keeps its place or comes last when `before` lacked it.
void check_members_kept(const Json& before, const Json& after, const std::string& own,
                        const std::string& detail) {
  std::vector<std::string> keys = keys_of(before);
  if (!before.contains(own)) keys.push_back(own);
  FUZZ_CHECK(keys_of(after) == keys, detail);
  for (const std::string& key : keys) {
    if (key != own) FUZZ_CHECK(after[key] == before[key], detail + "\nmember " + key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::MergeInput input = fuzz::decode_merge_input(data, size);
  const std::string detail = input.describe();
  const auto merged = agents::merge_mcp_entry_into_text(input.current_text, input.backend_path);
  const std::optional<Json> before = acceptable_document(input.current_text);
  FUZZ_CHECK(merged.has_value() == before.has_value(),
             detail + (merged ? "\naccepted" : "\nrefused: " + merged.error().message));
  fuzz::check_file_merge(input, merged, agents::merge_mcp_entry_into_file, "mcp.json");
  if (!merged) {
    FUZZ_CHECK(merged.error().message.find(kByHand) != std::string::npos, detail);
    return 0;
  }

  const std::string report = detail + "\nwritten: " + *merged;
  const Json after = Json::parse(*merged, nullptr, /*allow_exceptions=*/false,
                                 /*ignore_comments=*/false);
  FUZZ_CHECK(!after.is_discarded() && after.is_object(), report);
  FUZZ_CHECK(*merged == after.dump(kPrettyIndent) + "\n", report);

  const std::string servers_key(agents::kMcpServersKey);
  const std::string entry_key(agents::kMcpServerName);
  check_members_kept(*before, after, servers_key, report);
  const Json& servers = after[servers_key];
  FUZZ_CHECK(servers.is_object(), report);
  const Json old_servers = before->contains(servers_key) && (*before)[servers_key].is_object()
                               ? (*before)[servers_key]
                               : Json::object();
  check_members_kept(old_servers, servers, entry_key, report);

  const Json& entry = servers[entry_key];
  FUZZ_CHECK(entry.is_object() && keys_of(entry) == std::vector<std::string>({"command", "args"}),
             report);
  FUZZ_CHECK(entry["command"].is_string(), report);
  fuzz::check_entry_command(entry["command"].get<std::string>(), input);
  FUZZ_CHECK(entry["args"] == Json::array({std::string(agents::kMcpStdioArg)}), report);
  return 0;
}
