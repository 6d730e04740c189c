// A child process slot shared between the UI thread and a worker thread (the translator).
// Thread-safe through its mutex; never call another locked object while holding it.
#pragma once

#include <mutex>
#include <optional>

#include "base/child_process.h"

namespace studio {

struct SharedChild {
  std::mutex mutex;
  std::optional<base::ChildProcess> child;  // guarded by mutex
};

}  // namespace studio
