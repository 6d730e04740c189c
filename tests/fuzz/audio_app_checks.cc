/*
 * Compares the real sorting and clean-up of an application list with a separate model of the same
 * rules. check_sort_and_dedup runs the real function on a copy, tests the rules on single items
 * and neighbours so that a failure points at the broken one, then demands equality with model()
 * and an unchanged second pass. The model and the neighbour tests share rank() and listable(), so
 * a changed ranking or filter has to be mirrored there.
 */
#include "tests/fuzz/audio_app_checks.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <tuple>

#include "app/core/audio_apps.h"
#include "base/unicode.h"
#include "tests/fuzz/fuzz_check.h"

namespace fuzz {
namespace {

using studio::AudioAppInfo;

constexpr int kMeetingRank = 0;
constexpr int kBrowserRank = 1;
constexpr int kOtherRank = 2;

constexpr std::array<std::string_view, 6> kMeetingWords = {"zoom",    "meet",  "teams",
                                                           "discord", "slack", "webex"};
constexpr std::array<std::string_view, 2> kMeetingIds = {"zoom", "discord"};
// Words are matched as substrings of lower-cased text, so they must be lower case themselves, and
// a name such as "Search" counts as a browser through "arc".
constexpr std::array<std::string_view, 6> kBrowserWords = {"chrome",  "safari", "arc",
                                                           "firefox", "brave",  "youtube"};

// Lowers A to Z only; every other byte, UTF-8 included, stays.
std::string lower_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  return out;
}

template <size_t N>
bool holds_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view word : words) {
    if (std::search(text.begin(), text.end(), word.begin(), word.end()) != text.end()) return true;
  }
  return false;
}

int rank(const AudioAppInfo& app) {
  const std::string name = lower_ascii(app.name);
  // Meeting words win over browser words: a name holding both "meet" and "chrome" gets rank 0. The
  // id is consulted for meetings only.
  if (holds_any(name, kMeetingWords) || holds_any(lower_ascii(app.bundle_id), kMeetingIds)) {
    return kMeetingRank;
  }
  return holds_any(name, kBrowserWords) ? kBrowserRank : kOtherRank;
}

bool listable(const AudioAppInfo& app) {
  return app.pid > 0 && !base::trim_white_space(app.name).empty();
}

// Filter, order by (rank, name bytes, input position), then keep the first of each run of
// neighbours that share a pid.
std::vector<AudioAppInfo> model(const std::vector<AudioAppInfo>& apps) {
  std::vector<size_t> order;
  for (size_t i = 0; i < apps.size(); ++i) {
    if (listable(apps[i])) order.push_back(i);
  }
  // The input position as last key makes the order total, so std::sort gives the same result a
  // stable sort would.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::forward_as_tuple(rank(apps[a]), apps[a].name, a) <
           std::forward_as_tuple(rank(apps[b]), apps[b].name, b);
  });
  std::vector<AudioAppInfo> kept;
  for (size_t i : order) {
    // Only the last kept item is compared: pids 5, 5, 7, 5 become 5, 7, 5.
    if (kept.empty() || kept.back().pid != apps[i].pid) kept.push_back(apps[i]);
  }
  return kept;
}

}  // namespace

std::string describe(const std::vector<AudioAppInfo>& apps) {
  std::string out;
  for (const AudioAppInfo& app : apps) {
    out += std::to_string(app.pid) + " [" + app.name + "] [" + app.bundle_id + "]\n";
  }
  return out;
}

void check_sort_and_dedup(const std::vector<AudioAppInfo>& apps, std::string_view detail) {
  std::vector<AudioAppInfo> sorted = apps;
  studio::sort_and_dedup_audio_apps(sorted);
  const std::string report =
      std::string(detail) + "\nin:\n" + describe(apps) + "out:\n" + describe(sorted);
  for (size_t i = 0; i < sorted.size(); ++i) {
    FUZZ_CHECK(listable(sorted[i]), report);
    if (i == 0) continue;
    const AudioAppInfo& before = sorted[i - 1];
    FUZZ_CHECK(before.pid != sorted[i].pid, report);
    // Equal keys pass here; their input order is settled by the comparison with the model.
    FUZZ_CHECK(std::forward_as_tuple(rank(before), before.name) <=
                   std::forward_as_tuple(rank(sorted[i]), sorted[i].name),
               report);
  }
  FUZZ_CHECK(sorted == model(apps), report + "model:\n" + describe(model(apps)));
  std::vector<AudioAppInfo> again = sorted;
  studio::sort_and_dedup_audio_apps(again);
  FUZZ_CHECK(again == sorted, report);
}

}  // namespace fuzz
