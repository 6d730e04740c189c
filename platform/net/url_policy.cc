/*
 * Decides which URLs may be opened, and makes text fit for one path segment. isPermittedUrl lets
 * libcurl split the URL, then judges the scheme and host that come out, so the decision rests on a
 * real parse and not on matching prefixes. Only plain http needs the further test in
 * isLoopbackHost, which compares literal names and addresses and never asks a resolver. The
 * percent-encoder stands apart and works byte by byte.
 */
#include "platform/net/url_policy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdint>
#include <memory>

namespace net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// libcurl allocates the part, so it is copied into a std::string before the owner frees it. A
// missing part and a failed lookup both come back as "".
std::string urlPart(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return "";
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

// Only `a` is folded to lower case, so `b` must already be lower case.
bool isAsciiLowerEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  // inet_pton accepts no brackets, so "[::1]" is cut to "::1" first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (isAsciiLowerEqual(host, "localhost")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    constexpr uint32_t kLoopbackNet = 0x7f000000;  // 127.0.0.0/8
    constexpr uint32_t kLoopbackMask = 0xff000000;
    return (ntohl(v4.s_addr) & kLoopbackMask) == kLoopbackNet;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool isPermittedUrl(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return false;
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  const std::string scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
  const std::string host = urlPart(parsed.get(), CURLUPART_HOST);
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && isLoopbackHost(host);
}

std::string percentEncodePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (const char c : segment) {
    // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 could turn into a
    // negative table index. As unsigned it splits into 0xC and 0x3 and gives "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0f]);
    }
  }
  return out;
}

}  // namespace net
