// SIGINT and SIGTERM end the Qt event loop instead of the process, so the window and its view
// are dropped normally and the children ended. The handler only writes a byte to a pipe; the
// event loop reads it and quits.
// Thread rule: install once, on the UI thread, after the QApplication exists.
#pragma once

#include "base/error.h"

namespace platform::ui {

// Installs the handlers; fails when the pipe or the handlers cannot be set up.
base::Result<void> quit_on_termination_signals();

}  // namespace platform::ui
