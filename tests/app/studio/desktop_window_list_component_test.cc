// The audio-application list's desktop fallback against a real X server with a real window
// manager (Xvfb and openbox): a window that names its process shows up with its pid, its title
// and its class, Korean included.
#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/core/audio_apps.h"
#include "tests/app/core/temp_home.h"
#include "tests/app/studio/virtual_display.h"

namespace studio::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOpenbox = "/usr/bin/openbox";
constexpr const char* kXprop = "/usr/bin/xprop";

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A mapped top-level window of this process with the properties a desktop application sets.
class ProbeWindow {
 public:
  ProbeWindow(const std::string& display, const std::string& title, const std::string& wm_class)
      : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_) != 0) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    const xcb_window_t window = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window,
                        intern_atom(connection_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window,
                        intern_atom(connection_, "_NET_WM_NAME"),
                        intern_atom(connection_, "UTF8_STRING"), 8,
                        static_cast<uint32_t>(title.size()), title.data());
    // WM_CLASS is the instance name and the class name, each ended by a NUL.
    const std::string classes = "probe" + std::string(1, '\0') + wm_class + std::string(1, '\0');
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS,
                        XCB_ATOM_STRING, 8, static_cast<uint32_t>(classes.size()), classes.data());
    xcb_map_window(connection_, window);
    xcb_flush(connection_);
    window_ = window;
    ok_ = true;
  }
  ~ProbeWindow() { xcb_disconnect(connection_); }
  ProbeWindow(const ProbeWindow&) = delete;
  ProbeWindow& operator=(const ProbeWindow&) = delete;

  bool ok() const { return ok_; }

  // A window mapped while the manager was still starting stays unmanaged; mapping it again
  // sends the manager the request it missed.
  void map_again() {
    xcb_unmap_window(connection_, window_);
    xcb_map_window(connection_, window_);
    xcb_flush(connection_);
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t window_ = 0;
  bool ok_ = false;
};

bool root_property_set(const std::string& display, const char* property) {
  base::SpawnOptions options;
  options.argv = {kXprop, "-display", display, "-root", property};
  auto output = base::run_process(options, 10s);
  return output && output->status.success() && output->out.find("window id #") != std::string::npos;
}

// Openbox announces itself before it has started its client list; a window mapped in between is
// never managed, so wait for both.
bool window_manager_ready(const std::string& display) {
  return root_property_set(display, "_NET_SUPPORTING_WM_CHECK") &&
         root_property_set(display, "_NET_CLIENT_LIST");
}

TEST(DesktopWindowList, WindowOfARunningProgramIsListedWithItsPid) {
  ASSERT_TRUE(std::filesystem::exists(kOpenbox)) << "openbox is missing (Debian package openbox)";
  auto display = VirtualDisplay::start();
  ASSERT_TRUE(display) << display.error().describe();
  base::SpawnOptions wm;
  wm.argv = {kOpenbox};
  wm.env = {{"DISPLAY", display->name()}};
  wm.pipe_stdout = false;
  wm.pipe_stderr = true;
  auto window_manager = base::ChildProcess::spawn(wm);
  ASSERT_TRUE(window_manager) << window_manager.error().describe();
  ASSERT_TRUE(wait_until([&] { return window_manager_ready(display->name()); }))
      << "openbox never took over the display";

  TempHome home;
  ScopedEnv display_env("DISPLAY", display->name());
  // No capture tool, so the list comes from the desktop.
  ScopedEnv no_tool("RECORDER_AUDIO_TAP", std::nullopt);
  const std::string title = "회의 녹음 — Probe";
  ProbeWindow window(display->name(), title, "ProbeRecorder");
  ASSERT_TRUE(window.ok()) << "cannot connect to " << display->name();

  std::optional<AudioAppInfo> found;
  std::string last_listing;
  int attempts = 0;
  ASSERT_TRUE(wait_until([&] {
    if (++attempts % 20 == 0) window.map_again();
    last_listing = desktop_window_app_list().value_or("(the window list could not be read)");
    for (const AudioAppInfo& app : list_audio_apps_blocking(LocatorRoots{})) {
      if (app.pid == ::getpid()) found = app;
    }
    return found.has_value();
  })) << "the probe window never appeared in the list; the desktop listed:\n"
      << last_listing << "\nopenbox running: " << !window_manager->try_wait().has_value();
  EXPECT_EQ(found->name, title);
  EXPECT_EQ(found->bundle_id, "ProbeRecorder");
}

}  // namespace
}  // namespace studio::testing
