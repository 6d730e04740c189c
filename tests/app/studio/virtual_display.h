// A private X server (Xvfb) on a free display number for the length of a test, and the X calls
// the window tests need: finding a window by title, its geometry and size hints, asking it to
// close.
#pragma once

#include <xcb/xcb.h>

#include <optional>
#include <string>

#include "base/child_process.h"
#include "base/error.h"

namespace studio::testing {

class VirtualDisplay {
 public:
  // Starts Xvfb on a display number it picks itself and waits for it to accept connections.
  // Fails with the reason (Xvfb missing, never ready).
  static base::Result<VirtualDisplay> start();

  const std::string& name() const { return name_; }  // ":N"

 private:
  VirtualDisplay(std::string name, base::ChildProcess server)
      : name_(std::move(name)), server_(std::move(server)) {}
  std::string name_;
  base::ChildProcess server_;
};

struct WindowInfo {
  std::string id;  // "0x…"
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
};

// The top-level window with exactly this title, from `xwininfo -root -tree`.
std::optional<WindowInfo> find_window(const std::string& display, const std::string& title);
// The WM_NORMAL_HINTS text of a window, from `xprop`.
std::string window_size_hints(const std::string& display, const std::string& window_id);
// The atom of `name` on an open connection; XCB_ATOM_NONE when the server does not answer.
xcb_atom_t intern_atom(xcb_connection_t* connection, const char* name);
// Sends the window manager's close request (WM_DELETE_WINDOW), as a close button would.
bool request_window_close(const std::string& display, const std::string& window_id);

}  // namespace studio::testing
