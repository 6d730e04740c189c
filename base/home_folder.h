// The user's home folder: HOME when it is set and not empty, else the password database's entry
// for this user, else "". Thread-safe.
#pragma once

#include <string>

namespace base {

std::string home_folder();

}  // namespace base
