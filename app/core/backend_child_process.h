// The live backend's child process as the view keeps it: a ChildProcess with piped standard input
// and output, usable by send_ipc_command.
// Thread rule: UI thread only (the ChildProcess rule: one thread at a time).
#pragma once

#include <string_view>

#include "app/core/backend_stdin.h"
#include "base/child_process.h"

namespace studio {

class BackendChildProcess final : public BackendStdin {
 public:
  explicit BackendChildProcess(base::ChildProcess child) : child_(std::move(child)) {}

  // Reaps the child when it has exited (so its status is kept and its pid never signalled).
  bool has_exited() override { return child_.try_wait().has_value(); }
  bool has_stdin() const override { return child_.stdin_fd() >= 0; }
  bool write_all(std::string_view bytes) override { return child_.write_stdin(bytes).has_value(); }

  base::ChildProcess& child() { return child_; }

 private:
  base::ChildProcess child_;
};

}  // namespace studio
