// A blocking HTTP client over one libcurl easy handle.
//
// Every request has a connect time-out, an idle time-out (no byte for that long ends it) and a
// total time-out; every URL, the first and each redirect target, must pass isPermittedUrl()
// (https, or http to a loopback address); redirects are followed by this client, at most
// kMaxRedirects of them; certificates and host names are checked; bodies have a size cap.
//
// Thread rule: one HttpClient per thread (it owns its handle and reuses its connections);
// different clients may run at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace net {

inline constexpr std::string_view kHttpErrorDomain = "HttpClient";

enum class HttpError : int {
  kTransport = -1,         // connection, TLS, time-out or protocol failure (curl's text)
  kRefusedUrl = -2,        // a URL or redirect target outside the policy
  kBodyTooLarge = -3,      // the body passed its cap
  kTooManyRedirects = -4,  //
  kFileWrite = -5,         // the ranged body could not be written to the file
  kRangeMismatch = -6,     // a 206 whose Content-Range is missing or is not the asked range
  kNoHandle = -7,          // libcurl could not make a handle
};

inline constexpr int kMaxRedirects = 5;

struct HttpTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(20)};
  std::chrono::milliseconds idle{std::chrono::seconds(20)};  // whole seconds; at least 1 s
  std::chrono::milliseconds total{std::chrono::minutes(10)};
};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  HttpTimeouts timeouts;
  int64_t maxBodyBytes = int64_t{16} << 20;  // get() only
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::optional<int64_t> contentLength;  // as the final answer declared it
};

// Inclusive byte range of a resource.
struct ByteRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t length() const { return last - first + 1; }
};

struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  std::optional<int64_t> total;  // absent for "*"
};

// Parses a Content-Range value "bytes F-L/T" or "bytes F-L/*"; nothing for anything else
// (other units, "bytes */T", L < F, numbers that do not fit).
std::optional<ContentRange> parseContentRange(std::string_view value);

// Where the bytes of a ranged GET go: resource byte b is written at offset b of `fd` (the
// file mirrors the resource), and only bytes inside `range` are ever written.
struct RangeTarget {
  int fd = -1;
  ByteRange range;
  // Size of the whole resource. A 200 answer whose Content-Length equals it is the whole
  // file: it is read only up to the end of the range.
  int64_t resourceSize = 0;
};

struct RangeResponse {
  long status = 0;
  std::optional<ContentRange> contentRange;  // of a 206
  std::optional<int64_t> contentLength;
  int64_t bodyBytes = 0;      // body bytes read (of a 200 cut short: only those read)
  int64_t bytesWritten = 0;   // bytes of the range written to the file
  bool stoppedEarly = false;  // a whole-file 200 read only up to the range's end
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET into memory. Any status is a success (look at status); the body of a redirect is
  // dropped. Fails with kRefusedUrl, kTooManyRedirects, kBodyTooLarge or kTransport.
  base::Result<HttpResponse> get(const HttpRequest& request);

  // GET with "Range: bytes=first-last" (added here), the body written into target.fd.
  // A 206 must carry a Content-Range that starts at range.first and ends inside the range,
  // else kRangeMismatch; a 200 is read from byte 0 and only its bytes inside the range are
  // written; bodies of other statuses are dropped. Any status is a success; the caller
  // checks that the range arrived whole. Fails as get() does, and with kFileWrite.
  base::Result<RangeResponse> getRange(const HttpRequest& request, const RangeTarget& target);

 private:
  struct Transfer;
  base::Result<long> perform(const HttpRequest& request, Transfer& transfer,
                             const std::vector<std::string>& extraHeaders);

  void* handle_ = nullptr;  // CURL*
};

}  // namespace net
