// Media jobs of the view against the stand-in file backend: what each run is started with, what
// arrives in the transcript, and that one job runs at a time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/transcript_view.h"
#include "tests/app/core/fake_backend_fixture.h"

namespace studio {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// The two literals are joined at compile time, so LC_SOURCE_DIR has to be defined as a string
// literal.
const std::string kFakeFileBackend = LC_SOURCE_DIR "/tests/support/fake_file_backend.py";

class MediaJob : public testing::FakeBackendTest {
 protected:
  MediaJob()
      : file_backend_("RECORDER_NATIVE_BACKEND", kFakeFileBackend),
        hang_("FAKE_FILE_BACKEND_HANG", std::nullopt) {
    // Arguments of the application itself, which a file run must never get.
    view_->app_args = {"--source", "mic"};
    // Starting on another tab makes the switch to kNavVideo visible in the tests that expect it.
    view_->nav_tab = kNavLive;
  }

  fs::path make(const std::string& relative) {
    const fs::path path = home_.home() / "media" / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path;
  }

  // The log holds one pid per line in order of start and keeps growing through a test, so callers
  // compare against an earlier count when they start several jobs.
  std::vector<pid_t> started_pids() {
    std::vector<pid_t> pids;
    std::istringstream in(testing::read_file(log_dir_ / "starts"));
    for (std::string line; std::getline(in, line);) pids.push_back(std::stoi(line));
    return pids;
  }

  // False means the wait gave up with the job still running. Tests assert on it because a running
  // job could still change the state they read next.
  bool job_ends() {
    return wait_until([&] { return !view_->file_job_running; });
  }

  // The texts of the media lines in the transcript, in order.
  std::vector<std::string> media_lines() const {
    // The source label marks lines spoken in a file. The optional is tested before it is read, as
    // items such as notices can have no source.
    std::vector<std::string> lines;
    for (const TranscriptItem& item : view_->items) {
      if (item.source && item.source->str() == "영상") lines.push_back(item.text.str());
    }
    return lines;
  }

  bool transcript_contains(std::string_view text) const {
    for (const TranscriptItem& item : view_->items) {
      if (item.text.str().find(text) != std::string::npos) return true;
    }
    return false;
  }

  // A test that needs another backend puts a second ScopedEnv for the same variable in its body;
  // that local is destroyed before this member.
  ScopedEnv file_backend_;
  ScopedEnv hang_;
};

TEST_F(MediaJob, DropRunsEachFileInOrderWithTheSettingsOfItsStart) {
  struct Case {
    const char* name;
    bool save;
    bool local_only;
    TranslateLang target;
    std::string model;
    std::vector<std::string> flags;  // after the file path
  };
  // A set model adds --model-choice and an empty one leaves it out. Saving adds no flag, while
  // turning it off adds --no-save. Neither case may contain the view's app_args.
  const std::vector<Case> cases = {
      {"defaults",
       true,
       true,
       TranslateLang::Off,
       "korv-omega",
       {"--language", "ko,en", "--translate", "off", "--local-only", "--model-choice",
        "korv-omega"}},
      {"no save, network, translated, no model",
       false,
       false,
       TranslateLang::Ja,
       "",
       {"--language", "ko,en", "--translate", "ja", "--allow-network", "--no-save"}},
  };
  const fs::path single = make("z.wav");
  make("folder/b.mp4");
  make("folder/a.MOV");
  make("folder/notes.txt");
  make("folder/inner/c.mp4");
  // The single file stays first because it was dropped first. The folder then gives its own files
  // sorted, without notes.txt and the nested c.mp4.
  const std::vector<fs::path> order = {single, home_.home() / "media/folder/a.MOV",
                                       home_.home() / "media/folder/b.mp4"};
  // The starts log is shared by both cases: the first reads entries 0 to 2, the second entries 3
  // to 5.
  size_t runs_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    view_->items.clear();
    // Switched off here so that the check after the call proves that the job turns it on.
    view_->follow_tail = false;
    view_->auto_save_history = c.save;
    view_->local_only = c.local_only;
    view_->translate_lang = c.target;
    view_->model = c.model;
    view_->transcribe_media_paths({single.string(), (home_.home() / "media/folder").string()}, ui_);
    EXPECT_TRUE(view_->file_job_running);
    EXPECT_TRUE(view_->follow_tail);
    EXPECT_EQ(view_->nav_tab, kNavVideo);
    // A later change of a setting does not reach the running job.
    view_->model = "changed";
    ASSERT_TRUE(job_ends());
    view_->model = c.model;

    const auto pids = started_pids();
    // This must stop the test on a mismatch, since the loop below indexes pids by this count.
    ASSERT_EQ(pids.size(), runs_before + order.size());
    for (size_t i = 0; i < order.size(); ++i) {
      std::vector<std::string> expected = {"--transcribe-file", order[i].string()};
      expected.insert(expected.end(), c.flags.begin(), c.flags.end());
      EXPECT_EQ(logged_argv(pids[runs_before + i]), expected);
      // The run must be gone by the time the job reports its end, not merely have delivered its
      // text.
      EXPECT_TRUE(testing::process_gone(pids[runs_before + i]));
    }
    runs_before = pids.size();
    EXPECT_EQ(media_lines(),
              (std::vector<std::string>{"spoken in z.wav", "spoken in a.MOV", "spoken in b.mp4"}));
    EXPECT_TRUE(status_contains("progress b.mp4"));
  }
}

