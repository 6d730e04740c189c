/*
 * Runs blocking GETs over one reused libcurl handle, either into memory or into a byte range of an
 * open file. get() and getRange() each set up a Transfer and hand it to perform(), which sends one
 * request per hop and walks redirects itself. During a hop libcurl calls onHeader and onBody,
 * which store bytes and note in the Transfer why they stopped. perform() reads those notes
 * afterwards, since libcurl reports a deliberate stop only as a failed write.
 */
#include "platform/net/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/net/curl_global.h"
#include "platform/net/url_policy.h"

namespace net {
namespace {

base::Error httpError(HttpError code, std::string message) {
  return base::Error{std::string(kHttpErrorDomain), static_cast<int>(code), std::move(message)};
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only `text` is lowered, so `prefix` must already be in lower case or it can never match.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    if (a != prefix[i]) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The tail also loses CR and LF, because libcurl hands over header lines with their line ending.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<int64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  // from_chars takes no leading space or plus sign but does accept a minus, hence the test for
  // negatives. Comparing `end` rejects trailing text such as "12x", and a number too large for
  // int64_t sets ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Writes all of `bytes` at `offset`; false with errno set on failure.
bool writeAllAt(int fd, const char* bytes, size_t length, int64_t offset) {
  // pwrite may write less than asked, so the loop moves on by what was put. It also leaves the
  // descriptor's own file position alone.
  while (length > 0) {
    const ssize_t put = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += put;
    length -= static_cast<size_t>(put);
    offset += put;
  }
  return true;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// "bytes 100-199/1000" gives first 100, last 199, total 1000. A total must be greater than last,
// since last is inclusive: "bytes 0-99/99" is refused.
std::optional<ContentRange> parseContentRange(std::string_view value) {
  value = trimmed(value);
  constexpr std::string_view kUnit = "bytes ";
  if (!startsWithNoCase(value, kUnit)) return std::nullopt;
  value.remove_prefix(kUnit.size());
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const auto first = parseDecimal(value.substr(0, dash));
  const auto last = parseDecimal(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    range.total = parseDecimal(total);
    if (!range.total || *range.total <= *last) return std::nullopt;
  }
  return range;
}

// State of one request while libcurl runs it; reset for every redirect hop.
struct HttpClient::Transfer {
  // Borrowed from the HttpClient; perform() sets it so that the callbacks can ask for the status.
  CURL* handle = nullptr;
  // Memory mode (get) or file mode (getRange).
  bool toFile = false;
  std::string* body = nullptr;
  int64_t maxBodyBytes = 0;
  // Points at the caller's object, which must stay alive until perform() returns.
  const RangeTarget* target = nullptr;

  // Of the answer being read.
  std::optional<int64_t> contentLength;
  // Kept as raw text while headers arrive; bodyToFile parses it only once a 206 delivers its first
  // body chunk. A 206 without a body therefore leaves contentRange empty and raises no mismatch.
  std::optional<std::string> contentRangeText;
  std::optional<ContentRange> contentRange;
  bool rangeChecked = false;
  // Doubles as the position in the body: bodyToFile derives each chunk's resource offset from it.
  int64_t bodyBytes = 0;
  int64_t bytesWritten = 0;

  // Why the write callback stopped the transfer.
  bool tooLarge = false;
  bool rangeMismatch = false;
  bool stoppedEarly = false;
  int writeErrno = 0;

  // Clears what one answer left behind but keeps the handle, the mode, the cap and the
  // destination, which hold for the whole request.
  void resetForHop() {
    if (body != nullptr) body->clear();
    contentLength.reset();
    contentRangeText.reset();
    contentRange.reset();
    rangeChecked = false;
    bodyBytes = 0;
    bytesWritten = 0;
    tooLarge = rangeMismatch = stoppedEarly = false;
    writeErrno = 0;
  }

  // Usable inside the body callback too, as libcurl has read the status line by then. It is 0 when
  // no answer came.
  long status() const {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (startsWithNoCase(line, "http/")) {
      // A new answer (after a 1xx or a redirect): forget what the previous one said.
      self->contentLength.reset();
      self->contentRangeText.reset();
    } else if (startsWithNoCase(line, "content-length:")) {
      self->contentLength = parseDecimal(trimmed(line.substr(std::strlen("content-length:"))));
    } else if (startsWithNoCase(line, "content-range:")) {
      self->contentRangeText = std::string(trimmed(line.substr(std::strlen("content-range:"))));
    }
    // Returning anything but the full length would make libcurl abort the transfer.
    return length;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const size_t length = size * count;
    const long code = self->status();
    if (isRedirectStatus(code)) return length;  // dropped: the next hop answers
    return self->toFile ? self->bodyToFile(code, data, length) : self->bodyToMemory(data, length);
  }

  size_t bodyToMemory(const char* data, size_t length) {
    // Checked before appending, so the body never grows past the cap even if the server declared
    // no length or a wrong one.
    if (static_cast<int64_t>(body->size() + length) > maxBodyBytes) {
      tooLarge = true;
      return 0;
    }
    body->append(data, length);
    bodyBytes += static_cast<int64_t>(length);
    return length;
  }

  // Maps each chunk to resource offsets, clips it to the asked range and writes the rest at the
  // same offsets in the file. Returning 0 stops the transfer; the flag or errno set just before
  // tells perform() why.
  size_t bodyToFile(long code, const char* data, size_t length) {
    const ByteRange& asked = target->range;
    int64_t resourceStart = 0;  // resource offset of this chunk's first byte
    if (code == 206) {
      if (!rangeChecked) {
        rangeChecked = true;
        if (contentRangeText) contentRange = parseContentRange(*contentRangeText);
        if (!contentRange || contentRange->first != asked.first ||
            contentRange->last > asked.last) {
          rangeMismatch = true;
          return 0;
        }
      }
      // With "bytes 100-199/1000" and 60 body bytes already read, this chunk starts at 160. Forty
      // bytes end at 199 and fit; a forty-first would be a mismatch.
      resourceStart = contentRange->first + bodyBytes;
      if (resourceStart + static_cast<int64_t>(length) - 1 > contentRange->last) {
        rangeMismatch = true;  // more bytes than the answer announced
        return 0;
      }
    } else if (code == 200) {
      resourceStart = bodyBytes;
    } else {
      bodyBytes += static_cast<int64_t>(length);  // an error page: dropped
      return length;
    }
    const int64_t chunkEnd = resourceStart + static_cast<int64_t>(length);  // exclusive
    // For a 200 with range 100-199, a chunk covering 64-127 has chunkEnd 128, so from is 100 and
    // to is 128: 28 bytes are written, starting 36 bytes into the chunk. A chunk wholly outside
    // the range leaves from >= to and writes nothing.
    const int64_t from = std::max(resourceStart, asked.first);
    const int64_t to = std::min(chunkEnd, asked.last + 1);
    if (from < to) {
      if (!writeAllAt(target->fd, data + (from - resourceStart), static_cast<size_t>(to - from),
                      from)) {
        writeErrno = errno;
        return 0;
      }
      bytesWritten += to - from;
    }
    bodyBytes += static_cast<int64_t>(length);
    // Without a matching Content-Length the body is read to its end instead. The flag is also set
    // when the range ends with the resource, because the last chunk passes asked.last as well.
    if (code == 200 && chunkEnd > asked.last && contentLength &&
        *contentLength == target->resourceSize) {
      stoppedEarly = true;  // the whole file is on its way; the rest is not needed
      return 0;
    }
    return length;
  }
};

// If either step fails, handle_ stays null and each later request fails with kNoHandle.
HttpClient::HttpClient() {
  if (ensureCurlInitialised()) handle_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

base::Result<long> HttpClient::perform(const HttpRequest& request, Transfer& transfer,
                                       const std::vector<std::string>& extraHeaders) {
  CURL* curl = static_cast<CURL*>(handle_);
  if (curl == nullptr) return std::unexpected(httpError(HttpError::kNoHandle, "libcurl unusable"));
  transfer.handle = curl;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      // The returned head is the same list grown longer, so ownership is released first; a plain
      // reset would free the list that `grown` still points to.
      headers.reset(grown);
    }
  };
  for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
  for (const std::string& line : extraHeaders) addHeader(line);

  // Whole seconds are rounded down and then raised to at least 1: 1500 ms becomes 1, and 400 ms
  // would become 0, which libcurl takes as no idle limit at all.
  const long idleSeconds = std::max<long>(
      1, static_cast<long>(
             std::chrono::duration_cast<std::chrono::seconds>(request.timeouts.idle).count()));
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    // Inside the loop so that a redirect target meets the same test as the first URL, before any
    // connection to it is made.
    if (!isPermittedUrl(url)) {
      return std::unexpected(httpError(
          HttpError::kRefusedUrl, "URL not allowed (https, or http to loopback only): " + url));
    }
    // Drops the options of the previous hop or request but keeps live connections for reuse, so
    // all options have to be set again below.
    curl_easy_reset(curl);
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, each hop checked
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.timeouts.connect.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeouts.total.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Lets libcurl refuse a body whose declared length is over the cap before reading it;
    // bodyToMemory covers bodies with no declared length.
    if (!transfer.toFile) {
      curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(transfer.maxBodyBytes));
    }
    transfer.resetForHop();

    const CURLcode rc = curl_easy_perform(curl);
    const long status = transfer.status();
    // Copied because errorText lives only for this turn of the loop.
    const std::string errorDetail = errorText;
    // The handle outlives this call's buffers and header list; it must not keep them.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    if (rc != CURLE_OK) {
      // Has to come before the error checks: the early stop shows up as a write error, yet the
      // range has been received.
      if (transfer.stoppedEarly) return status;
      if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(httpError(
            HttpError::kBodyTooLarge,
            "answer larger than " + std::to_string(transfer.maxBodyBytes) + " bytes: " + url));
      }
      if (transfer.rangeMismatch) {
        return std::unexpected(
            httpError(HttpError::kRangeMismatch, "Content-Range is not the asked range: " + url));
      }
      if (transfer.writeErrno != 0) {
        return std::unexpected(httpError(
            HttpError::kFileWrite,
            std::string("cannot write the download: ") + std::strerror(transfer.writeErrno)));
      }
      const std::string detail = errorDetail.empty() ? curl_easy_strerror(rc) : errorDetail;
      return std::unexpected(httpError(HttpError::kTransport, detail + " (" + url + ")"));
    }
    if (!isRedirectStatus(status)) return status;
    char* next = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) return status;  // a redirect without a target is the answer
    // hop counts from 0, so with a limit of 5 up to six requests are sent, and a sixth answer that
    // still redirects fails.
    if (hop == kMaxRedirects) {
      return std::unexpected(
          httpError(HttpError::kTooManyRedirects,
                    "more than " + std::to_string(kMaxRedirects) + " redirects: " + request.url));
    }
    // Copies the text, which belongs to the handle, before the next turn resets that handle.
    url = next;
  }
}

