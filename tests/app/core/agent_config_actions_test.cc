/*
 * Runs the view's two MCP actions, connecting and copying the configuration, against a temporary
 * home whose backend is named by an environment variable. Each action reports through the last
 * status line, and the copied JSON also lands in the fake context's clipboard. The view's language
 * is changed between calls to show which messages follow it.
 */
#include "app/core/agent_config_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/core/transcript_view.h"
#include "tests/app/core/temp_home.h"
#include "tests/app/core/view_fixtures.h"
#include "tests/support/fake_ui_context.h"

namespace studio {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempHome;

// A home with a backend program in it.
struct AgentActions : ::testing::Test {
  TempHome home;
  // Initialised from home, so it must stay declared after it.
  fs::path backend = home.home() / "bin" / "voice_engine";
  void SetUp() override {
    fs::create_directories(backend.parent_path());
    std::ofstream(backend) << "#!/bin/sh\n";
  }
};

TEST_F(AgentActions, ConnectAndCopyReportInTheViewLanguage) {
  ScopedEnv override_backend("RECORDER_NATIVE_BACKEND", backend.string());
  auto view = testing::make_view();
  testing::FakeUiContext ui;
  view->ui_lang = UiLang::En;
  view->connect_mcp_server(ui);
  EXPECT_TRUE(view->mcp_connected);
  ASSERT_FALSE(view->status_log.empty());
  EXPECT_EQ(view->status_log.back().str(),
            "Connected Native Zevi-Zuzoda Zelo Viza MCP (2 config(s) updated)");
  EXPECT_EQ(ui.redraws(), 1);

  view->ui_lang = UiLang::Ko;
  view->copy_mcp_config_json(ui);
  ASSERT_EQ(ui.clipboard_history().size(), 1u);
  EXPECT_EQ(ui.clipboard_history().back().back(), '}');
  EXPECT_NE(ui.clipboard_history().back().find(backend.string()), std::string::npos);
  EXPECT_EQ(view->status_log.back().str(),
            "네이티브 Zevi-Zuzoda MCP 설정 JSON이 클립보드에 복사되었습니다.");

  // A failure keeps the flag and is worded in Korean whatever the language.
  auto fresh = testing::make_view();
  fresh->ui_lang = UiLang::Ja;
  // Names a file that was never created, which makes the connection fail.
  ScopedEnv gone("RECORDER_NATIVE_BACKEND", (home.home() / "gone").string());
  fresh->connect_mcp_server(ui);
  EXPECT_FALSE(fresh->mcp_connected);
  // Tests the prefix alone, since the text after it depends on the error.
  EXPECT_EQ(fresh->status_log.back().str().rfind("MCP 설정 저장 실패: ", 0), 0u);
}

}  // namespace
}  // namespace studio
