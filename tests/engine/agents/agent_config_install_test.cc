/*
 * Runs the installer that registers the backend program in the configuration files of several
 * agents, inside a temporary home. Each test prepares folders or existing files, installs, then
 * compares the reported paths and failures with what is on disk. One target that cannot be written
 * does not stop the others; the call fails as a whole when the backend or HOME is missing or no
 * target succeeds. Detection is tested apart from installing, on files written by hand.
 */
#include "engine/agents/agent_config_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "tests/app/core/temp_home.h"

namespace agents {
namespace {

namespace fs = std::filesystem;
using studio::testing::ScopedEnv;
using studio::testing::TempHome;

// The temporary stream is destroyed at the end of its statement, so the text is flushed and closed
// before the caller goes on.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A home with a backend program in it.
struct Installer : ::testing::Test {
  // Must stay declared before backend, whose initialiser calls home.home(); members are
  // initialised in declaration order.
  TempHome home;
  fs::path backend = home.home() / "bin" / "voice_engine";
  void SetUp() override { write(backend, "#!/bin/sh\n"); }
  fs::path at(const char* relative) const { return home.home() / relative; }
};

TEST_F(Installer, WritesTheTargetsWhoseConditionsHold) {
  struct Case {
    const char* name;
    std::vector<const char*> folders;  // made before the install
    std::vector<const char*> written;
  };
  // The first two targets need no folder. The others follow their agent's folder: .gemini alone
  // brings only settings.json, while creating .gemini/antigravity also creates .gemini and so
  // brings both files. The paths are listed in the order the installer reports them, because the
  // vectors are compared whole.
  const std::vector<Case> cases = {
      {"empty home",
       {},
       {".cursor/mcp.json", "Library/Application Support/Claude/claude_desktop_config.json"}},
      {".gemini without antigravity",
       {".gemini"},
       {".cursor/mcp.json", "Library/Application Support/Claude/claude_desktop_config.json",
        ".gemini/settings.json"}},
      {"every agent",
       {".gemini/antigravity", ".claude", ".codex"},
       {".cursor/mcp.json", "Library/Application Support/Claude/claude_desktop_config.json",
        ".gemini/antigravity/mcp_config.json", ".gemini/settings.json", ".claude.json",
        ".codex/config.toml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(home.home())) {
      // The backend lives in bin and has to survive the reset, or the next install would be
      // refused.
      if (entry.path().filename() != "bin") fs::remove_all(entry.path());
    }
    for (auto folder : c.folders) fs::create_directories(at(folder));
    ASSERT_FALSE(is_native_mcp_configured());
    auto install = install_native_mcp_config(backend.string());
    ASSERT_TRUE(install) << install.error().message;
    std::vector<std::string> expected;
    for (auto relative : c.written) expected.push_back(at(relative).string());
    EXPECT_EQ(install->written, expected);
    EXPECT_TRUE(install->failures.empty());
    EXPECT_TRUE(is_native_mcp_configured());
  }
  // Reads what the last case left behind, so the case with .codex has to stay last.
  EXPECT_EQ(read(at(".codex/config.toml")), "[mcp_servers.zelo-live]\ncommand = \"" +
                                                backend.string() +
                                                "\"\nargs = [\"--mcp-stdio\"]\n");
}

TEST_F(Installer, MissingBackendOrHomeWritesNothing) {
  auto missing = install_native_mcp_config((home.home() / "nope").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("not found"), std::string::npos);
  EXPECT_FALSE(fs::exists(at(".cursor")));

  // The backend exists this time, so the missing HOME is the only reason left to refuse.
  ScopedEnv no_home("HOME", std::nullopt);
  auto without_home = install_native_mcp_config(backend.string());
  ASSERT_FALSE(without_home);
  EXPECT_EQ(without_home.error().message, kHomeNotSetMessage);
  EXPECT_FALSE(is_native_mcp_configured());
}

TEST_F(Installer, UnkeepableFileIsLeftUntouchedAndReported) {
  const std::string commented = "// mine\n{\"mcpServers\": {}}\n";
  write(at(".cursor/mcp.json"), commented);
  // Adding an entry would lose the comment, so the file is skipped. The call still succeeds
  // because the Claude desktop file is written: one failure, one written.
  auto install = install_native_mcp_config(backend.string());
  ASSERT_TRUE(install);
  EXPECT_EQ(read(at(".cursor/mcp.json")), commented);
  ASSERT_EQ(install->failures.size(), 1u);
  EXPECT_EQ(install->failures[0].path, at(".cursor/mcp.json").string());
  EXPECT_EQ(install->written.size(), 1u);

  // When every target fails the last failure is the error.
  write(at("Library/Application Support/Claude/claude_desktop_config.json"), "[]");
  // The commented file still fails, and now the second file holds an array where an object is
  // needed, so no target is left to succeed.
  auto failed = install_native_mcp_config(backend.string());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("claude_desktop_config.json"), std::string::npos);
}

TEST_F(Installer, OutcomesNameEachTargetHandledByItsKey) {
  for (auto folder : {".gemini/antigravity", ".claude", ".codex"}) {
    fs::create_directories(at(folder));
  }
  const std::string commented = "{\"mcpServers\": {}} // mine\n";
  write(at(".gemini/settings.json"), commented);
  AgentConfigInstall install = install_agent_config_targets(home.home().string(), backend.string());
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"cursor", ".cursor/mcp.json"},
      {"claude_desktop", "Library/Application Support/Claude/claude_desktop_config.json"},
      {"antigravity", ".gemini/antigravity/mcp_config.json"},
      {"gemini", ".gemini/settings.json"},
      {"claude_code", ".claude.json"},
      {"codex", ".codex/config.toml"},
  };
  ASSERT_EQ(install.outcomes.size(), expected.size());
  // Outcomes are matched by position, so the order of targets is part of the contract. Only gemini
  // carries an error, which leaves 6 - 1 = 5 written files.
  for (size_t i = 0; i < expected.size(); ++i) {
    const AgentConfigOutcome& outcome = install.outcomes[i];
    EXPECT_EQ(outcome.key, expected[i].first);
    EXPECT_EQ(outcome.path, at(expected[i].second).string());
    EXPECT_EQ(outcome.error.has_value(), outcome.key == "gemini") << outcome.key;
  }
  EXPECT_EQ(read(at(".gemini/settings.json")), commented);
  EXPECT_EQ(install.written.size(), expected.size() - 1);
}

