// The window-list fallback reader ("pid, pid, name, name, id, id"), fed any bytes. Judged
// against a plain model of its rules: text made valid UTF-8 and trimmed, cut at every ", ",
// pieces trimmed, a piece count that is a positive multiple of three, a pid of an optional
// sign and decimal digits within 32 bits, "missing value" meaning no bundle id, and the
// application's own names left out. Every entry it returns also passes the picker's ordering.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/core/audio_apps.h"
#include "base/unicode.h"
#include "tests/fuzz/audio_app_checks.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using studio::AudioAppInfo;

constexpr int kListCount = 3;  // pids, then names, then bundle ids
constexpr int64_t kDecimalBase = 10;
constexpr std::string_view kSeparator = ", ";
constexpr std::string_view kNoBundle = "missing value";
constexpr std::string_view kOwnNames[] = {"caption_studio", "Zelo Viza"};

std::optional<int32_t> decimal_pid(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Magnitudes up to 2^31 fit the negative side; stop once past it.
  const int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * kDecimalBase + (c - '0');
    if (magnitude > limit) return std::nullopt;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::vector<std::string> pieces_of(const std::string& text) {
  std::vector<std::string> pieces;
  std::string_view rest = text;
  for (;;) {
    const size_t cut = rest.find(kSeparator);
    pieces.push_back(base::trim_white_space(rest.substr(0, cut)));
    if (cut == std::string_view::npos) return pieces;
    rest.remove_prefix(cut + kSeparator.size());
  }
}

bool own_name(std::string_view name) {
  for (std::string_view own : kOwnNames) {
    if (name == own) return true;
  }
  return false;
}

std::vector<AudioAppInfo> expected_apps(std::string_view output) {
  const std::vector<std::string> pieces =
      pieces_of(base::trim_white_space(base::sanitize_utf8(output)));
  std::vector<AudioAppInfo> apps;
  if (pieces.size() < kListCount || pieces.size() % kListCount != 0) return apps;
  const size_t count = pieces.size() / kListCount;
  for (size_t j = 0; j < count; ++j) {
    const auto pid = decimal_pid(pieces[j]);
    const std::string& name = pieces[count + j];
    if (!pid || name.empty() || own_name(name)) continue;
    const std::string& bundle = pieces[2 * count + j];
    apps.push_back({*pid, name, bundle == kNoBundle ? std::string() : bundle});
  }
  return apps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(fuzz::as_text(data, size));
  const std::vector<AudioAppInfo> apps = studio::parse_osascript_app_list(input);
  const std::vector<AudioAppInfo> expected = expected_apps(input);
  FUZZ_CHECK(apps == expected,
             input + "\nread:\n" + fuzz::describe(apps) + "model:\n" + fuzz::describe(expected));
  for (const AudioAppInfo& app : apps) {
    FUZZ_CHECK(base::is_valid_utf8(app.name) && base::is_valid_utf8(app.bundle_id), input);
    FUZZ_CHECK(app.name.find(kSeparator) == std::string::npos, input);
  }
  fuzz::check_sort_and_dedup(apps, input);
  return 0;
}
