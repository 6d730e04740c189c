// Download runs against the fake download program: each way a run can end, the one-run rule,
// cancel, late events, the aligner after the main model and the backend restart.
#include <gtest/gtest.h>

#include "tests/app/account/download_fixtures.h"

namespace studio::testing {
namespace {

using Presence = ModelState::Presence;
using updates::start_model_download;

constexpr std::string_view kLite = "korv-omega-lite";

// One way a run's output goes, and the state the view must reach.
struct EndingCase {
  std::string name;
  // A function and not a plain value, since the marker's path depends on the fixture's scratch
  // home. It takes the base class by reference, which is why line() and marker_of() are public
  // there: a derived test could not reach protected members through a DownloadTest reference.
  std::function<nlohmann::json(const DownloadTest&)> steps;
  Presence presence;
  std::string message;  // for Failed
};

class DownloadEndings : public DownloadTest {};

// All rows share one fixture, so each pass first clears the folder, the states, the backend and
// the log left by the row before it.
TEST_F(DownloadEndings, EachOutputGivesItsState) {
  const std::vector<EndingCase> cases = {
      {"progress then done with the marker",
       [](const DownloadTest& t) {
         // The marker has to exist before the done line is read, because that line makes the view
         // look at the folder. The "/x" it carries is not used: the state's path is the model's
         // own folder.
         return nlohmann::json::array({line(R"({"type":"download","got":5,"total":10})"),
                                       t.marker_of(kLite),
                                       line(R"({"type":"download_done","path":"/x"})")});
       },
       Presence::Installed, ""},
      {"an error line",
       [](const DownloadTest&) {
         // The first ending wins. The done line after the error must not replace the server's
         // message with the one for an incomplete folder.
         return nlohmann::json::array(
             {line(R"({"type":"download","got":1})"),
              line(R"({"type":"error","msg":"모델 서버가 설정되지 않았습니다"})"),
              line(R"({"type":"download_done","path":"/x"})")});
       },
       Presence::Failed, "모델 서버가 설정되지 않았습니다"},
      {"done without a complete folder",
       [](const DownloadTest&) {
         return nlohmann::json::array({line(R"({"type":"download_done","path":"/x"})")});
       },
       Presence::Failed, std::string(updates::kDownloadIncomplete)},
      {"a bad line, then the end",
       [](const DownloadTest&) {
         // None of these lines ends a run: one is no JSON, one is progress without "got", one is a
         // status. The run is therefore closed by the end of the output and counts as stalled.
         return nlohmann::json::array({line("not json"), line(R"({"type":"download"})"),
                                       line(R"({"type":"status","msg":"hi"})")});
       },
       Presence::Failed, std::string(updates::kDownloadStalled)},
      {"nothing at all", [](const DownloadTest&) { return nlohmann::json::array(); },
       Presence::Failed, std::string(updates::kDownloadStalled)},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row leaves an installed folder behind. Without the removal and the rescan, later
    // rows would start from Installed.
    fs::remove_all(home_.folder_of(kLite));
    view_->model_states = updates::scan_all_models();
    view_->model = "apple-ane";  // always ready: an installed model restarts the backend
    plan(std::string(kLite), c.steps(*this));
    start_model_download(*view_, kLite, ui_);
    ASSERT_EQ(view_->downloading_model, kLite);
    ASSERT_TRUE(wait_idle());
    const ModelState state = updates::state_of(*view_, kLite);
    EXPECT_EQ(state.presence, c.presence);
    if (c.presence == Presence::Failed) {
      EXPECT_EQ(state.message, c.message);
    }
    if (c.presence == Presence::Installed) {
      EXPECT_EQ(state.path, home_.folder_of(kLite).string());
    }
    EXPECT_FALSE(view_->download_child.has_value());
    std::vector<std::string> statuses;
    for (const SharedText& text : view_->status_log) statuses.push_back(text.str());
    // Searched for in the whole log, because endings and the backend may add their own lines after
    // this one.
    EXPECT_NE(
        std::find(statuses.begin(), statuses.end(), "'표준 정밀 엔진 (Standard)' 내려받는 중…"),
        statuses.end());
    // Only an installed model leads to a backend start. The failed rows prove that an ending alone
    // does not cause one, even with an engine that is always ready.
    EXPECT_EQ(view_->backend_child.has_value(), c.presence == Presence::Installed);
    // Ends the backend of this row, or the next failed row would still find a child here.
    view_->stop_backend();
    view_->status_log.clear();
  }
  std::vector<std::vector<std::string>> downloads;
  for (auto& run : runs()) {
    // The backend is started from the same RECORDER_NATIVE_BACKEND program, so its runs are in the
    // log too and have to be filtered out.
    if (run.size() == 2 && run[0] == "--download-model") downloads.push_back(run);
  }
  // One download per row, five in all: "apple-ane" needs no model, so no run is followed by
  // another.
  EXPECT_EQ(downloads.size(), cases.size());
  EXPECT_EQ(downloads.front(), (std::vector<std::string>{"--download-model", "korv-omega-lite"}));
}

TEST_F(DownloadTest, ProgressKeepsTheTotalOnlyWhenGiven) {
  write_bytes(home_.folder_of(kLite) / "part", 42);
  // The hang keeps the output open after the second line. If the program ended there, the run
  // would turn into a stalled failure before the state could be compared.
  plan(std::string(kLite), {line(R"({"type":"download","got":50,"total":100})"),
                            line(R"({"type":"download","got":60})"),
                            {{"hang", true}}});
  start_model_download(*view_, kLite, ui_);
  // Bytes already on disk show from the first moment.
  EXPECT_EQ(updates::state_of(*view_, kLite), ModelState::downloading_at(42, std::nullopt));
  ASSERT_TRUE(run_until(ui_, [&] { return updates::state_of(*view_, kLite).got == 60; }));
  // The total of 100 from the first line is not remembered: each progress line replaces the whole
  // state, so 50 of 100 becomes 60 of unknown.
  EXPECT_EQ(updates::state_of(*view_, kLite), ModelState::downloading_at(60, std::nullopt));
  updates::cancel_model_download(*view_, ui_);
}

TEST_F(DownloadTest, ASecondStartWhileOneRunsIsDropped) {
  plan(std::string(kLite), {{{"hang", true}}});
  plan("fa", {line(R"({"type":"download_done","path":"/x"})")});
  start_model_download(*view_, kLite, ui_);
  // The generation tells one run's events from another's, so a dropped start must leave it as it
  // is, or the running download could lose its own events.
  const uint64_t generation = view_->download_generation;
  const ModelState fa_before = updates::state_of(*view_, "fa");
  start_model_download(*view_, "fa", ui_);
  EXPECT_EQ(view_->downloading_model, kLite);
  EXPECT_EQ(view_->download_generation, generation);
  EXPECT_EQ(updates::state_of(*view_, "fa"), fa_before);
  updates::cancel_model_download(*view_, ui_);
  // Comes after the cancel on purpose: with a run still active, the one-run rule would drop this
  // start and the missing row would go untested.
  start_model_download(*view_, "nope", ui_);  // no row: nothing
  EXPECT_FALSE(view_->downloading_model.has_value());
}

TEST_F(DownloadTest, CancelKillsReapsRescansAndDropsLateEvents) {
  write_bytes(home_.folder_of(kLite) / "part", 7);
  plan(std::string(kLite), {line(R"({"type":"download","got":9})"), {{"hang", true}}});
  start_model_download(*view_, kLite, ui_);
  // Read before the cancel, which empties download_child.
  const pid_t pid = view_->download_child->pid();
  updates::cancel_model_download(*view_, ui_);
  EXPECT_FALSE(view_->downloading_model.has_value());
  EXPECT_FALSE(view_->download_child.has_value());
  // A zombie would still count as present, so the cancel must have waited for the child before it
  // returned. No UI task has run since the start.
  EXPECT_TRUE(process_gone(pid));
  // The 7 bytes come from the rescan of the disk, not from the 9 the program reported.
  EXPECT_EQ(updates::state_of(*view_, kLite), ModelState::missing_with(7));
  EXPECT_EQ(view_->status_log.back().str(), updates::kDownloadCancelled);
  // Whatever the killed run had written, its end included, changes nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The pause gives the reader of the output time to post what it still holds. Running those tasks
  // now shows that they no longer reach the state.
  ui_.run_posted();
  EXPECT_EQ(updates::state_of(*view_, kLite), ModelState::missing_with(7));
  const uint64_t generation = view_->download_generation;
  updates::cancel_model_download(*view_, ui_);  // nothing to cancel
  // A cancel without a run returns early and does not use up a generation.
  EXPECT_EQ(view_->download_generation, generation);
}

TEST_F(DownloadTest, AProgramThatCannotStartFailsAtOnce) {
  const fs::path not_a_program = home_.home() / "voice_engine";
  write_bytes(not_a_program, 3);  // exists, not executable
  ScopedEnv program("RECORDER_NATIVE_BACKEND", not_a_program.string());
  write_bytes(home_.folder_of(kLite) / "part", 11);
  start_model_download(*view_, kLite, ui_);
  const ModelState state = updates::state_of(*view_, kLite);
  // Checked without running any posted task: the failure is set inside the start call itself.
  EXPECT_EQ(state.presence, Presence::Failed);
  EXPECT_TRUE(state.message.starts_with("내려받기를 시작하지 못했어요: ")) << state.message;
  // The reason after the prefix depends on the system, so the test only asks that there is one.
  EXPECT_GT(state.message.size(), std::string_view("내려받기를 시작하지 못했어요: ").size());
  // A failed state keeps the size of what is already on disk, here the 11 bytes of "part".
  EXPECT_EQ(state.bytes, 11u);
  EXPECT_FALSE(view_->downloading_model.has_value());
}

TEST_F(DownloadTest, AStalledRunsChildIsReapedNotLeftAZombie) {
  // The fake program exits with code 0 here, yet the run is a failure: what counts is that no done
  // line came before the end.
  plan(std::string(kLite), {line("garbage")});
  start_model_download(*view_, kLite, ui_);
  const pid_t pid = view_->download_child->pid();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(updates::state_of(*view_, kLite).message, updates::kDownloadStalled);
  EXPECT_FALSE(view_->download_child.has_value());
  // By the time the view is idle the child has been waited for as well, so handling the end of the
  // output includes the reaping.
  EXPECT_TRUE(process_gone(pid));
}

TEST_F(DownloadTest, TheAlignerFollowsTheMainModelThenTheBackendRestarts) {
  for (UiLang lang : {UiLang::Ko, UiLang::En, UiLang::Ja}) {
    SCOPED_TRACE(static_cast<int>(lang));
    // Removes both model folders, so every language starts with the main model and the aligner
    // missing.
    fs::remove_all(home_.models());
    view_->model_states = updates::scan_all_models();
    // This engine needs two models, "korv-omega" and then "fa", so installing the first leaves it
    // unready.
    view_->model = "korv-omega-fa";
    view_->ui_lang = lang;
    plan("korv-omega", {marker_of("korv-omega"), line(R"({"type":"download_done","path":"/a"})")});
    // Holding the aligner open stops the chain halfway, where the test can see that the second run
    // has begun and no backend has started.
    plan("fa", {{{"hang", true}}});
    const uint64_t backends = view_->backend_generation;
    start_model_download(*view_, "korv-omega", ui_);
    ASSERT_TRUE(run_until(ui_, [&] { return view_->downloading_model == "fa"; }));
    EXPECT_TRUE(updates::state_of(*view_, "korv-omega").installed());
    EXPECT_EQ(updates::state_of(*view_, "fa").presence, Presence::Downloading);
    // The download line is the same Korean text for all three languages, unlike the listening line
    // checked below.
    EXPECT_EQ(view_->status_log.back().str(), "'문장 경계 정밀 보정' 내려받는 중…");
    EXPECT_EQ(view_->backend_generation, backends);  // not ready yet: no restart
    updates::cancel_model_download(*view_, ui_);

    // The new plan must be written before the start, or the aligner would hang again.
    plan("fa", {marker_of("fa"), line(R"({"type":"download_done","path":"/f"})")});
    start_model_download(*view_, "fa", ui_);
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(updates::state_of(*view_, "fa").installed());
    // Asks only for an increase, so a restart may advance the counter by more than one.
    EXPECT_GT(view_->backend_generation, backends);
    EXPECT_TRUE(view_->backend_child.has_value());
    const std::string listening = lang == UiLang::En   ? "Listening…"
                                  : lang == UiLang::Ja ? "聞き取り中…"
                                                       : "듣는 중…";
    bool said = false;
    // The log is not cleared between rounds. That does no harm, because each language has its own
    // text and an earlier round cannot satisfy a later one.
    for (const SharedText& text : view_->status_log) said |= text.str() == listening;
    EXPECT_TRUE(said) << listening;
    // Without this the next round would find a backend child before its own restart.
    view_->stop_backend();
  }
}

TEST_F(DownloadTest, OpenModelsRescansAllButTheRunningOne) {
  plan("fa", {{{"hang", true}}});
  start_model_download(*view_, "fa", ui_);
  // Both folders get a marker, so the disk alone would call both installed. Only "korv-omega"
  // changes, since the row with a running download keeps its live state.
  write_bytes(home_.folder_of("korv-omega") / ".quenda-complete", 1);
  write_bytes(home_.folder_of("fa") / ".quenda-complete", 1);
  updates::open_models(*view_, ui_);
  EXPECT_EQ(view_->nav_tab, updates::kNavModels);
  EXPECT_TRUE(updates::state_of(*view_, "korv-omega").installed());
  EXPECT_EQ(updates::state_of(*view_, "fa").presence, Presence::Downloading);
  // A key without a state reads as missing with 0 bytes, so callers need not check for it first.
  EXPECT_EQ(updates::state_of(*view_, "unknown"), ModelState::missing_with(0));
  updates::cancel_model_download(*view_, ui_);
}

TEST_F(DownloadTest, DroppingTheViewMidRunEndsTheRunAndItsTask) {
  plan(std::string(kLite), {line(R"({"type":"download","got":1})"), {{"hang", true}}});
  start_model_download(*view_, kLite, ui_);
  const pid_t pid = view_->download_child->pid();
  // Waits for the first event, so the view is dropped while its output is really being read.
  ASSERT_TRUE(run_until(ui_, [&] { return updates::state_of(*view_, kLite).got == 1; }));
  // The view's end must kill and reap the child at once, as nothing else runs before the next
  // check. ui_ outlives the view, so tasks posted late can still run.
  view_.reset();
  EXPECT_TRUE(process_gone(pid));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ui_.run_posted();  // the end of the output finds no view and no task
}

TEST(ModelServices, TheCoreReachesTheInstalledFunctions) {
  ModelHome home;
  write_bytes(home.folder_of("fa") / ".quenda-complete", 2);
  updates::install_model_services();
  // The unqualified names are the core's own functions, which reach the ones in updates only after
  // the install call above.
  EXPECT_TRUE(scan_all_models().at("fa").installed());
  EXPECT_EQ(detect_system().memory_gib, updates::detect_system().memory_gib);
}

}  // namespace
}  // namespace studio::testing

