/*
 * Runs curl_global_init at most once and remembers the outcome, so a failure is not retried.
 */
#include "platform/net/curl_global.h"

#include <curl/curl.h>

#include <mutex>

namespace net {

bool ensureCurlInitialised() {
  static std::once_flag once;
  static bool initialised = false;
  std::call_once(once, [] { initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return initialised;
}

}  // namespace net
