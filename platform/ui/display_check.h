// Whether a window can be opened at all, asked before Qt starts (Qt aborts the process when its
// platform cannot connect).
// Thread-safe: reads the environment and tries one connection.
#pragma once

#include <string>

#include "base/error.h"

namespace platform::ui {

// Succeeds when QT_QPA_PLATFORM names a platform without a display server ("offscreen",
// "minimal", "vnc"), when a Wayland display is named, or when the X display named by DISPLAY
// accepts a connection. Fails (domain "display") with the reason otherwise.
base::Result<void> check_display();

}  // namespace platform::ui
