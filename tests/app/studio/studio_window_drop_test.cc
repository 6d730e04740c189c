// Files dropped onto caption_studio's window, in-process on Qt's offscreen platform: the drop
// reaches the view, the backend's file run gets the dropped file, and its line is shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QUrl>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ui/qt_ui_context.h"
#include "platform/ui/studio_window.h"
#include "tests/app/core/temp_home.h"

// Under the leak checker, what the desktop libraries under Qt keep to the end is not ours.
extern "C" const char* __lsan_default_suppressions() {
  // The leak checker looks this function up by its exact C name. Each line is one rule that drops
  // leaks whose stack passes through the named library.
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFakeFileBackend = LC_SOURCE_DIR "/tests/support/fake_file_backend.py";

// A file that does not exist yet reads as an empty string, so file_runs reports no runs before the
// log is created.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One QApplication serves the whole suite, while each test gets its own home folder, UI context
// and window. The widgets live on the test thread, so the tests have to pump Qt's events
// themselves through wait_until.
class StudioWindowDrop : public ::testing::Test {
 protected:
  // The platform variable has to be set before the QApplication is constructed, because that is
  // when Qt chooses its platform plugin.
  static void SetUpTestSuite() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so these are
    // static and not locals that would dangle after this function.
    static int argc = 1;
    static char name[] = "studio_window_drop_test";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
  }

  // Folders, settings and environment come first and the window last, so whatever the window reads
  // or starts already sees this test's values.
  void SetUp() override {
    home_ = home_dir_.home();
    fs::create_directories(home_ / "Library/Application Support/Quenda");
    fs::create_directories(home_ / "log");
    // An engine that needs no model folder, so the live backend starts at once.
    std::ofstream(home_ / "Library/Application Support/Quenda/settings.txt") << "model=apple-ane\n";
    runtime_env_.set(home_.string());
    log_env_.set((home_ / "log").string());
    ui_ = std::make_unique<platform::ui::QtUiContext>();
    window_ = std::make_unique<platform::ui::StudioWindow>(std::vector<std::string>{}, *ui_);
  }

  void TearDown() override {
    // The window was built with a reference to *ui_, so it has to go before the context does.
    window_.reset();
    ui_.reset();
  }

  // Queued Qt events are handled only while processEvents runs, so a plain sleep here would leave
  // the window's state unchanged until the limit of 15 seconds.
  bool wait_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < give_up) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  // The caller keeps ownership: drag and drop events only borrow the pointer, so the data must
  // outlive the event.
  static std::unique_ptr<QMimeData> urls(const std::vector<QUrl>& list) {
    auto data = std::make_unique<QMimeData>();
    data->setUrls(QList<QUrl>(list.begin(), list.end()));
    return data;
  }

  bool enter_accepted(const QMimeData& data) {
    // A drag event starts out ignored, so isAccepted() is true only if a handler accepted it.
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window_.get(), &enter);
    return enter.isAccepted();
  }

  std::string shown_text() const {
    auto* text = window_->findChild<QPlainTextEdit*>(QStringLiteral("transcript"));
    return text == nullptr ? std::string() : text->toPlainText().toStdString();
  }

  // The argv of each file run, in start order.
  std::vector<std::vector<std::string>> file_runs() const {
    // The log's "starts" file holds one pid per line, and <pid>.argv holds that process's
    // arguments as a JSON array. An argv file that is absent or incomplete makes parse throw.
    std::vector<std::vector<std::string>> runs;
    std::istringstream starts(read_file(home_ / "log" / "starts"));
    for (std::string pid; std::getline(starts, pid);) {
      auto argv = nlohmann::json::parse(read_file(home_ / "log" / (pid + ".argv")))
                      .get<std::vector<std::string>>();
      // The live backend is started from the same program, so its entries are skipped by their
      // first argument.
      if (!argv.empty() && argv.front() == "--transcribe-file") runs.push_back(argv);
    }
    return runs;
  }

  static QApplication* app_;
  studio::testing::TempHome home_dir_;
  // The two variables that depend on the home folder start out unset and get their paths in SetUp.
  studio::testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", std::nullopt};
  studio::testing::ScopedEnv backend_env_{"RECORDER_NATIVE_BACKEND", kFakeFileBackend};
  studio::testing::ScopedEnv log_env_{"FAKE_BACKEND_LOG_DIR", std::nullopt};
  fs::path home_;
  std::unique_ptr<platform::ui::QtUiContext> ui_;
  std::unique_ptr<platform::ui::StudioWindow> window_;
};

QApplication* StudioWindowDrop::app_ = nullptr;

TEST_F(StudioWindowDrop, DroppedFileRunsTheBackendAndItsLineIsShown) {
  const fs::path clip = home_ / "talk.mp4";
  std::ofstream(clip) << "x";
  auto data = urls({QUrl::fromLocalFile(QString::fromStdString(clip.string()))});
  // This is more than a check: Qt delivers a drop to the widget that accepted the drag before it,
  // so without this step the drop below would reach nobody.
  ASSERT_TRUE(enter_accepted(*data));
  QDropEvent drop(QPointF(20, 20), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window_.get(), &drop);
  EXPECT_TRUE(drop.isAccepted());
  // Checked before any events are pumped, so the drop handler itself must have marked the job as
  // running. Otherwise the wait below could succeed before the job began.
  EXPECT_TRUE(window_->view().file_job_running);
  ASSERT_TRUE(wait_until([&] { return !window_->view().file_job_running; }));
  // A separate wait, so the test does not assume that the text is already on screen when the
  // running flag falls.
  ASSERT_TRUE(wait_until([&] {
    return shown_text().find("[영상] spoken in talk.mp4") != std::string::npos;
  })) << shown_text();
  const studio::TranscriptView& view = window_->view();
  // Languages are taken from the view, so the expectation follows its current settings instead of
  // repeating defaults.
  std::vector<std::string> expected = {
      "--transcribe-file",  clip.string(),    "--language",
      view.asr_langs.arg(), "--translate",    std::string(view.translate_lang.code()),
      "--local-only",       "--model-choice", "apple-ane"};
  // Index 6 is "--local-only": the flag, clip, "--language", its value, "--translate" and its
  // value fill 0 to 5. Adding an argument before it shifts this index.
  if (!view.local_only) expected[6] = "--allow-network";
  const auto runs = file_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], expected);
}

// Covers two near misses: a URL list whose entry is not a local file, and a local path offered as
// plain text instead of a URL.
TEST_F(StudioWindowDrop, DragWithoutLocalFilesIsRefused) {
  auto web = urls({QUrl(QStringLiteral("https://example.org/clip.mp4"))});
  EXPECT_FALSE(enter_accepted(*web));
  QMimeData plain;
  plain.setText(QStringLiteral("/tmp/clip.mp4"));
  EXPECT_FALSE(enter_accepted(plain));
}

}  // namespace
