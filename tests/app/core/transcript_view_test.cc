/*
 * Checks TranscriptView from the outside: each test builds a view from a ViewStart, changes fields
 * or calls one operation, then compares the result with exact expected values. Time, redraws and
 * the clipboard come from a fake UI context, and usage events land in a vector that the test owns.
 * Tests that read or write settings create a TempHome first, because the settings file is found
 * through the home directory. The cases cover starting values, the set_config command for the
 * backend, changing the UI language, copying text and the context attached to usage events.
 */
#include "app/core/transcript_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/settings.h"
#include "tests/app/core/temp_home.h"
#include "tests/support/fake_ui_context.h"

namespace studio {
namespace {

using namespace std::chrono_literals;
using testing::FakeUiContext;
using testing::TempHome;

// Fixed so that the settings reader gets the same memory figure on whichever machine runs the
// tests.
constexpr uint64_t kMemoryGib = 16;

// Fills only the time and the settings; the other ViewStart fields keep their defaults unless the
// test sets them afterwards. Settings arrive by value, so a caller can still compare against its
// own copy once the view exists.
ViewStart start_at(Instant now, ViewSettings settings = {}) {
  ViewStart start;
  start.now = now;
  start.settings = std::move(settings);
  return start;
}

// The view owns the sink through a unique_ptr, while the events go into a vector that stays with
// the test and remains readable. The pointer is not owned, so the vector must outlive the sink;
// tests declare it before the view, which is therefore destroyed first.
class RecordingSink final : public UsageEventSink {
 public:
  explicit RecordingSink(std::vector<UsageEvent>* events) : events_(events) {}
  void send(UsageEvent event) override { events_->push_back(std::move(event)); }

