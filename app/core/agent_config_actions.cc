/*
 * Resolves the backend binary, hands its path to the agents library and turns the outcome into
 * status lines and clipboard text. Connecting tells total failure, which pushes one line and
 * leaves the view's connected flag alone, from success, which sets the flag and reports how many
 * files were written even if some failed. Both actions build the JSON from the same resolved
 * backend path, so what is pasted by hand matches what connecting installs.
 */
#include "app/core/agent_config_actions.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/core/executable_locators.h"
#include "app/core/transcript_view.h"
#include "engine/agents/agent_config_install.h"
#include "engine/agents/agent_config_merge.h"

namespace studio {
namespace {

constexpr std::string_view kSaveFailedPrefix = "MCP 설정 저장 실패: ";

std::string status_connected(UiLang lang, size_t count) {
  switch (lang) {
    case UiLang::En:
      return fmt::format("Connected Native Zevi-Zuzoda Zelo Viza MCP ({} config(s) updated)",
                         count);
    case UiLang::Ja:
      return fmt::format("ネイティブ Zevi-Zuzoda MCP 連携完了 ({}件自動登録済)", count);
    default:
      return fmt::format("Zevi-Zuzoda 네이티브 MCP 연동 완료 ({}개 설정 자동 등록됨)", count);
  }
}

std::string_view status_copied(UiLang lang) {
  switch (lang) {
    case UiLang::En:
      return "Copied Native Zevi-Zuzoda MCP configuration JSON to clipboard.";
    case UiLang::Ja:
      return "ネイティブ Zevi-Zuzoda MCP 設定 JSON をクリップボードにコピーしました。";
    default:
      return "네이티브 Zevi-Zuzoda MCP 설정 JSON이 클립보드에 복사되었습니다.";
  }
}

}  // namespace

void connect_mcp_server(TranscriptView& view, UiContext& ui) {
  const std::string backend = resolve_native_backend_bin();
  auto install = agents::install_native_mcp_config(backend);
  if (!install) {
    view.push_status(fmt::format("{}{}", kSaveFailedPrefix, install.error().message));
  } else {
    view.mcp_connected = true;
    view.push_status(status_connected(view.ui_lang, install->written.size()));
    // Files left untouched would otherwise go unnoticed behind the success line.
    if (!install->failures.empty()) {
      for (const auto& failure : install->failures) {
        view.push_status(fmt::format("{}{}", kSaveFailedPrefix, failure.message));
      }
      // The clipboard is replaced only when at least one file failed, so a connect that wrote
      // everything keeps what the user had copied.
      if (auto text = agents::pretty_json(agents::build_native_mcp_config_json(backend))) {
        ui.set_clipboard_text(*text);
      }
    }
  }
  ui.request_redraw();
}

void copy_mcp_config_json(TranscriptView& view, UiContext& ui) {
  auto text =
      agents::pretty_json(agents::build_native_mcp_config_json(resolve_native_backend_bin()));
  // Without JSON text the action stops here, leaving clipboard, status lines and screen as they
  // were.
  if (!text) return;
  ui.set_clipboard_text(*text);
  view.push_status(std::string(status_copied(view.ui_lang)));
  ui.request_redraw();
}

}  // namespace studio
