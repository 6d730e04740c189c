// Revealing a file, against fake gdbus, dbus-send and xdg-open programs that record their
// arguments (one a line) and exit as told.
#include "platform/desktop/file_manager_reveal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/child_process.h"

namespace platform::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Missing means that no script is written at all. The other values write a script that records its
// call and then ends in its own way.
enum class Fake { Missing, Succeeds, Fails, Hangs };

// Each instance owns a fresh temporary directory holding both the scripts and their logs.
// options() passes that directory on, so a reveal must finish before its FakeTools is destroyed.
class FakeTools {
 public:
  FakeTools() {
    std::string pattern = (fs::temp_directory_path() / "reveal-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, which is why the pattern is a mutable string. The
    // pointer it returns is into that string, and dir_ takes a copy.
    dir_ = fs::path(mkdtemp(pattern.data()));
  }
  ~FakeTools() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    fs::remove_all(dir_, ignored);
  }

  void install(const std::string& name, Fake behaviour) {
    if (behaviour == Fake::Missing) return;
    const fs::path script = dir_ / name;
    std::ofstream out(script);
    // Arguments are written before the script exits or hangs, so failing and hanging tools leave a
    // record too. The log is appended to, so several calls add up in order, and an empty argument
    // shows as a blank line.
    out << "#!/bin/sh\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << log(name).string() << "'\n";
    switch (behaviour) {
      case Fake::Succeeds:
        out << "exit 0\n";
        break;
      case Fake::Fails:
        out << "echo 'no such service' >&2\nexit 1\n";
        break;
      case Fake::Hangs:
        // exec puts sleep in the shell's own process, so killing the child ends the sleep as well,
        // with no grandchild left holding the output pipes.
        out << "exec /bin/sleep 30\n";
        break;
      case Fake::Missing:
        break;
    }
    // Closing flushes the script and releases it for running: Linux refuses to execute a file that
    // is still open for writing.
    out.close();
    chmod(script.c_str(), 0700);
  }

