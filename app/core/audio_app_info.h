// One running application that plays audio, offered for per-application capture.
// Thread rule: values.
#pragma once

#include <cstdint>
#include <string>

namespace studio {

struct AudioAppInfo {
  int32_t pid = 0;
  std::string name;
  std::string bundle_id;
  friend bool operator==(const AudioAppInfo&, const AudioAppInfo&) = default;
};

}  // namespace studio
