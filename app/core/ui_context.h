// What view operations need of the window system: posting work to the UI thread, timers, redraw
// requests, the clipboard, a file chooser, revealing a file, opening a URL, and the time. The Qt
// host provides the real one; tests use a fake with a manual queue and a manual clock.
// Thread rule: post() may be called from any thread; everything else on the UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace studio {

using UiTask = std::function<void()>;
using TimerId = uint64_t;

struct FileChooserRequest {
  std::string title;
  bool choose_folders = false;
  bool allow_multiple = false;
  // File name extensions offered (without the dot); empty for any file.
  std::vector<std::string> extensions;
};

class UiContext {
 public:
  virtual ~UiContext() = default;

  // Runs `task` on the UI thread later, after tasks posted before it. Tasks posted after the
  // window has gone are dropped.
  virtual void post(UiTask task) = 0;

  // Runs `task` once on the UI thread after `delay` of this context's clock. Cancelling a timer
  // that has run or was cancelled does nothing.
  virtual TimerId start_timer(base::Clock::Duration delay, UiTask task) = 0;
  virtual void cancel_timer(TimerId id) = 0;

  // Asks for the window to be drawn again from the view.
  virtual void request_redraw() = 0;

  // Puts plain text on the clipboard.
  virtual void set_clipboard_text(std::string text) = 0;

  // Shows a file chooser; `done` runs later on the UI thread with the chosen paths, or with none
  // when the user cancelled.
  virtual void choose_files(FileChooserRequest request,
                            std::function<void(std::vector<std::string>)> done) = 0;

  // Shows the file in the desktop's file manager.
  virtual void reveal_in_file_manager(std::string path) = 0;

  // Opens an http or https URL in the browser; refuses (false) any other scheme.
  virtual bool open_url(std::string url) = 0;

  // The clock that timers and "now" read.
  virtual base::Clock& clock() = 0;
  base::Clock::TimePoint now() { return clock().now(); }
};

// True for URLs whose scheme is http or https (ASCII case-insensitive), the only ones that
// open_url may open.
inline bool is_web_url(std::string_view url) {
  auto starts_with_nocase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return (starts_with_nocase("http://") || starts_with_nocase("https://")) &&
         url.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace studio