base::Result<HttpResponse> HttpClient::get(const HttpRequest& request) {
  HttpResponse response;
  Transfer transfer;
  // onBody appends straight into the response; each hop clears it first, so only the final
  // answer's body remains.
  transfer.body = &response.body;
  transfer.maxBodyBytes = request.maxBodyBytes;
  base::Result<long> status = perform(request, transfer, {});
  if (!status) return std::unexpected(status.error());
  response.status = *status;
  response.contentLength = transfer.contentLength;
  return response;
}

base::Result<RangeResponse> HttpClient::getRange(const HttpRequest& request,
                                                 const RangeTarget& target) {
  Transfer transfer;
  transfer.toFile = true;
  transfer.target = &target;
  // Both ends are inclusive: first 0 and last 99 ask for 100 bytes. perform() sends this header
  // again on every redirect hop.
  const std::string rangeHeader = "Range: bytes=" + std::to_string(target.range.first) + "-" +
                                  std::to_string(target.range.last);
  base::Result<long> status = perform(request, transfer, {rangeHeader});
  if (!status) return std::unexpected(status.error());
  RangeResponse response;
  response.status = *status;
  response.contentRange = transfer.contentRange;
  response.contentLength = transfer.contentLength;
  response.bodyBytes = transfer.bodyBytes;
  response.bytesWritten = transfer.bytesWritten;
  response.stoppedEarly = transfer.stoppedEarly;
  return response;
}

}  // namespace net
