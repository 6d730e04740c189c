/*
 * Checks how the zelo-live server entry is merged into an agent's settings, as JSON text and as
 * TOML text. Table rows send a starting text through the merge, and the result is compared with
 * exact text or read back. Reading back uses a strict parser, and jq or Python's tomllib in a
 * child process, so an escaping mistake cannot be hidden by a reader that shares it. Texts the
 * merge will not rewrite must give an error that mentions doing it by hand. A missing reader
 * program fails the tests instead of skipping them.
 */
#include "engine/agents/agent_config_merge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/strict_json.h"

namespace agents {
namespace {

// Applies to one reader process at a time, so a test that loops over several cases may wait this
// long more than once.
constexpr std::chrono::seconds kReaderLimit{20};

// Runs a reader program on `input` and returns its standard output; fails the test with the
// reason when the reader is missing or fails.
std::string run_reader(std::vector<std::string> argv, const std::string& input) {
  base::SpawnOptions options;
  // From here on the program name must be taken from options.argv, as the messages below do,
  // because argv has been moved from.
  options.argv = std::move(argv);
  options.pipe_stdin = true;
  options.pipe_stderr = true;
  auto child = base::ChildProcess::spawn(options);
  if (!child) {
    ADD_FAILURE() << "cannot start " << options.argv[0] << ": " << child.error().describe();
    return {};
  }
  // ASSERT macros need a function that returns void, so failures here are recorded with EXPECT or
  // ADD_FAILURE and the function returns by hand.
  EXPECT_TRUE(child->write_stdin(input).has_value());
  // The Python readers call sys.stdin.read(), which returns only at end of input; with the pipe
  // left open they would wait until the limit.
  child->close_stdin();
  auto output = child->read_all_and_wait(kReaderLimit);
  // Two failures meet here: no result at all, reported with an empty reason, and a reader that
  // exited with an error, reported with its error output. The empty string returned then also
  // fails the caller's comparison.
  if (!output || !output->status.success()) {
    ADD_FAILURE() << options.argv[0] << " failed: " << (output ? output->err : "");
    return {};
  }
  return output->out;
}

// The command of the entry table as Python's own TOML reader sees it.
std::string tomllib_command(const std::string& toml_text) {
  // A wrong args list trips the Python assert, which prints the entry and exits with an error, so
  // run_reader reports it. sys.stdout.write adds no newline, which keeps the result comparable
  // byte for byte.
  return run_reader({"/usr/bin/python3", "-c",
                     "import sys, tomllib\n"
                     "d = tomllib.loads(sys.stdin.read())\n"
                     "e = d['mcp_servers']['zelo-live']\n"
                     "assert e['args'] == ['--mcp-stdio'], e\n"
                     "sys.stdout.write(e['command'])\n"},
                    toml_text);
}

std::string jq_command(const std::string& json_text) {
  // The option -j prints the raw string without quotes or a final newline. The server name is
  // quoted in the filter because jq would read a bare hyphen as a minus sign.
  return run_reader({"jq", "-j", ".mcpServers[\"zelo-live\"].command"}, json_text);
}

TEST(AgentConfigJson, BuildsEntryWithCommandThenArgs) {
  const auto doc = build_native_mcp_config_json("/opt/voice_engine");
  auto text = pretty_json(doc);
  ASSERT_TRUE(text);
  // Comparing the whole text fixes the two-space indent and the order of command before args.
  // There is no final newline at this stage; the merged text in the next test does end with one.
  EXPECT_EQ(*text,
            "{\n  \"mcpServers\": {\n    \"zelo-live\": {\n      \"command\": "
            "\"/opt/voice_engine\",\n      \"args\": [\n        \"--mcp-stdio\"\n      ]\n    "
            "}\n  }\n}");
  // Bytes that are not UTF-8 do not break serialisation.
  auto odd = pretty_json(build_native_mcp_config_json("/opt/\xff/ve"));
  ASSERT_TRUE(odd);
  // EF BF BD is U+FFFD, the replacement character, which takes the place of the invalid byte.
  EXPECT_NE(odd->find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(AgentConfigJson, MergeKeepsOtherMembersInOrder) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> top_keys;
    std::vector<std::string> server_keys;
  };
  // U+3000 is white space in Unicode but not in JSON, so the second row passes only if blank text
  // is recognised before the JSON parser sees it.
  const std::vector<Case> cases = {
      {"empty", "", {"mcpServers"}, {"zelo-live"}},
      {"white space only", " \n\t\u3000", {"mcpServers"}, {"zelo-live"}},
      {"other servers kept first",
       R"({"z": 1, "mcpServers": {"b": {"command": "x"}, "a": {"command": "y"}}, "c": [1]})",
       {"z", "mcpServers", "c"},
       {"b", "a", "zelo-live"}},
      {"old entry replaced in place",
       R"({"mcpServers": {"b": {}, "zelo-live": {"command": "old", "env": {}, "args": []}, "a": {}}})",
       {"mcpServers"},
       {"b", "zelo-live", "a"}},
      {"no servers member", R"({"theme": "dark"})", {"theme", "mcpServers"}, {"zelo-live"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Quotes, a single backslash and a double backslash each need escaping in JSON; jq must give
    // back exactly this string.
    const std::string path = R"(/opt/a "b"\c\\d/voice_engine)";
    auto merged = merge_mcp_entry_into_text(c.before, path);
    ASSERT_TRUE(merged) << merged.error().message;
    ASSERT_FALSE(merged->empty());
    EXPECT_EQ(merged->back(), '\n');
    auto parsed = base::parse_strict_json(*merged);
    ASSERT_TRUE(parsed);
    std::vector<std::string> top, servers;
    // Keys are collected as a sequence, so their order is checked as well as their presence: a
    // replaced entry has to stay between b and a.
    for (const auto& [key, value] : parsed->value.items()) top.push_back(key);
    for (const auto& [key, value] : parsed->value["mcpServers"].items()) servers.push_back(key);
    EXPECT_EQ(top, c.top_keys);
    EXPECT_EQ(servers, c.server_keys);
    const auto& entry = parsed->value["mcpServers"]["zelo-live"];
    // The old entry in one row also had env. Exactly two members means the entry is replaced as a
    // whole, not merged member by member.
    ASSERT_EQ(entry.size(), 2u);
    EXPECT_EQ(entry.begin().key(), "command");
    EXPECT_EQ(entry["args"], nlohmann::ordered_json::array({"--mcp-stdio"}));
    EXPECT_EQ(jq_command(*merged), path);
  }
}

TEST(AgentConfigJson, RefusesWhatCannotBeKept) {
  // Parsing and writing these again would lose something or find no place for the entry: a comment
  // has no JSON form, one of two values under a repeated key would vanish, and an array cannot
  // hold mcpServers.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"syntax error", R"({"mcpServers": )"},
      {"comment", "// mine\n{\"mcpServers\": {}}"},
      {"top-level array", "[1, 2]"},
      {"top-level scalar", "42"},
      {"servers not an object", R"({"mcpServers": []})"},
      {"repeated key", R"({"a": 1, "a": 2})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto merged = merge_mcp_entry_into_text(text, "/opt/voice_engine");
    ASSERT_FALSE(merged);
    EXPECT_NE(merged.error().message.find("by hand"), std::string::npos);
  }
}

TEST(AgentConfigToml, UpdatesOnlyTheEntryTable) {
  const std::string entry =
      "[mcp_servers.zelo-live]\ncommand = \"/opt/ve\"\nargs = [\"--mcp-stdio\"]\n";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // Unlike the JSON merge, the old table is cut out wherever it stands and the new one goes last,
  // after one blank line. In the crlf row the line ends become plain newlines and the run of empty
  // lines shrinks to that single one.
  const std::vector<Case> cases = {
      {"empty file", "", entry},
      {"quoted old header between tables",
       "model = \"x\"\n\n[a]\nk = 1\n\n[mcp_servers.\"zelo-live\"]\ncommand = \"old\"\nargs = "
       "[]\n\n[b]\nj = 2\n",
       "model = \"x\"\n\n[a]\nk = 1\n\n[b]\nj = 2\n\n" + entry},
      {"comment inside old section dropped",
       "[mcp_servers.zelo-live]\n# note\ncommand = \"old\"\n[other]\nv = true\n",
       "[other]\nv = true\n\n" + entry},
      {"crlf lines and trailing newlines", "[a]\r\nk = 1\r\n\n\n\n", "[a]\nk = 1\n\n" + entry},
      {"header with a trailing comment",
       "[mcp_servers.zelo-live] # ours\ncommand = \"old\"\n[c] # theirs\nx = 1\n",
       "[c] # theirs\nx = 1\n\n" + entry},
      {"other servers kept", "[mcp_servers.other]\ncommand = \"o\"\n",
       "[mcp_servers.other]\ncommand = \"o\"\n\n" + entry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto updated = update_codex_toml_text(c.before, "/opt/ve");
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(*updated, c.after);
  }
}

TEST(AgentConfigToml, RefusesWhenOtherSettingsWouldChange) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not TOML", "[a\nk = "},
      {"not UTF-8", "k = \"\xff\"\n"},
      // Dotted keys of the entry inside the servers table are not a header the walk sees.
      {"entry given as dotted keys", "[mcp_servers]\nzelo-live.command = \"x\"\n"},
      // A sub-table of the entry would be kept by the walk and clash with the new table.
      {"sub-table of the entry", "[mcp_servers.zelo-live.env]\nA = \"1\"\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto updated = update_codex_toml_text(text, "/opt/ve");
    ASSERT_FALSE(updated);
    EXPECT_NE(updated.error().message.find("by hand"), std::string::npos);
  }
}

TEST(AgentConfigToml, OddPathsReadBackIdentical) {
  // The third path puts backslashes directly before quotes, which breaks if quotes are escaped
  // before backslashes. In the second, an unescaped \P would not be a valid TOML escape.
  const std::vector<std::string> paths = {R"(/opt/with "quotes"/voice_engine)",
                                          R"(C:\Program Files\ve\voice_engine)", R"(/a\"b\\"c)",
                                          "/opt/한국어 폴더/voice_engine", "/opt/tab\there"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto updated = update_codex_toml_text("[a]\nk = 1\n", path);
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(tomllib_command(*updated), path);
  }
}

// The TOML reader once hit undefined behaviour when it asked whether such a character is white
// space (the sanitizer build aborts on it); the update must keep the text and read it right.
TEST(AgentConfigToml, NonAsciiWhereWhiteSpaceMayStand) {
  // Some of these share leading bytes with real Unicode spaces: § is C2 A7 beside the no-break
  // space C2 A0, and 、 is E3 80 81 beside the ideographic space E3 80 80.
  const std::vector<std::string> characters = {"§", "é", "Ж", "ҙ", "ⱞ", "、", "ぁ", "ﬦ", "ﻼ"};
  for (const auto& character : characters) {
    SCOPED_TRACE(character);
    // A backslash at the end of a line in a multi-line string drops the white space that follows,
    // so the reader must classify the character right there. The value of s is then the character
    // and x, without the newline.
    const std::string before = "s = \"\"\"\\\n" + character + "x\"\"\"\n[a]\nk = 1\n";
    auto updated = update_codex_toml_text(before, "/opt/ve");
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_TRUE(updated->starts_with(before + "\n[mcp_servers.zelo-live]\n")) << *updated;
    EXPECT_EQ(run_reader({"/usr/bin/python3", "-c",
                          "import sys, tomllib\n"
                          "sys.stdout.write(tomllib.loads(sys.stdin.read())['s'])\n"},
                         *updated),
              character + "x");
    // The same character inside a table header is not TOML: refused, file text kept.
    EXPECT_FALSE(update_codex_toml_text("[a" + character + "]\n", "/opt/ve"));
  }
}

}  // namespace
}  // namespace agents
