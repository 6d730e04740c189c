/*
 * Repairs ill-formed UTF-8 before a diagnostic line is logged; valid messages pass through without
 * a sanitized copy.
 */
#include "engine/viza/backend_log.h"

#include <string>

#include "base/log.h"
#include "base/unicode.h"

namespace viza {

void backendLog(std::string_view message) {
  static constexpr std::string_view kPrefix = "[voice_engine] ";
  if (base::is_valid_utf8(message)) {
    base::log_line(kPrefix, message);
  } else {
    base::log_line(kPrefix, base::sanitize_utf8(message));
  }
}

}  // namespace viza
