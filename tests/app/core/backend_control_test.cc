// The live backend as a real child: its command line, its first command lines, pause, restart,
// source changes while paused, a backend that ends by itself, and the drop of the view.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "app/core/executable_locators.h"
#include "app/core/settings.h"
#include "tests/app/core/fake_backend_fixture.h"

namespace studio {
namespace {

using testing::FakeBackendTest;
using testing::kFakeBackend;
using testing::process_gone;
using testing::ScopedEnv;
using Strings = std::vector<std::string>;

// One start of the backend: the view's settings before it and the arguments the child must then
// report.
struct CommandLineCase {
  const char* name;
  Strings app_args;
  SourceMode source;
  AsrLangs langs;
  bool local_only;
  bool auto_save;
  std::optional<std::string> saved_path;
  Strings expected;  // after the program
};

class CommandLineTest : public FakeBackendTest,
                        public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, SpawnedBackendGetsAppArgumentsThenTheOptions) {
  const CommandLineCase& c = GetParam();
  // Everything is set before the start, because the running child's arguments cannot change
  // afterwards.
  view_->app_args = c.app_args;
  view_->source = c.source;
  view_->asr_langs = c.langs;
  view_->local_only = c.local_only;
  view_->auto_save_history = c.auto_save;
  view_->saved_transcript_path = c.saved_path;
  view_->start_backend(ui_);
  ASSERT_TRUE(view_->backend_child);
  // The program is checked here on its own, since the child's log holds only the arguments after
  // it.
  EXPECT_EQ(view_->viza_backend_command_line("apple-ane").front(), kFakeBackend);
  EXPECT_EQ(logged_argv(backend_pid()), c.expected);
}

// The application's own arguments come first and are neither merged nor split: a repeated
// "--source" stays, and "--weird arg" remains one argument despite its space. Languages are joined
// in the order ko, en, ja, so the first and third flags give "ko,ja". A saved path goes back as
// "--out" unless saving is off, when "--no-save" takes its place.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(CommandLineCase{"defaults",
                                      {},
                                      SourceMode::Both,
                                      AsrLangs{},
                                      true,
                                      true,
                                      std::nullopt,
                                      {"--source", "both", "--language", "ko,en", "--local-only",
                                       "--model-choice", "apple-ane"}},
                      CommandLineCase{"app_args_first_unchanged",
                                      {"--source", "mic", "--weird arg", "--source"},
                                      SourceMode::Mic,
                                      AsrLangs{true, false, true},
                                      false,
                                      true,
                                      std::nullopt,
                                      {"--source", "mic", "--weird arg", "--source", "--source",
                                       "mic", "--language", "ko,ja", "--allow-network",
                                       "--model-choice", "apple-ane"}},
                      CommandLineCase{"saved_path_passed_back",
                                      {},
                                      SourceMode::System,
                                      AsrLangs{false, true, false},
                                      true,
                                      true,
                                      "/tmp/a b/t.txt",
                                      {"--source", "system", "--language", "en", "--local-only",
                                       "--out", "/tmp/a b/t.txt", "--model-choice", "apple-ane"}},
                      CommandLineCase{"no_save_never_out",
                                      {},
                                      SourceMode::Both,
                                      AsrLangs{},
                                      true,
                                      false,
                                      "/tmp/t.txt",
                                      {"--source", "both", "--language", "ko,en", "--local-only",
                                       "--no-save", "--model-choice", "apple-ane"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeBackendTest, ScriptFallbackLeavesOutNetworkOptions) {
  // With no native engine at this path, the command falls back to the Python interpreter and a
  // script.
  ScopedEnv missing("RECORDER_NATIVE_BACKEND", (home_.home() / "no_such_engine").string());
  ScopedEnv python("RECORDER_PYTHON", "/usr/bin/python3");
  ScopedEnv script("RECORDER_BACKEND", kFakeBackend);
  // With the native engine this setting would add "--allow-network"; the script's command line
  // must carry neither network option.
  view_->local_only = false;
  const Strings argv = view_->viza_backend_command_line("apple-ane");
  EXPECT_EQ(argv, (Strings{"/usr/bin/python3", "-X", "utf8", kFakeBackend, "--source", "both",
                           "--language", "ko,en", "--model-choice", "apple-ane"}));
  view_->start_backend(ui_);
  ASSERT_TRUE(view_->backend_child);
  // The interpreter, its own options and the script path are not part of what the script sees as
  // arguments.
  EXPECT_EQ(logged_argv(backend_pid()),
            (Strings{"--source", "both", "--language", "ko,en", "--model-choice", "apple-ane"}));
}

TEST_F(FakeBackendTest, FirstInputLinesAreConfigThenGlossary) {
  view_->glossary.custom_terms = {"Zelo", "커널"};
  view_->target_pids = {42};
  view_->start_backend(ui_);
  ASSERT_TRUE(view_->backend_child);
  // The configuration must be the first line and the glossary the second; later tests rely on this
  // when they look for their own command at index 2.
  const Strings lines = logged_stdin(backend_pid(), 2);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], serialize_ipc_command(view_->build_set_config_ipc()).value());
  EXPECT_EQ(nlohmann::json::parse(lines[0])["cmd"], "set_config");
  // Compared as exact text, which also fixes the key order and that Korean is sent as plain UTF-8
  // rather than as escapes.
  EXPECT_EQ(lines[1], R"({"cmd":"set_glossary","terms":["Zelo","커널"]})");
}