 private:
  std::vector<UsageEvent>* events_;
};

std::string file_contents(const std::filesystem::path& path) {
  // Binary mode keeps line endings as written, so a comparison with "\n" holds on every platform.
  // A file that cannot be opened yields an empty string, just like an empty file, so absence has
  // to be tested with exists().
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(TranscriptView, InitialValues) {
  FakeUiContext ui;
  // Moves the clock off its starting value, so a view that ignored the given time would fail the
  // time checks below.
  ui.advance(1h);
  const Instant now = ui.now();
  ViewSettings settings;
  settings.model = "korv-omega";
  ViewStart start = start_at(now, settings);
  start.mcp_connected = true;
  start.machine = MachineInfo{"cpu", 32};
  const TranscriptView view(std::move(start));

  EXPECT_EQ(view.model, "korv-omega");
  EXPECT_FALSE(view.backend_child.has_value());
  EXPECT_EQ(view.backend_generation, 0u);
  EXPECT_FALSE(view.paused);
  EXPECT_EQ(view.saved_transcript_path, std::nullopt);
  EXPECT_TRUE(view.target_pids.empty());
  EXPECT_TRUE(view.backend_models.empty());
  EXPECT_EQ(view.replay_highlight, std::nullopt);
  EXPECT_FALSE(view.file_job_running);
  // ASSERT stops the test here if the log is empty, since front() on an empty container is
  // undefined.
  ASSERT_EQ(view.status_log.size(), 1u);
  EXPECT_EQ(view.status_log.front(), "실시간 음성 인식 준비 중…");

  EXPECT_EQ(view.level, 0.0f);
  // The history starts full, with twelve equal entries of 0.08, although the current level is 0.
  // Exact float comparison works because the values are stored, not calculated.
  EXPECT_EQ(view.level_history, std::deque<float>(12, 0.08f));
  EXPECT_EQ(view.backend_mem_mb, 1105.5f);
  // Starts in the past: an elapsed time measured at the moment of creation already reads 10
  // seconds.
  EXPECT_EQ(view.last_voice_at, now - 10s);

  EXPECT_TRUE(view.items.empty());
  EXPECT_EQ(view.next_item_id, 0u);
  // Iterates over pointers because an initializer list cannot hold references, and listing the
  // members by value would copy them.
  for (const SharedText* text :
       {&view.partial_system, &view.partial_mic, &view.partial_other, &view.partial_tr_system,
        &view.partial_tr_mic, &view.partial_tr_other, &view.peer_committed_text,
        &view.peer_volatile_text, &view.peer_committed_translation,
        &view.peer_volatile_translation}) {
    EXPECT_TRUE(text->empty());
  }
  EXPECT_EQ(view.partial_speaker, std::nullopt);
  EXPECT_EQ(view.partial_prosody, std::nullopt);
  EXPECT_TRUE(view.partial_marginalia.empty());
  EXPECT_EQ(view.copied_item, std::nullopt);
  EXPECT_EQ(view.selection_anchor, std::nullopt);
  EXPECT_EQ(view.selection_end, std::nullopt);
  EXPECT_FALSE(view.drag_selecting);
  EXPECT_EQ(view.drag_pointer_y, std::nullopt);
  EXPECT_EQ(view.drag_generation, 0u);

  EXPECT_EQ(view.nav_tab, 0);
  EXPECT_EQ(view.settings_tab, SettingsTab::General);
  // The flags are joined in one expectation, so a failure says that at least one is set but not
  // which.
  EXPECT_FALSE(view.glass_applied || view.pip_mode || view.pip_locked || view.notch_docked ||
               view.app_picker_open);
  EXPECT_EQ(view.started_at, now);

  ASSERT_NE(view.translator_queue, nullptr);
  EXPECT_FALSE(view.translator_queue->stopped());
  EXPECT_EQ(view.translation_cache->size(), 0u);
  EXPECT_FALSE(view.translator_child->child.has_value());
  // This counter starts at 1, unlike the generation counters in this test, which start at 0.
  EXPECT_EQ(view.translate_epoch, 1u);
  EXPECT_EQ(view.last_partial_translation_at, now - 5s);
  EXPECT_FALSE(view.zadav_read_enabled);
  EXPECT_EQ(view.pron_hover, std::nullopt);
  EXPECT_TRUE(view.whisper_draft.empty());
  EXPECT_FALSE(view.whisper_input_active);
  EXPECT_TRUE(view.whisper_formal);
  EXPECT_FALSE(view.whisper_pending);
  EXPECT_EQ(view.whisper_reply, std::nullopt);
  EXPECT_EQ(view.whisper_reply_ms, std::nullopt);

  EXPECT_TRUE(view.history_entries.empty());
  EXPECT_EQ(view.history_detail, std::nullopt);
  EXPECT_EQ(view.history_copied, std::nullopt);
  EXPECT_EQ(view.history_list.item_count, 0u);
  EXPECT_EQ(view.history_list.alignment, ListAlignment::Top);
  EXPECT_EQ(view.history_list.overdraw_points, 280.0f);
  EXPECT_EQ(view.glass_stage, nullptr);
  EXPECT_EQ(view.glass_stage_theme, 0);
  EXPECT_FALSE(view.glass_stage_badge);
  EXPECT_EQ(view.continuity, nullptr);
  EXPECT_EQ(view.continuity_peer_name, std::nullopt);
  EXPECT_EQ(view.continuity_peers, 0u);
  EXPECT_EQ(view.continuity_audio_frames, 0u);

  EXPECT_EQ(view.machine.memory_gib, 32u);
  EXPECT_EQ(view.update_state.phase, UpdateState::Phase::Idle);
  EXPECT_EQ(view.update_check_generation, 0u);
  EXPECT_FALSE(view.download_child.has_value());
  EXPECT_EQ(view.downloading_model, std::nullopt);
  EXPECT_EQ(view.download_generation, 0u);
  EXPECT_TRUE(view.audio_apps.empty());
  EXPECT_FALSE(view.audio_apps_loading);
  EXPECT_TRUE(view.mcp_connected);
}

// Source, translation target, UI language and local_only are given values other than their
// defaults, so a view that ignored the settings would fail.
TEST(TranscriptView, SettingsComeFromTheStart) {
  ViewSettings settings;
  settings.source = SourceMode::Mic;
  settings.asr_langs = AsrLangs{false, false, true};
  settings.translate_lang = TranslateLang::Vi;
  settings.ui_lang = UiLang::Ja;
  settings.local_only = false;
  settings.auto_save_history = false;
  settings.follow_tail = false;
  settings.private_hud = true;
  settings.glass_preset = GlassPreset::ClearGlass;
  settings.model = "apple-ane";
  const TranscriptView view(start_at(Instant{}, settings));
  EXPECT_EQ(view.source, SourceMode::Mic);
  EXPECT_EQ(view.asr_langs, settings.asr_langs);
  EXPECT_EQ(view.translate_lang, TranslateLang::Vi);
  EXPECT_EQ(view.ui_lang, UiLang::Ja);
  EXPECT_FALSE(view.local_only);
  EXPECT_FALSE(view.auto_save_history);
  EXPECT_FALSE(view.follow_tail);
  EXPECT_TRUE(view.private_hud);
  EXPECT_EQ(view.glass_preset, GlassPreset::ClearGlass);
  EXPECT_EQ(view.model, "apple-ane");
}

// Compares the serialized text itself, so key order, spacing and the empty target_pids array are
// fixed along with the values.
TEST(BuildSetConfig, DefaultViewSendsExactlyThisLine) {
  TempHome home;
  const TranscriptView view(
      start_at(Instant{}, read_view_settings(std::vector<std::string>{"app"}, kMemoryGib)));
  EXPECT_EQ(serialize_ipc_command(view.build_set_config_ipc()),
            R"({"cmd":"set_config","source":"both","lang":"auto","target_lang":"en",)"
            R"("local_only":true,"model_tier":"zor-u6","target_pids":[]})");
}

// Each case makes one change to a fresh view and compares the whole command, so it also proves
// that the other fields did not move.
TEST(BuildSetConfig, FieldsFollowTheView) {
  struct Case {
    const char* name;
    std::function<void(TranscriptView&)> change;
    IpcCommand::SetConfig expected;
  };
  const IpcCommand::SetConfig base_config{"both", "auto", "en", true, "zor-u6", {}};
  // Edits a copy of the base config, so a case states only the field that should differ.
  auto with = [&](auto edit) {
    IpcCommand::SetConfig config = base_config;
    edit(config);
    return config;
  };
  // The model cases pin down the tier mapping: surrounding whitespace is ignored, so "  lite\t"
  // gives "lite", but case matters, so "LITE" gives "zor-u6", as do an empty name and
  // "korv-omega-fa".
  const std::vector<Case> cases = {
      {"nothing changed", [](TranscriptView&) {}, base_config},
      {"mic", [](TranscriptView& v) { v.source = SourceMode::Mic; },
       with([](auto& c) { c.source = "mic"; })},
      {"system", [](TranscriptView& v) { v.source = SourceMode::System; },
       with([](auto& c) { c.source = "system"; })},
      {"no language on",
       [](TranscriptView& v) {
         // With every language off, the command names "ko,en" rather than sending an empty list or
         // "auto".
         v.asr_langs = {false, false, false};
       },
       with([](auto& c) { c.lang = "ko,en"; })},
      {"only Japanese",
       [](TranscriptView& v) {
         v.asr_langs = {false, false, true};
       },
       with([](auto& c) { c.lang = "ja"; })},
      {"only Korean",
       [](TranscriptView& v) {
         v.asr_langs = {true, false, false};
       },
       with([](auto& c) { c.lang = "ko"; })},
      {"Korean and Japanese",
       [](TranscriptView& v) {
         // Two languages give "auto" here, whereas a usage event for the same pair spells out
         // "ko,ja".
         v.asr_langs = {true, false, true};
       },
       with([](auto& c) { c.lang = "auto"; })},
      {"translation off", [](TranscriptView& v) { v.translate_lang = TranslateLang::Off; },
       with([](auto& c) { c.target_lang = "none"; })},
      {"to Vietnamese", [](TranscriptView& v) { v.translate_lang = TranslateLang::Vi; },
       with([](auto& c) { c.target_lang = "vi"; })},
      {"to Korean", [](TranscriptView& v) { v.translate_lang = TranslateLang::Ko; },
       with([](auto& c) { c.target_lang = "ko"; })},
      {"network allowed", [](TranscriptView& v) { v.local_only = false; },
       with([](auto& c) { c.local_only = false; })},
      {"lite engine", [](TranscriptView& v) { v.model = "korv-omega-lite"; },
       with([](auto& c) { c.model_tier = "lite"; })},
      {"lite with spaces", [](TranscriptView& v) { v.model = "  lite\t"; },
       with([](auto& c) { c.model_tier = "lite"; })},
      {"lite in capitals", [](TranscriptView& v) { v.model = "LITE"; },
       with([](auto& c) { c.model_tier = "zor-u6"; })},
      {"system recogniser", [](TranscriptView& v) { v.model = " apple-ane "; },
       with([](auto& c) { c.model_tier = "apple-ane"; })},
      {"aligned omega", [](TranscriptView& v) { v.model = "korv-omega-fa"; },
       with([](auto& c) { c.model_tier = "zor-u6"; })},
      {"empty model", [](TranscriptView& v) { v.model = ""; },
       with([](auto& c) { c.model_tier = "zor-u6"; })},
      {"isolated applications in order",
       [](TranscriptView& v) {
         // Neither sorted nor filtered: the order survives and -1 is passed on.
         v.target_pids = {9, 3, -1};
       },
       with([](auto& c) {
         c.target_pids = {9, 3, -1};
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewSettings settings;
    settings.model = "korv-omega";
    TranscriptView view(start_at(Instant{}, settings));
    c.change(view);
    const IpcCommand command = view.build_set_config_ipc();
    EXPECT_EQ(command, IpcCommand{c.expected});
  }
}

TEST(SetUiLang, StoresWritesRecordsAndRedraws) {
  TempHome home;
  FakeUiContext ui;
  std::vector<UsageEvent> events;
  ViewSettings settings;
  settings.model = "korv-omega";
  TranscriptView view(start_at(ui.now(), settings));
  view.usage_events = std::make_unique<RecordingSink>(&events);

  // Korean is the default, so this call must return before it writes, records or redraws anything.
  view.set_ui_lang(UiLang::Ko, ui);  // unchanged
  EXPECT_EQ(ui.redraws(), 0);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(std::filesystem::exists(home.settings_file()));

  view.set_ui_lang(UiLang::En, ui);
  EXPECT_EQ(view.ui_lang, UiLang::En);
  EXPECT_EQ(ui.redraws(), 1);
  // The file holds just this one line, and the later switch to Japanese replaces it instead of
  // appending.
  EXPECT_EQ(file_contents(home.settings_file()), "ui_lang=en\n");
  ASSERT_EQ(events.size(), 1u);
  // The last field is already "en", so the event is built after the view's language changes. The
  // fourth is empty because no account is set.
  EXPECT_EQ(events[0], (UsageEvent{"APP_OPENED", "ui_lang_changed", "ui_lang:En", "", "korv-omega",
                                   "ko,en", "en", "en"}));

  view.set_ui_lang(UiLang::Ja, ui);
  EXPECT_EQ(file_contents(home.settings_file()), "ui_lang=ja\n");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].detail, "ui_lang:Ja");
  // Reads the file back, proving that the written form is one the settings reader accepts.
  EXPECT_EQ(read_view_settings(std::vector<std::string>{"app"}, kMemoryGib).ui_lang, UiLang::Ja);
}

// usage_events stays null here; the language change and redraw must still happen. TempHome is
// needed because the call writes settings.
TEST(SetUiLang, WithoutSinkNothingIsSent) {
  TempHome home;
  FakeUiContext ui;
  TranscriptView view(start_at(ui.now()));
  view.set_ui_lang(UiLang::Ja, ui);
  EXPECT_EQ(view.ui_lang, UiLang::Ja);
  EXPECT_EQ(ui.redraws(), 1);
}

TEST(CopyText, CopiesUntrimmedTextAndMarksTheItem) {
  struct Case {
    std::string text;
    bool copied;
  };
  // U+3000, the ideographic space, counts as blank too. Blankness only decides whether to copy: "
  // 안녕 " reaches the clipboard with its spaces.
  const std::vector<Case> cases = {
      {"", false}, {"  \t\n", false}, {"\u3000", false}, {" 안녕 ", true}, {"a", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeUiContext ui;
    TranscriptView view(start_at(ui.now()));
    // The view has no items, so the id 7 is recorded without being looked up.
    view.copy_text(7, c.text, ui);
    if (c.copied) {
      // Comparing the whole history also shows that the clipboard was written exactly once.
      EXPECT_EQ(ui.clipboard_history(), std::vector<std::string>{c.text});
      EXPECT_EQ(view.copied_item, 7u);
      EXPECT_EQ(ui.redraws(), 1);
    } else {
      EXPECT_TRUE(ui.clipboard_history().empty());
      EXPECT_EQ(view.copied_item, std::nullopt);
      EXPECT_EQ(ui.redraws(), 0);
    }
  }
}

TEST(TrackMetric, CarriesTheViewsContext) {
  std::vector<UsageEvent> events;
  ViewSettings settings;
  settings.model = "apple-ane";
  settings.asr_langs = {true, false, true};
  settings.translate_lang = TranslateLang::Off;
  settings.ui_lang = UiLang::Ja;
  TranscriptView view(start_at(Instant{}, settings));
  // The expected event carries the id "user-1" but not the email address.
  view.account = AccountState{true, "user-1", "u@example.com"};
  view.usage_events = std::make_unique<RecordingSink>(&events);
  track_metric(view, "APP_OPENED", "zelo_viza_opened", "");
  ASSERT_EQ(events.size(), 1u);
  // Translation switched off is reported as "off" here, while the set_config command says "none".
  EXPECT_EQ(events[0], (UsageEvent{"APP_OPENED", "zelo_viza_opened", "", "user-1", "apple-ane",
                                   "ko,ja", "off", "ja"}));
}

}  // namespace
}  // namespace studio