TEST_F(MediaJob, DropStartTextNamesTheFilesInTheInterfaceLanguage) {
  make("x/1.mp3");
  make("x/2.mp3");
  struct Case {
    UiLang lang;
    const char* text;
  };
  const std::vector<Case> cases = {
      {UiLang::Ko, "드래그앤드롭 영상 대본·자막(SRT) 추출 시작 (2개 파일): 1.mp3, 2.mp3"},
      {UiLang::En, "Starting Drag & Drop Script/SRT extraction (2 file(s)): 1.mp3, 2.mp3"},
      {UiLang::Ja, "ドラッグ＆ドロップ台本・SRT字幕抽出を開始 (2件): 1.mp3, 2.mp3"},
  };
  for (const auto& c : cases) {
    view_->ui_lang = c.lang;
    view_->transcribe_media_paths({(home_.home() / "media/x").string()}, ui_);
    ASSERT_FALSE(view_->status_log.empty());
    // Read straight after the call and before job_ends, because the runs add status lines of their
    // own behind this one.
    EXPECT_EQ(view_->status_log.back().str(), c.text);
    // Without this wait the next case would be refused as a second job.
    ASSERT_TRUE(job_ends());
  }
}

TEST_F(MediaJob, DropWithoutMediaOnlyShowsTheErrorLine) {
  const fs::path notes = make("notes.txt");
  view_->ui_lang = UiLang::En;
  view_->transcribe_media_paths({notes.string()}, ui_);
  EXPECT_FALSE(view_->file_job_running);
  EXPECT_EQ(view_->nav_tab, kNavVideo);
  EXPECT_TRUE(transcript_contains(
      "Please drag & drop a supported video or audio file (.mp4, .mov, .mkv, .mp3, .wav, .m4a, "
      "etc.)."));
  // Runs whatever was posted, so the empty start log also rules out a run that was merely
  // deferred.
  ui_.run_posted();
  EXPECT_TRUE(started_pids().empty());
}

TEST_F(MediaJob, OneJobAtATimeAndAGoneViewStopsItsRun) {
  hang_.set("1");
  const fs::path first = make("first.mp4");
  const fs::path second = make("second.mp4");
  view_->transcribe_media_paths({first.string(), second.string()}, ui_);
  ASSERT_TRUE(wait_until([&] { return status_contains("still working first.mp4"); }));

  const size_t items = view_->items.size();
  // Moved away from the video tab so that a refused drop can be seen to leave the tab alone.
  view_->nav_tab = kNavLive;
  view_->transcribe_media_paths({second.string()}, ui_);
  EXPECT_EQ(view_->status_log.back().str(), "이미 영상/오디오 대본 추출이 진행 중입니다.");
  EXPECT_EQ(view_->nav_tab, kNavLive);
  EXPECT_EQ(view_->items.size(), items);
  // The chooser button does nothing at all meanwhile.
  const auto status_before = view_->status_log;
  view_->import_video_file(ui_);
  EXPECT_TRUE(ui_.chooser_requests().empty());
  EXPECT_EQ(view_->status_log, status_before);

  const auto pids = started_pids();
  // The job holds two files but has started one, which shows that files run one after another.
  ASSERT_EQ(pids.size(), 1u);
  // Destroying the view in the middle of a run must end the process as well.
  view_.reset();
  ASSERT_TRUE(wait_until([&] { return testing::process_gone(pids[0]); }))
      << "the run of a dropped view kept running or was left as a zombie";
  // Nor is the second file started for a view that has gone.
  ui_.run_posted();
  EXPECT_EQ(started_pids().size(), 1u);
}

