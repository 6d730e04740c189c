// What sending a command line needs of the running live backend: whether it has exited (asked
// without waiting), whether it has a standard input, and a write of one whole buffer to it. The
// backend process control keeps its child as a BackendChildProcess, which implements this.
// Thread rule: used on the UI thread only.
#pragma once

#include <string_view>

namespace studio {

class BackendStdin {
 public:
  virtual ~BackendStdin() = default;

  // True once the child has exited; false while it runs or when the question itself fails.
  virtual bool has_exited() = 0;
  // True while the child's standard input is an open pipe.
  virtual bool has_stdin() const = 0;
  // Writes every byte (retrying interruptions and short writes) without raising SIGPIPE; false
  // when the write fails, after which part of the bytes may have gone out.
  virtual bool write_all(std::string_view bytes) = 0;
};

}  // namespace studio
