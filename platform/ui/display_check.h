// Whether a window can be opened at all, asked before Qt starts (Qt aborts the process when its
// platform cannot connect).
// Thread-safe: reads the environment and tries one connection.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace platform::ui {

// The connection that proved the X display works, held open until the toolkit has its own: an
// X server resets when its last client leaves and refuses connections meanwhile.
class DisplayProbe {
 public:
  virtual ~DisplayProbe() = default;
};

// Succeeds when QT_QPA_PLATFORM names a platform without a display server ("offscreen",
// "minimal", "vnc"), when a Wayland display is named, or when the X display named by DISPLAY
// accepts a connection. Fails (domain "display") with the reason otherwise. Keep the result
// until the QApplication exists.
base::Result<std::unique_ptr<DisplayProbe>> check_display();

}  // namespace platform::ui