TEST_F(MediaJob, RunThatCannotStartIsReportedAndTheNextFileFollows) {
  // Both paths point at nothing, so neither the backend nor an interpreter for it can be started.
  ScopedEnv no_backend("RECORDER_NATIVE_BACKEND", (home_.home() / "none").string());
  ScopedEnv no_python("RECORDER_PYTHON", (home_.home() / "no-python").string());
  const fs::path first = make("first.mp4");
  const fs::path second = make("second.mp4");
  view_->transcribe_media_paths({first.string(), second.string()}, ui_);
  ASSERT_TRUE(job_ends());
  // The job must go on after the first failure; each message carries its own path, so finding both
  // shows that both files were tried.
  EXPECT_TRUE(
      transcript_contains("영상 대본 추출 프로세스를 시작하지 못했습니다: " + first.string()));
  EXPECT_TRUE(
      transcript_contains("영상 대본 추출 프로세스를 시작하지 못했습니다: " + second.string()));
}

TEST_F(MediaJob, ChooserAsksInTheInterfaceLanguageAndRunsTheChosenFile) {
  const fs::path clip = make("chosen clip.m4a");
  view_->ui_lang = UiLang::Ja;
  view_->translate_lang = TranslateLang::Es;
  view_->import_video_file(ui_);
  // Settings are taken when the job starts, not when the file has been chosen.
  view_->translate_lang = TranslateLang::Ko;
  EXPECT_TRUE(view_->file_job_running);
  EXPECT_EQ(view_->nav_tab, kNavVideo);
  EXPECT_EQ(view_->status_log.back().str(), "文字起こしする動画・音声ファイルを選択してください…");
  ASSERT_EQ(ui_.chooser_requests().size(), 1u);
  const FileChooserRequest& request = ui_.chooser_requests().front();
  EXPECT_EQ(request.title, "台本と字幕(SRT/VTT)を抽出する動画・音声ファイルを選択してください");
  EXPECT_FALSE(request.allow_multiple);
  EXPECT_FALSE(request.choose_folders);
  // The chooser offers 11 extensions, fewer than a drop accepts; "ogg" and "opus", for example,
  // are missing here.
  EXPECT_EQ(request.extensions, (std::vector<std::string>{"mp4", "mov", "mkv", "m4v", "webm", "avi",
                                                          "mp3", "wav", "m4a", "aac", "flac"}));
  // The answer has a space in front and a newline behind. Both must be trimmed, while the space
  // inside "chosen clip.m4a" has to survive.
  ASSERT_TRUE(ui_.answer_chooser({" " + clip.string() + "\n"}));
  ASSERT_TRUE(job_ends());
  EXPECT_EQ(media_lines(), std::vector<std::string>{"spoken in chosen clip.m4a"});
  const auto pids = started_pids();
  ASSERT_EQ(pids.size(), 1u);
  // "es" was set when the chooser opened and "ko" only afterwards, so this argument shows which
  // moment counts.
  EXPECT_EQ(logged_argv(pids[0]),
            (std::vector<std::string>{"--transcribe-file", clip.string(), "--language", "ko,en",
                                      "--translate", "es", "--local-only", "--model-choice",
                                      "apple-ane"}));
}

TEST_F(MediaJob, ChosenFileThatCannotRunIsReported) {
  ScopedEnv no_backend("RECORDER_NATIVE_BACKEND", (home_.home() / "none").string());
  ScopedEnv no_python("RECORDER_PYTHON", (home_.home() / "no-python").string());
  view_->import_video_file(ui_);
  ASSERT_TRUE(ui_.answer_chooser({make("a.mp4").string()}));
  ASSERT_TRUE(job_ends());
  ASSERT_EQ(view_->items.size(), 1u);
  // Unlike the message for dropped files, this one does not name the path.
  EXPECT_EQ(view_->items.back().text.str(), "영상 대본 추출 프로세스를 시작하지 못했습니다.");
}

TEST_F(MediaJob, CancelledChooserEndsTheJobQuietly) {
  // An answer with no path and one with a blank path both count as cancelling.
  const std::vector<std::vector<std::string>> answers = {{}, {"  \n"}};
  for (const auto& answer : answers) {
    view_->import_video_file(ui_);
    ASSERT_TRUE(ui_.answer_chooser(answer));
    ASSERT_TRUE(job_ends());
    EXPECT_TRUE(view_->items.empty());
  }
  EXPECT_TRUE(started_pids().empty());

  // A view dropped while its chooser is open runs nothing when the answer comes.
  view_->import_video_file(ui_);
  view_.reset();
  // The request outlives the view, so its callback has to cope with a view that no longer exists.
  ASSERT_TRUE(ui_.answer_chooser({make("late.mp4").string()}));
  ui_.run_posted();
  EXPECT_TRUE(started_pids().empty());
}

}  // namespace
}  // namespace studio