TEST_F(FakeBackendTest, PauseStopsAndReapsAndASourceChangeWaitsForResume) {
  view_->start_backend(ui_);
  ASSERT_TRUE(view_->backend_child);
  const pid_t first = backend_pid();
  // The result is ignored; the call is here so that the child has started and written its log
  // before it is paused.
  logged_argv(first);
  // Gives the live text and the level values that the pause has to clear.
  view_->partial_system = "말하는 중";
  view_->partial_tr_mic = "speaking";
  view_->level = 0.5f;
  const uint64_t generation = view_->backend_generation;

  view_->toggle_pause(ui_);
  EXPECT_TRUE(view_->paused);
  EXPECT_FALSE(view_->backend_child);
  EXPECT_TRUE(process_gone(first));
  // One stop raises the generation by one.
  EXPECT_EQ(view_->backend_generation, generation + 1);
  EXPECT_TRUE(view_->partial_system.str().empty());
  EXPECT_TRUE(view_->partial_tr_mic.str().empty());
  EXPECT_EQ(view_->level, 0.0f);
  EXPECT_EQ(view_->status_log.back().str(), "일시정지됨 — 시스템 오디오 탭 및 GPU 추론 해제됨");

  // While paused, the change is stored and reported but starts nothing: the count of starts stays
  // at one, and the new source shows up only in the arguments of the backend started on resume.
  view_->set_source(SourceMode::Mic, ui_);
  EXPECT_EQ(read_setting(kSettingSource), "mic");
  EXPECT_EQ(view_->status_log.back().str(), "입력을 '마이크'(으)로 즉시 전환함 (Viza IPC)");
  EXPECT_FALSE(view_->backend_child);
  EXPECT_EQ(starts(), 1u);

  view_->toggle_pause(ui_);
  EXPECT_FALSE(view_->paused);
  ASSERT_TRUE(view_->backend_child);
  EXPECT_EQ(view_->status_log.back().str(), "실시간 음성 인식 재개 중…");
  const Strings argv = logged_argv(backend_pid());
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[0], "--source");
  EXPECT_EQ(argv[1], "mic");
  // The stopped backend's output end is dropped: no notice.
  EXPECT_TRUE(wait_until([&] { return view_->backend_tasks_running() == 1; }));
  EXPECT_TRUE(view_->items.empty());
}

// A restart counts two generations, against one for a pause. The new child is a different process
// and receives the saved path, so the transcript continues in the same file.
TEST_F(FakeBackendTest, RestartRaisesTheGenerationTwiceAndPassesTheSavedPath) {
  view_->start_backend(ui_);
  const pid_t first = backend_pid();
  logged_argv(first);
  view_->saved_transcript_path = home_.home().string() + "/t.txt";
  view_->peer_volatile_text = "흔들림";
  view_->partial_tr_system = "kept";
  const uint64_t generation = view_->backend_generation;

  view_->restart_backend("재시작 중", ui_);
  EXPECT_EQ(view_->backend_generation, generation + 2);
  EXPECT_TRUE(process_gone(first));
  ASSERT_TRUE(view_->backend_child);
  EXPECT_NE(backend_pid(), first);
  EXPECT_TRUE(view_->peer_volatile_text.str().empty());
  // A restart clears less than a pause does: this translation survives, while peer_volatile_text
  // is emptied.
  EXPECT_EQ(view_->partial_tr_system.str(), "kept");
  EXPECT_TRUE(status_contains("재시작 중"));
  const Strings argv = logged_argv(backend_pid());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--out"), argv.end());
  // One task left means that the old reader has finished and only the new backend's is running;
  // checking the items before that could miss a late notice.
  EXPECT_TRUE(wait_until([&] { return view_->backend_tasks_running() == 1; }));
  EXPECT_TRUE(view_->items.empty());
}