  // The arguments of each call, one a line; empty when the tool never ran.
  std::string recorded(const std::string& name) const {
    // If the log doesn't exist the stream fails to open, nothing is copied, and the result is an
    // empty string.
    std::ifstream in(log(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  RevealOptions options(std::chrono::milliseconds limit = 5s) const {
    return RevealOptions{dir_.string(), limit};
  }

 private:
  fs::path log(const std::string& name) const { return dir_ / (name + ".args"); }
  fs::path dir_;
};

// Mirrors the scripts' printf format: the last argument gets a newline too, so {"a", ""} gives
// "a\n\n".
std::string lines(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += arg + "\n";
  return text;
}

// gdbus parses each parameter as GVariant text, so the URI sits in single quotes inside a one-item
// array. A raw quote or backslash in it would change what is parsed.
std::string gdbus_args(const std::string& uri) {
  return lines({"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                "/org/freedesktop/FileManager1", "--method",
                "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""});
}

// dbus-send takes its types from prefixes. With --print-reply it waits for the answer, so a
// refused call shows in its exit status.
std::string dbus_send_args(const std::string& uri) {
  return lines({"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                "array:string:" + uri, "string:"});
}

// gdbus has no flag of its own because it is tried first and runs whenever it is installed. A
// false flag means either that an earlier tool succeeded or that this one is missing.
struct FallbackCase {
  const char* name;
  Fake gdbus;
  Fake dbus_send;
  Fake xdg_open;
  const char* expected_tool;  // nullptr: the reveal fails
  bool dbus_send_runs;
  bool xdg_open_runs;
};

TEST(RevealInFileManager, TriesTheToolsInOrderUntilOneSucceeds) {
  const FallbackCase cases[] = {
      {"gdbus answers", Fake::Succeeds, Fake::Succeeds, Fake::Succeeds, "gdbus", false, false},
      {"gdbus refused", Fake::Fails, Fake::Succeeds, Fake::Succeeds, "dbus-send", true, false},
      {"no gdbus", Fake::Missing, Fake::Succeeds, Fake::Succeeds, "dbus-send", true, false},
      {"no file manager service", Fake::Fails, Fake::Fails, Fake::Succeeds, "xdg-open", true, true},
      {"no D-Bus tools", Fake::Missing, Fake::Missing, Fake::Succeeds, "xdg-open", false, true},
      {"gdbus hangs", Fake::Hangs, Fake::Succeeds, Fake::Succeeds, "dbus-send", true, false},
      {"nothing works", Fake::Fails, Fake::Missing, Fake::Fails, nullptr, false, true},
      {"no tools at all", Fake::Missing, Fake::Missing, Fake::Missing, nullptr, false, false},
  };
  const std::string path = "/home/user/Desktop/zelo_clip_20260101_120000.srt";
  const std::string uri = "file://" + path;
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New tools for each row keep one row's logs and scripts out of the next.
    FakeTools tools;
    tools.install("gdbus", c.gdbus);
    tools.install("dbus-send", c.dbus_send);
    tools.install("xdg-open", c.xdg_open);
    const auto started = std::chrono::steady_clock::now();
    // The limit is 500 ms and the hanging script sleeps for 30 s, so finishing under 20 s proves
    // the cut-off while leaving room for a slow machine.
    base::Result<std::string> shown = reveal_in_file_manager(path, tools.options(500ms));
    // A hanging tool is cut off at its limit, not waited for to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    if (c.expected_tool) {
      ASSERT_TRUE(shown.has_value()) << shown.error().describe();
      EXPECT_EQ(*shown, c.expected_tool);
    } else {
      ASSERT_FALSE(shown.has_value());
      EXPECT_EQ(shown.error().domain, "desktop");
      EXPECT_NE(shown.error().message.find("xdg-open"), std::string::npos);
    }
    EXPECT_EQ(tools.recorded("gdbus"), c.gdbus == Fake::Missing ? "" : gdbus_args(uri));
    EXPECT_EQ(tools.recorded("dbus-send"), c.dbus_send_runs ? dbus_send_args(uri) : "");
    // xdg-open is given the containing folder, since opening the file itself would start an
    // application for it.
    EXPECT_EQ(tools.recorded("xdg-open"), c.xdg_open_runs ? "/home/user/Desktop\n" : "");
  }
}

TEST(RevealInFileManager, EncodesEveryByteThatCouldBreakAnArgument) {
  // Quotes, a comma (dbus-send's item separator), spaces, a backslash, '%' and Korean.
  const std::string path = "/tmp/a b/it's, \"x\"\\y%z/클립 1.srt";
  const std::string uri = file_uri_for_path(path);
  // '%' can't be in this list because every escape starts with it: "y%z" becomes "y%25z", and the
  // first Korean syllable becomes %ED%81%B4, one escape per UTF-8 byte.
  EXPECT_EQ(uri.find_first_of("'\", \\"), std::string::npos) << uri;

  // Python's own quoting with "/" kept is the reference.
  base::SpawnOptions python;
  // The path travels as an argument, not inside the script text, so Python needs no quoting of it.
  // write() adds no newline, which lets the outputs be compared exactly.
  python.argv = {"/usr/bin/python3", "-c",
                 "import sys, urllib.parse; sys.stdout.write('file://' + "
                 "urllib.parse.quote(sys.argv[1].encode(), safe='/'))",
                 path};
  base::Result<base::ChildProcess::Output> reference = base::run_process(python, 20s);
  ASSERT_TRUE(reference.has_value()) << reference.error().describe();
  ASSERT_TRUE(reference->status.success()) << reference->err;
  EXPECT_EQ(uri, reference->out);

  FakeTools tools;
  // With both D-Bus tools failing, one reveal passes the same path through all three argument
  // forms.
  tools.install("gdbus", Fake::Fails);
  tools.install("dbus-send", Fake::Fails);
  tools.install("xdg-open", Fake::Succeeds);
  ASSERT_TRUE(reveal_in_file_manager(path, tools.options()).has_value());
  EXPECT_EQ(tools.recorded("gdbus"), gdbus_args(uri));
  EXPECT_EQ(tools.recorded("dbus-send"), dbus_send_args(uri));
  // The folder goes to xdg-open as one argument, unencoded.
  EXPECT_EQ(tools.recorded("xdg-open"), "/tmp/a b/it's, \"x\"\\y%z\n");
}

TEST(RevealInFileManager, RefusesPathsItCannotPassSafely) {
  FakeTools tools;
  tools.install("gdbus", Fake::Succeeds);
  tools.install("xdg-open", Fake::Succeeds);
  // The explicit length 8 keeps the NUL and the "b" after it. Without it the string would end at
  // "/tmp/a", an ordinary absolute path.
  for (const std::string& path :
       {std::string(""), std::string("relative/clip.srt"), std::string("-R"),
        std::string("/tmp/a\nb.srt"), std::string("/tmp/a\0b", 8)}) {
    SCOPED_TRACE(path);
    base::Result<std::string> shown = reveal_in_file_manager(path, tools.options());
    ASSERT_FALSE(shown.has_value());
    EXPECT_EQ(shown.error().code, -1);
  }
  // Both logs are still empty after all five paths, so the refusal comes before any tool is
  // started.
  EXPECT_EQ(tools.recorded("gdbus"), "");
  EXPECT_EQ(tools.recorded("xdg-open"), "");
}

TEST(FileManagerRevealer, ReturnsAtOnceAndRunsTheRevealsInOrder) {
  FakeTools tools;
  // With only xdg-open installed, each accepted reveal leaves exactly one folder line, and the
  // shared log shows their order.
  tools.install("gdbus", Fake::Missing);
  tools.install("dbus-send", Fake::Missing);
  tools.install("xdg-open", Fake::Succeeds);
  {
    // The inner block destroys the revealer while the scripts still exist and before the final
    // check reads the log.
    FileManagerRevealer revealer(tools.options());
    revealer.reveal("/srv/one/a.srt");
    revealer.reveal("relative.srt");  // refused and logged; the next one still runs
    revealer.reveal("/srv/two/b.ass");
    // Reveals run in the background, so the log is only complete once the queue is idle. The
    // refused path adds no line.
    revealer.wait_idle();
    EXPECT_EQ(tools.recorded("xdg-open"), "/srv/one\n/srv/two\n");
    revealer.reveal("/srv/three/c.srt");
  }
  // The destructor let the queued reveal finish.
  EXPECT_EQ(tools.recorded("xdg-open"), "/srv/one\n/srv/two\n/srv/three\n");
}

}  // namespace
}  // namespace platform::desktop
