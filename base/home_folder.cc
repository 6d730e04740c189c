/*
 * Asks the environment first, then the password database through the reentrant getpwuid_r.
 */
#include "base/home_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace base {
namespace {
constexpr size_t kPasswdBufferBytes = 16384;
}

std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(kPasswdBufferBytes, '\0');
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    // pw_dir points into buffer, so the text is copied before buffer goes.
    return found->pw_dir;
  }
  return "";
}

}  // namespace base
