// Which URLs the HTTP client may open, and the encoding of path components.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

// True for an https URL with a host, and for an http URL whose host is a loopback address
// ("localhost", 127.0.0.0/8, ::1). Everything else (other schemes, plain http to any other
// host, text that does not parse as a URL) is refused.
bool isPermittedUrl(std::string_view url);

// True when `host` (as a URL spells it, IPv6 in brackets or not) names this machine only.
bool isLoopbackHost(std::string_view host);

// Percent-encodes every byte except the unreserved ones (A-Z a-z 0-9 - . _ ~), so the
// result is one path segment whatever the input holds ("/", "?", "#", "%", spaces, UTF-8).
std::string percentEncodePathSegment(std::string_view segment);

}  // namespace net
