/*
 * Predicts from the environment whether the toolkit will find a display, and tries a real
 * connection only for X. The tests run from cheap to costly: platforms without a server, then
 * Wayland by name, then X. In the first two cases the probe returned is an empty base object; for
 * X it owns the open connection.
 */
#include "platform/ui/display_check.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <string_view>

namespace platform::ui {
namespace {

constexpr std::string_view kHeadlessPlatforms[] = {"offscreen", "minimal", "vnc"};

// Unset and empty variables look the same to the callers.
std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

class XcbProbe final : public DisplayProbe {
 public:
  explicit XcbProbe(xcb_connection_t* connection) : connection_(connection) {}
  ~XcbProbe() override { xcb_disconnect(connection_); }

 private:
  xcb_connection_t* connection_;
};

}  // namespace

base::Result<std::unique_ptr<DisplayProbe>> check_display() {
  const std::string platform = env_text("QT_QPA_PLATFORM");
  for (std::string_view headless : kHeadlessPlatforms) {
    // A prefix match also accepts a name followed by options, such as "offscreen:...".
    if (platform.starts_with(headless)) return std::make_unique<DisplayProbe>();
  }
  const bool wants_wayland = platform.starts_with("wayland");
  // Another explicit platform, such as "xcb", skips this even when WAYLAND_DISPLAY is set and is
  // judged by the X connection.
  if ((wants_wayland || platform.empty()) && !env_text("WAYLAND_DISPLAY").empty()) {
    return std::make_unique<DisplayProbe>();
  }
  if (wants_wayland) return base::fail("display", -1, "WAYLAND_DISPLAY is not set");

  const std::string display = env_text("DISPLAY");
  if (display.empty()) {
    return base::fail("display", -1, "no display: DISPLAY and WAYLAND_DISPLAY are not set");
  }
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns an object even on failure, so the error must be asked for, and the failed
  // connection still has to be released.
  const int error = xcb_connection_has_error(connection);
  if (error != 0) {
    xcb_disconnect(connection);
    return base::fail("display", error, "cannot connect to X display \"" + display + "\"");
  }
  return std::make_unique<XcbProbe>(connection);
}

}  // namespace platform::ui
