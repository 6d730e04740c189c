// What sending a command line needs of the running live backend: the write end of its standard
// input and a question, without waiting, whether it has exited. The backend process control
// implements it over its child process handle.
// Thread rule: used on the UI thread only.
#pragma once

namespace studio {

class BackendStdin {
 public:
  virtual ~BackendStdin() = default;

  // True once the child has exited; false while it runs or when the question itself fails.
  virtual bool has_exited() = 0;
  // The write end of the child's standard input (a blocking pipe), or -1 when it has none.
  virtual int stdin_fd() const = 0;
};

}  // namespace studio