namespace studio::testing {
namespace {

// Feeds events straight into apply_download(), so the order is fixed and does not depend on the
// fake program's timing.
TEST_F(DownloadTest, ProgressAndIgnoredMessagesAppliedOneByOne) {
  const BackendMsg::Download with_total{50, 100};
  const BackendMsg::Download without_total{60, std::nullopt};
  struct Case {
    std::string name;
    BackendMsg msg;
    ModelState expected;
  };
  // The rows build on each other and must stay in order: the last two expect the 60 bytes left by
  // the second.
  const std::vector<Case> cases = {
      {"progress with a total", BackendMsg{with_total}, ModelState::downloading_at(50, 100)},
      {"progress without one", BackendMsg{without_total},
       ModelState::downloading_at(60, std::nullopt)},
      {"a status line changes nothing", BackendMsg{BackendMsg::Status{"x"}},
       ModelState::downloading_at(60, std::nullopt)},
      {"nor does a level", BackendMsg{BackendMsg::Level{0.5f}},
       ModelState::downloading_at(60, std::nullopt)},
  };
  // The hanging run prints nothing, so the state changes only through the events applied below,
  // while a real child is there to be kept or dropped.
  plan(std::string(kLite), {{{"hang", true}}});
  start_model_download(*view_, kLite, ui_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updates::apply_download(*view_, kLite, Event::message(c.msg), ui_);
    EXPECT_EQ(updates::state_of(*view_, kLite), c.expected);
    EXPECT_EQ(view_->downloading_model, kLite);
  }
  // The end of another key's output leaves this run alone.
  updates::apply_download(*view_, "fa", Event::end_of_stream(), ui_);
  // The end of an output counts only for the key that is running.
  EXPECT_EQ(view_->downloading_model, kLite);
  EXPECT_TRUE(view_->download_child.has_value());
  // An error for a key without a row counts no bytes.
  updates::apply_download(*view_, "nope", Event::message(BackendMsg{BackendMsg::Error{"e"}}), ui_);
  EXPECT_EQ(updates::state_of(*view_, "nope"), ModelState::failed_with("e", 0));
  // An error, unlike the end of an output, also closes the run when its key is another one: "nope"
  // takes down the run of the lite model and its child.
  EXPECT_FALSE(view_->downloading_model.has_value());
  EXPECT_FALSE(view_->download_child.has_value());
}

}  // namespace
}  // namespace studio::testing