TEST_F(Installer, SymlinkedPrivateFileStaysALinkWithItsMode) {
  const fs::path real = home.home() / "dotfiles" / "claude.json";
  write(real, "{\"token\": \"keep\"}\n");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  fs::create_symlink(real, at(".claude.json"));
  // The linked .claude.json is enough to select this target, with no .claude folder. The write
  // must reach the file behind the link: renaming a new file over the link's own path would
  // replace the link.
  auto install = install_native_mcp_config(backend.string());
  ASSERT_TRUE(install) << install.error().message;
  EXPECT_TRUE(fs::is_symlink(at(".claude.json")));
  struct stat info {};
  ASSERT_EQ(::stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string text = read(real);
  // The existing key must stay ahead of the added one. A lost token fails too, since npos is the
  // largest value.
  EXPECT_LT(text.find("\"token\""), text.find("\"mcpServers\""));
  EXPECT_NE(text.find("--mcp-stdio"), std::string::npos);
}

TEST_F(Installer, DetectionIsAPlainSubstringTest) {
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    bool configured;
  };
  // Both the name in double quotes and --mcp-stdio must occur in a file, but they need not belong
  // together: the second row counts although its argument sits in a comment.
  const std::vector<Case> cases = {
      {"name without quotes", ".cursor/mcp.json", "zelo-live --mcp-stdio", false},
      {"unrelated places", ".claude.json", "{\"x\": \"zelo-live\"}\n// --mcp-stdio", true},
      {"no stdio argument", ".gemini/settings.json", "\"zelo-live\"", false},
      {"toml quoted header", ".codex/config.toml",
       "[mcp_servers.\"zelo-live\"]\nargs = [\"--mcp-stdio\"]\n", true},
      {"toml other table", ".codex/config.toml", "[mcp_servers.x]\nargs = [\"--mcp-stdio\"]\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file, so the answer rests on one file. The backend goes too, as
    // detection does not need it.
    fs::remove_all(home.home());
    fs::create_directories(home.home());
    write(at(c.file), c.text);
    EXPECT_EQ(is_native_mcp_configured(), c.configured);
  }
}

}  // namespace
}  // namespace agents
