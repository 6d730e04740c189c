// Shows a file in the desktop's file manager: the file manager's D-Bus call ShowItems (through
// gdbus, else dbus-send), else the file's folder opened with xdg-open. Tools are started without
// a shell, with the path only ever as one argument (percent-encoded inside D-Bus arguments),
// and every child is reaped within a time limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/job_pool.h"

namespace platform::desktop {

inline constexpr std::chrono::milliseconds kRevealToolTimeLimit{10000};

struct RevealOptions {
  // Where the tools are looked up (a PATH value); empty: this process's PATH.
  std::string search_path;
  // Per tool; a tool still running then is killed and the next one tried.
  std::chrono::milliseconds time_limit = kRevealToolTimeLimit;
};

// "file://" and the path with every byte but ASCII letters, digits, "-._~" and "/"
// percent-encoded, so the URI holds no quote, comma, space or backslash.
std::string file_uri_for_path(std::string_view absolute_path);

// The command lines tried in order for `absolute_path`.
std::vector<std::vector<std::string>> reveal_commands(std::string_view absolute_path);

// Runs the commands in order until one exits with status 0; returns the program that did.
// Blocks for up to the time limit per tool: call it off the UI thread. Fails (domain "desktop")
// without starting anything for a path that is not absolute or holds a NUL byte or a line
// break, and when no tool succeeded (the message names each attempt).
// Thread-safe.
base::Result<std::string> reveal_in_file_manager(std::string_view path,
                                                 const RevealOptions& options = {});

// Runs reveals one at a time on its own thread, so the caller never waits; failures are logged.
// The destructor lets queued reveals finish (each bounded by the time limits).
// Thread-safe.
class FileManagerRevealer {
 public:
  explicit FileManagerRevealer(RevealOptions options = {});
  ~FileManagerRevealer();
  FileManagerRevealer(const FileManagerRevealer&) = delete;
  FileManagerRevealer& operator=(const FileManagerRevealer&) = delete;

  // Queues a reveal and returns at once.
  void reveal(std::string path);
  // Blocks until every queued reveal has ended (for tests and shutdown).
  void wait_idle();

 private:
  RevealOptions options_;
  base::SerialQueue queue_;
};

}  // namespace platform::desktop