TEST_F(FakeBackendTest, BackendThatEndsByItselfAddsOneNoticeAndTheNextChangeRestarts) {
  // Makes the fake backend end without being told to.
  exit_env_.set("2");
  view_->start_backend(ui_);
  const pid_t first = backend_pid();
  // Waits for the reader to finish, so that the messages and the end of output have both been
  // handled before the items are counted.
  ASSERT_TRUE(wait_until([&] { return view_->backend_tasks_running() == 0; }));
  ASSERT_EQ(view_->items.size(), 1u);
  EXPECT_EQ(view_->items[0].text.str(), kBackendEndedNotice);
  EXPECT_TRUE(view_->items[0].notice);
  EXPECT_TRUE(status_contains("fake ready " + std::to_string(first)));
  // Nothing restarts it by itself; the next change does, as the command cannot be sent.
  EXPECT_EQ(starts(), 1u);
  // Cleared before the next start, or the replacement would end by itself as well.
  exit_env_.set(std::nullopt);
  view_->set_source(SourceMode::System, ui_);
  ASSERT_TRUE(view_->backend_child);
  EXPECT_NE(backend_pid(), first);
  // The ended child is reaped by the time the replacement runs.
  EXPECT_TRUE(process_gone(first));
  EXPECT_TRUE(status_contains("입력을 '시스템'(으)로 바꾸는 중… 백엔드 재시작 중"));
  // Replacing the dead backend adds no second notice.
  EXPECT_EQ(view_->items.size(), 1u);
}

TEST_F(FakeBackendTest, MessagesOfAStoppedBackendAreDropped) {
  view_->start_backend(ui_);
  const pid_t first = backend_pid();
  logged_argv(first);  // its status line is in the pipe by now
  view_->toggle_pause(ui_);
  ASSERT_TRUE(wait_until([&] { return view_->backend_tasks_running() == 0; }));
  // The line was written before the pause but is handled after it, so it must not appear. A
  // backend that ends by itself does get its last lines shown, as the test above checks.
  EXPECT_FALSE(status_contains("fake ready"));
  EXPECT_TRUE(view_->items.empty());
}

TEST_F(FakeBackendTest, SettingChangeGoesLiveToARunningBackend) {
  view_->start_backend(ui_);
  const pid_t pid = backend_pid();
  // Choosing a model that is not installed takes the running backend down, and the setting alone
  // cannot bring another up.
  view_->set_model("korv-omega", ui_);  // not installed: restart
  ASSERT_FALSE(view_->backend_child);   // nothing installed at all: no backend, a download asked
  EXPECT_TRUE(process_gone(pid));
  // Marks the model as present by hand, so no download has to run.
  view_->model_states["korv-omega"].presence = ModelState::Presence::Installed;
  view_->set_model("apple-ane", ui_);  // needs nothing, but no backend runs: restart
  ASSERT_TRUE(view_->backend_child);
  const pid_t second = backend_pid();
  view_->toggle_target_pid(7, "Player", ui_);
  view_->set_model("apple-ane", ui_);  // unchanged: nothing
  // The first two lines are the start-up configuration and glossary, so the third is the command
  // for the chosen application. The unchanged model must add no line of its own.
  const Strings lines = logged_stdin(second, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(lines[2])["target_pids"], nlohmann::json::array({7}));
  // The same process proves that the choice was sent to the running backend instead of restarting
  // it.
  EXPECT_EQ(backend_pid(), second);
  EXPECT_TRUE(status_contains("특정 앱 오디오 격리 적용: Player (1개 앱)"));
  EXPECT_EQ(read_setting(kSettingModel), "apple-ane");
}

