// caption_studio as a program under a private X server: the window it opens, the backend it
// starts, and that every way of quitting leaves no child behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/app/studio/virtual_display.h"

namespace studio::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStudio = LC_BINARY_DIR "/bin/caption_studio";
// Under the leak checker, what the desktop libraries keep to the end is not reported.
const std::string kLeakSuppressions =
    "suppressions=" LC_SOURCE_DIR "/tests/app/studio/lsan_desktop_libraries.supp";
const std::string kFakeBackend = LC_SOURCE_DIR "/tests/support/fake_viza_backend.py";

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 15s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A process that exists, zombies included: the test is a subreaper, so a child that
// caption_studio left unreaped comes to us and stays visible.
bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

class CaptionStudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto display = VirtualDisplay::start();
    ASSERT_TRUE(display) << display.error().describe();
    display_.emplace(std::move(*display));
    std::string dir = (fs::temp_directory_path() / "studio_window_XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    home_ = dir;
    fs::create_directories(home_ / "Library/Application Support/Quenda");
    fs::create_directories(log_dir());
    // An engine that needs no model folder, so the backend starts at once.
    std::ofstream(home_ / "Library/Application Support/Quenda/settings.txt") << "model=apple-ane\n";
  }
  void TearDown() override {
    studio_.reset();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  fs::path log_dir() const { return home_ / "backend_log"; }

  base::SpawnOptions studio_options(std::vector<std::string> args) const {
    base::SpawnOptions options;
    options.argv = {kStudio};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = {{"HOME", home_.string()},
                   {"DISPLAY", display_->name()},
                   {"RECORDER_NATIVE_BACKEND", kFakeBackend},
                   {"FAKE_BACKEND_LOG_DIR", log_dir().string()},
                   {"XDG_RUNTIME_DIR", home_.string()},
                   {"LSAN_OPTIONS", kLeakSuppressions}};
    options.unset_env = {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    options.pipe_stdout = false;
    options.pipe_stderr = true;
    return options;
  }

  // Starts caption_studio and waits for its window and its backend.
  void start_studio(std::vector<std::string> args = {}) {
    auto child = base::ChildProcess::spawn(studio_options(std::move(args)));
    ASSERT_TRUE(child) << child.error().describe();
    studio_.emplace(std::move(*child));
    ASSERT_TRUE(wait_until([&] {
      window_ = find_window(display_->name(), "Zelo Viza");
      return window_.has_value();
    })) << "no window titled Zelo Viza";
    ASSERT_TRUE(wait_until([&] { return !read_file(log_dir() / "starts").empty(); }))
        << "no backend started";
    backend_pid_ = std::stoi(read_file(log_dir() / "starts"));
  }

  base::ExitStatus wait_for_exit() {
    if (!wait_until([&] { return studio_->try_wait().has_value(); })) {
      ADD_FAILURE() << "caption_studio did not quit";
      studio_->kill();  // so a failure never hangs the suite
    }
    return studio_->wait();
  }

  fs::path home_;
  std::optional<VirtualDisplay> display_;
  std::optional<base::ChildProcess> studio_;
  std::optional<WindowInfo> window_;
  pid_t backend_pid_ = -1;
};

TEST_F(CaptionStudioTest, OpensOneCentredWindowWithItsSizesAndPassesItsArguments) {
  start_studio({"--extra", "값"});
  EXPECT_EQ(window_->width, 860);
  EXPECT_EQ(window_->height, 580);
  // Centred on the 1280x1024 screen.
  EXPECT_EQ(window_->x, (1280 - 860) / 2);
  EXPECT_EQ(window_->y, (1024 - 580) / 2);
  EXPECT_NE(window_size_hints(display_->name(), window_->id)
                .find("program specified minimum size: 360 by 136"),
            std::string::npos);
  const std::string argv = read_file(log_dir() / (std::to_string(backend_pid_) + ".argv"));
  EXPECT_TRUE(argv.starts_with(R"(["--extra", "값", "--source", "both")")) << argv;
  studio_->terminate();
  EXPECT_TRUE(wait_for_exit().success());
}

struct QuitCase {
  const char* name;
  std::function<void(CaptionStudioTest&)> quit;
};

class QuitTest : public CaptionStudioTest, public ::testing::WithParamInterface<QuitCase> {
 public:
  // A close that arrives before the toolkit has set up the window's protocols is lost, so ask
  // again until the program has quit (a busy machine can delay that set-up).
  void close_window() {
    for (int attempt = 0; attempt < 30; ++attempt) {
      ASSERT_TRUE(request_window_close(display_->name(), window_->id));
      if (wait_until([&] { return studio_->try_wait().has_value(); }, 1s)) return;
    }
  }
  void signal_studio(int number) { ::kill(studio_->pid(), number); }
};

TEST_P(QuitTest, QuitsCleanlyAndLeavesNoChild) {
  start_studio();
  ASSERT_TRUE(process_exists(backend_pid_));
  GetParam().quit(static_cast<CaptionStudioTest&>(*this));
  const base::ExitStatus status = wait_for_exit();
  EXPECT_TRUE(status.success()) << "code " << status.code << " signal " << status.signal;
  EXPECT_TRUE(wait_until([&] { return !process_exists(backend_pid_); }, 3s))
      << "backend " << backend_pid_ << " left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Ways, QuitTest,
    ::testing::Values(
        QuitCase{"window_closed",
                 [](CaptionStudioTest& t) { static_cast<QuitTest&>(t).close_window(); }},
        QuitCase{"sigterm",
                 [](CaptionStudioTest& t) { static_cast<QuitTest&>(t).signal_studio(SIGTERM); }},
        QuitCase{"sigint",
                 [](CaptionStudioTest& t) { static_cast<QuitTest&>(t).signal_studio(SIGINT); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptionStudioTest, WithoutADisplayItSaysSoAndStartsNothing) {
  base::SpawnOptions options = studio_options({});
  options.env.erase("DISPLAY");
  options.unset_env.push_back("DISPLAY");
  auto output = base::run_process(options, std::chrono::seconds(20));
  ASSERT_TRUE(output) << output.error().describe();
  EXPECT_FALSE(output->status.success());
  EXPECT_TRUE(output->err.starts_with("창 열기 실패: ")) << output->err;
  EXPECT_TRUE(read_file(log_dir() / "starts").empty());
}

}  // namespace
}  // namespace studio::testing