TEST_F(FakeBackendTest, MissingModelsRunAnInstalledFallbackWithoutStoringIt) {
  // This model is not installed, but a related one is, and that one is started in its place.
  view_->model = "korv-omega-fa";
  view_->model_states["korv-omega-lite"].presence = ModelState::Presence::Installed;
  view_->start_backend(ui_);
  ASSERT_TRUE(view_->backend_child);
  const Strings argv = logged_argv(backend_pid());
  // The model choice is the last pair on the command line, so the final two arguments are enough.
  EXPECT_EQ(Strings(argv.end() - 2, argv.end()), (Strings{"--model-choice", "korv-omega-lite"}));
  // The user's choice stays as it was; the fallback is used for this run only.
  EXPECT_EQ(view_->model, "korv-omega-fa");
}

TEST_F(FakeBackendTest, SpawnFailureLeavesOneErrorLine) {
  ScopedEnv missing("RECORDER_NATIVE_BACKEND", (home_.home() / "no_such_engine").string());
  // Both the native engine and the interpreter are missing, so neither way of starting can work.
  ScopedEnv python("RECORDER_PYTHON", (home_.home() / "no_such_python").string());
  view_->start_backend(ui_);
  EXPECT_FALSE(view_->backend_child);
  ASSERT_EQ(view_->items.size(), 1u);
  const std::string& line = view_->items[0].text.str();
  EXPECT_TRUE(line.starts_with("백엔드 실행 실패: ")) << line;
  EXPECT_TRUE(line.ends_with(" (RECORDER_PYTHON 확인)")) << line;
  // Longer than prefix and suffix together, so the line must hold an actual reason between them.
  EXPECT_GT(line.size(), std::string("백엔드 실행 실패:  (RECORDER_PYTHON 확인)").size());
  EXPECT_TRUE(view_->items[0].notice);
  // A failed start leaves no reader task behind.
  EXPECT_EQ(view_->backend_tasks_running(), 0u);
}

TEST_F(FakeBackendTest, DropKillsAndReapsBackendDownloadAndTranslator) {
  view_->start_backend(ui_);
  const pid_t backend = backend_pid();
  // Stands in for a download or translator that would run for a minute if nobody killed it.
  auto sleeper = [] {
    base::SpawnOptions options;
    options.argv = {"sleep", "60"};
    options.pipe_stdout = true;
    return base::ChildProcess::spawn(options).value();
  };
  view_->download_child.emplace(sleeper());
  const pid_t download = view_->download_child->pid();
  view_->translator_child->child.emplace(sleeper());
  const pid_t translator = view_->translator_child->child->pid();
  // A second owner keeps the queue alive after the view is gone, so its stopped state can still be
  // read.
  auto queue = view_->translator_queue;
  // Destroying the view is the step under test: the three children must be both killed and reaped
  // by the time it returns.
  view_.reset();
  EXPECT_TRUE(queue->stopped());
  for (pid_t pid : {backend, download, translator}) EXPECT_TRUE(process_gone(pid)) << pid;
}

// The reader of a stopped backend sees its output end on its own thread while the view and its
// UI context go: its wake must find nothing to post to rather than a freed context. Many short
// rounds give the race room; the sanitizer build reports a post into a freed context.
TEST_F(FakeBackendTest, AReaderEndingAsTheViewAndContextGoPostsNothing) {
  for (int round = 0; round < 25; ++round) {
    // Each round has its own context and view instead of the fixture's, so both can be destroyed
    // while a reader may still be finishing.
    auto ui = std::make_unique<testing::FakeUiContext>();
    auto view = testing::make_view();
    // This model needs nothing installed, so the backend starts in every round.
    view->model = "apple-ane";
    view->start_backend(*ui);
    ASSERT_TRUE(view->backend_child.has_value());
    const pid_t pid = view->backend_child->child().pid();
    // Nothing waits for the reader between these three steps; a wait here would close the very gap
    // the test is after.
    view->stop_backend();
    view.reset();
    ui.reset();
    EXPECT_TRUE(process_gone(pid)) << pid;
  }
  // Readers still finishing after the last round must find nothing either.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

TEST_F(FakeBackendTest, ReplaySendsTheRangeAndTheHighlightFollowsTheNewestWord) {
  // Without a backend the request is only reported, as there is nothing to play the range.
  view_->replay_word_range(1, 0, 100, 200, "안녕", ui_);
  EXPECT_EQ(view_->status_log.back().str(),
            "백엔드가 실행 중이 아니어서 오디오 구간을 재생할 수 없습니다.");
  view_->start_backend(ui_);
  // The first two numbers identify the item and the word for the highlight; the command carries
  // only the times, 1500 and 1820.
  view_->replay_word_range(1, 2, 1500, 1820, "말", ui_);
  EXPECT_EQ(view_->status_log.back().str(), "타임머신 비공개 재생: \"말\" (1500..1820ms)");
  const Strings lines = logged_stdin(backend_pid(), 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], R"({"cmd":"replay_range","start_ms":1500,"end_ms":1820})");

  using namespace std::chrono_literals;
  // Two words within the highlight time: the first timer leaves the second word alone.
  ui_.advance(700ms);
  view_->replay_word_range(1, 3, 1900, 2000, "다", ui_);
  // The clock is now 1500 ms past the first word but 800 ms past the second. The first timer is
  // due, yet it finds another word highlighted and leaves it.
  ui_.advance(800ms);
  EXPECT_EQ(view_->replay_highlight, (std::pair<uint64_t, uint64_t>{1, 3}));
  // Now 1500 ms have passed since the second word, so its own timer clears it.
  ui_.advance(700ms);
  EXPECT_FALSE(view_->replay_highlight);
  // The same word twice: the first timer clears it early.
  view_->replay_word_range(1, 3, 1900, 2000, "다", ui_);
  ui_.advance(1000ms);
  view_->replay_word_range(1, 3, 1900, 2000, "다", ui_);
  // This is 1500 ms after the first request but only 500 ms after the repeat. The first timer
  // compares the item and the word, which are equal, so it cannot tell the two requests apart.
  ui_.advance(500ms);
  EXPECT_FALSE(view_->replay_highlight);
}

// One language toggle: the languages before and after, and the model expected once it is done.
struct LangCase {
  const char* name;
  AsrLangs before;
  std::string_view code;
  bool korv_omega_installed;
  AsrLangs after;
  std::string model_after;
};

class ToggleLangTest : public FakeBackendTest, public ::testing::WithParamInterface<LangCase> {};

TEST_P(ToggleLangTest, FlipsAcceptedLanguagesAndUpgradesTheModelForJapanese) {
  const LangCase& c = GetParam();
  view_->asr_langs = c.before;
  view_->model = "korv-omega-lite";
  view_->paused = true;  // only the recorded change matters here
  if (c.korv_omega_installed) {
    view_->model_states["korv-omega"].presence = ModelState::Presence::Installed;
  }
  const size_t statuses = view_->status_log.size();
  view_->toggle_asr_lang(c.code, ui_);
  EXPECT_EQ(view_->asr_langs, c.after);
  EXPECT_EQ(view_->model, c.model_after);
  // A refused toggle must leave no trace, so the status line and the stored setting are expected
  // only when the languages really differ.
  const bool changed = !(c.before == c.after);
  EXPECT_EQ(view_->status_log.size(), statuses + (changed ? 1 : 0));
  if (changed) {
    EXPECT_EQ(read_setting(kSettingAsrLang), c.after.arg());
    EXPECT_EQ(view_->status_log.back().str(),
              "음성 인식 언어를 '" + c.after.label() + "'(으)로 즉시 전환함");
  }
}

// Switching off the last language and naming an unknown code are both refused. Japanese moves the
// lite model up to "korv-omega" only if that is installed; otherwise the language is still
// switched on and the model stays.
INSTANTIATE_TEST_SUITE_P(Cases, ToggleLangTest,
                         ::testing::Values(LangCase{"last_language_kept",
                                                    {true, false, false},
                                                    "ko",
                                                    true,
                                                    {true, false, false},
                                                    "korv-omega-lite"},
                                           LangCase{"unknown_code",
                                                    {true, true, false},
                                                    "zh",
                                                    true,
                                                    {true, true, false},
                                                    "korv-omega-lite"},
                                           LangCase{"english_off",
                                                    {true, true, false},
                                                    "en",
                                                    true,
                                                    {true, false, false},
                                                    "korv-omega-lite"},
                                           LangCase{"japanese_upgrades",
                                                    {true, true, false},
                                                    "ja",
                                                    true,
                                                    {true, true, true},
                                                    "korv-omega"},
                                           LangCase{"japanese_without_model",
                                                    {true, true, false},
                                                    "ja",
                                                    false,
                                                    {true, true, true},
                                                    "korv-omega-lite"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace studio
