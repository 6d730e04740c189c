/*
 * Gathers (pid, name, bundle id) entries from one of two sources and orders them for display. The
 * capture tool's JSON is parsed all or nothing, and a failure at any step there moves on to the
 * desktop list. That second path asks xprop for the window ids, queries the windows one by one,
 * and joins the results into a single three-list text which parse_osascript_app_list then takes
 * apart. Both paths end in sort_and_dedup_audio_apps. Nothing is kept between calls, but the child
 * processes make a call slow.
 */
#include "app/core/audio_apps.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>

#include "base/child_process.h"
#include "base/strict_json.h"
#include "base/unicode.h"

namespace studio {
namespace {

namespace fs = std::filesystem;

// These entries are searched for inside text already passed through ascii_lower, so a word with a
// capital letter here would never match.
constexpr std::array<std::string_view, 6> kMeetingNames = {"zoom",    "meet",  "teams",
                                                           "discord", "slack", "webex"};
constexpr std::array<std::string_view, 2> kMeetingBundles = {"zoom", "discord"};
constexpr std::array<std::string_view, 6> kBrowserNames = {"chrome",  "safari", "arc",
                                                           "firefox", "brave",  "youtube"};
// Compared with the whole name and case-sensitively, unlike the rank words above.
constexpr std::array<std::string_view, 2> kOwnNames = {"caption_studio", "Zelo Viza"};
constexpr std::string_view kMissingValue = "missing value";
constexpr std::string_view kPieceSeparator = ", ";
constexpr const char* kEnvAudioTap = "RECORDER_AUDIO_TAP";
constexpr const char* kXprop = "/usr/bin/xprop";

// Changes only A to Z; the bytes of multi-byte UTF-8 characters lie outside that range and pass
// through intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <size_t N>
bool contains_any(const std::string& text, const std::array<std::string_view, N>& parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view part) { return text.find(part) != std::string::npos; });
}

// Meeting words are tested before browser words, so a window titled "Meet - Google Chrome" ranks 0
// although it also contains "chrome"; "Google Chrome" alone ranks 1.
int rank_of(const AudioAppInfo& app) {
  const std::string name = ascii_lower(app.name);
  if (contains_any(name, kMeetingNames) ||
      contains_any(ascii_lower(app.bundle_id), kMeetingBundles)) {
    return 0;
  }
  return contains_any(name, kBrowserNames) ? 1 : 2;
}

// One optional sign, then decimal digits: "+-5" and "-+5" are not numbers.
std::optional<int32_t> parse_pid(std::string_view text) {
  // std::from_chars accepts a minus but not a plus, so the plus is removed by hand: "+42" gives
  // 42. The later check that parsing reached the end rejects "42x".
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
  int32_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool path_exists(const fs::path& path) {
  // Examines the entry itself without following a symbolic link, and treats any error as absence
  // instead of throwing.
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Runs argv with no input and returns standard output when it exits 0 within the limit.
std::optional<std::string> run_listing(std::vector<std::string> argv,
                                       std::map<std::string, std::string> env = {}) {
  base::SpawnOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.pipe_stderr = true;  // read and discarded
  auto child = base::ChildProcess::spawn(options);
  if (!child) return std::nullopt;
  auto output = child->read_all_and_wait(std::chrono::milliseconds(kAppListChildLimit));
  if (!output || !output->status.success()) return std::nullopt;
  return std::move(output->out);
}

// Outside a UTF-8 locale xprop writes the bytes of non-ASCII titles as octal escapes.
std::map<std::string, std::string> xprop_env() {
  return {{"LC_ALL", "C.UTF-8"}};
}

// The value of `property` in xprop's "NAME(TYPE) = value" line, or empty.
std::string xprop_value(const std::string& text, std::string_view property) {
  size_t at = 0;
  while ((at = text.find(property, at)) != std::string::npos) {
    // A match counts only at the start of a line, so the property's name inside a window title is
    // passed over. For "_NET_WM_PID(CARDINAL) = 4242" the value starts three characters after the
    // separator's position and is "4242".
    if (at == 0 || text[at - 1] == '\n') {
      const auto eq = text.find(" = ", at);
      const auto eol = text.find('\n', at);
      // The separator must come before the line's end; otherwise a property reported without a
      // value would pick up the value of a following line.
      if (eq != std::string::npos && (eol == std::string::npos || eq < eol)) {
        return text.substr(eq + 3, (eol == std::string::npos ? text.size() : eol) - eq - 3);
      }
    }
    at += property.size();
  }
  return {};
}

// The quoted strings of an xprop value, in order.
std::vector<std::string> quoted_strings(const std::string& value) {
  std::vector<std::string> out;
  std::string current;
  bool inside = false;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Text between strings is skipped, so the value "code", "Code" gives two entries. Inside a
    // string a backslash makes the next character literal, which keeps an escaped quote from
    // ending it; a string with no closing quote is dropped.
    if (!inside) {
      if (c == '"') inside = true;
    } else if (c == '\\' && i + 1 < value.size()) {
      current += value[++i];
    } else if (c == '"') {
      out.push_back(std::move(current));
      current.clear();
      inside = false;
    } else {
      current += c;
    }
  }
  return out;
}

}  // namespace

void sort_and_dedup_audio_apps(std::vector<AudioAppInfo>& apps) {
  std::erase_if(apps, [](const AudioAppInfo& app) {
    return app.pid <= 0 || base::trim_white_space(app.name).empty();
  });
  std::stable_sort(apps.begin(), apps.end(), [](const AudioAppInfo& a, const AudioAppInfo& b) {
    const int ra = rank_of(a);
    const int rb = rank_of(b);
    if (ra != rb) return ra < rb;
    return a.name < b.name;
  });
  std::vector<AudioAppInfo> kept;
  for (auto& app : apps) {
    // Only the last kept entry is compared, and this runs after the sort. Sorted pids 7, 7, 9
    // become 7, 9, whereas 7, 9, 7 stays as it is.
    if (!kept.empty() && kept.back().pid == app.pid) continue;
    kept.push_back(std::move(app));
  }
  apps = std::move(kept);
}

std::optional<std::vector<AudioAppInfo>> parse_list_apps_json(std::string_view output) {
  if (!base::is_valid_utf8(output)) return std::nullopt;
  auto parsed = base::parse_strict_json(base::trim_white_space(output));
  if (!parsed || !parsed->repeated_keys.empty() || !parsed->value.is_array()) return std::nullopt;
  std::vector<AudioAppInfo> apps;
  for (const auto& element : parsed->value) {
    // One malformed element rejects the whole output, so the caller turns to the desktop list
    // instead of showing part of this one.
    if (!element.is_object()) return std::nullopt;
    const auto pid = element.find("pid");
    const auto name = element.find("name");
    if (pid == element.end() || !pid->is_number_integer()) return std::nullopt;
    if (name == element.end() || !name->is_string()) return std::nullopt;
    AudioAppInfo app;
    // The value is read at 64 bits and range-checked before it is narrowed, so 2147483648 is
    // refused instead of wrapping to a negative pid. Zero and negative pids pass here and are
    // removed by the sort step.
    if (pid->is_number_unsigned()) {
      const auto value = pid->get<uint64_t>();
      if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
      app.pid = static_cast<int32_t>(value);
    } else {
      const auto value = pid->get<int64_t>();
      if (value < std::numeric_limits<int32_t>::min() ||
          value > std::numeric_limits<int32_t>::max()) {
        return std::nullopt;
      }
      app.pid = static_cast<int32_t>(value);
    }
    app.name = name->get<std::string>();
    if (const auto bundle = element.find("bundle_id"); bundle != element.end()) {
      if (!bundle->is_string()) return std::nullopt;
      app.bundle_id = bundle->get<std::string>();
    }
    apps.push_back(std::move(app));
  }
  return apps;
}

std::vector<AudioAppInfo> parse_osascript_app_list(std::string_view output) {
  const std::string text = base::trim_white_space(base::sanitize_utf8(output));
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const auto at = text.find(kPieceSeparator, start);
    const auto end = at == std::string::npos ? text.size() : at;
    pieces.push_back(base::trim_white_space(std::string_view(text).substr(start, end - start)));
    if (at == std::string::npos) break;
    start = at + kPieceSeparator.size();
  }
  std::vector<AudioAppInfo> apps;
  // The pieces can be split into three equal lists only when their count is a multiple of three;
  // any other count yields an empty result.
  if (pieces.size() < 3 || pieces.size() % 3 != 0) return apps;
  const size_t n = pieces.size() / 3;
  for (size_t j = 0; j < n; ++j) {
    const auto pid = parse_pid(pieces[j]);
    if (!pid) continue;
    // Entry j takes its fields from positions j, n + j and 2n + j. With "12, 34, Zoom, Safari, a,
    // b", n is 2 and entry 0 is 12, Zoom, a. Skipping a bad entry does not shift the others.
    AudioAppInfo app{*pid, pieces[n + j], pieces[2 * n + j]};
    if (app.bundle_id == kMissingValue) app.bundle_id.clear();
    if (app.name.empty() ||
        std::find(kOwnNames.begin(), kOwnNames.end(), app.name) != kOwnNames.end()) {
      continue;
    }
    apps.push_back(std::move(app));
  }
  return apps;
}

std::optional<std::string> resolve_audio_tap_bin(const LocatorRoots& roots) {
  std::vector<fs::path> candidates;
  if (const char* tap = std::getenv(kEnvAudioTap)) candidates.emplace_back(tap);
  // An empty folder is left out because the joined path would then be resolved against the current
  // directory.
  if (!roots.exe_dir.empty()) {
    candidates.push_back(fs::path(roots.exe_dir) / "../Resources/loopback_capture");
    candidates.push_back(fs::path(roots.exe_dir) / "loopback_capture");
  }
  if (roots.dev_dir && !roots.dev_dir->empty()) {
    candidates.push_back(fs::path(*roots.dev_dir) / "../loopback_capture");
  }
  for (const auto& candidate : candidates) {
    if (path_exists(candidate)) return candidate.string();
  }
  return std::nullopt;
}

std::optional<std::string> desktop_window_app_list() {
  auto root = run_listing({kXprop, "-root", "_NET_CLIENT_LIST"}, xprop_env());
  if (!root) return std::nullopt;
  std::vector<std::string> pids, names, classes;
  const auto hash = root->find('#');
  // A readable answer with no '#' means no window ids and gives empty text, which parses to an
  // empty list; nullopt is kept for a failed xprop run.
  if (hash == std::string::npos) return std::string();
  std::string ids = root->substr(hash + 1);
  std::replace(ids.begin(), ids.end(), ',', ' ');
  size_t at = 0;
  while (at < ids.size()) {
    const auto begin = ids.find_first_not_of(" \n\t", at);
    if (begin == std::string::npos) break;
    // With no blank after the last id the search returns npos, the largest size_t, and std::min
    // turns it into the end of the text.
    const auto end = std::min(ids.find_first_of(" \n\t", begin), ids.size());
    const std::string id = ids.substr(begin, end - begin);
    at = end;
    if (id.rfind("0x", 0) != 0) continue;
    auto info =
        run_listing({kXprop, "-id", id, "_NET_WM_PID", "WM_CLASS", "_NET_WM_NAME"}, xprop_env());
    if (!info) continue;
    const std::string pid = base::trim_white_space(xprop_value(*info, "_NET_WM_PID"));
    const auto wm_class = quoted_strings(xprop_value(*info, "WM_CLASS"));
    const auto title = quoted_strings(xprop_value(*info, "_NET_WM_NAME"));
    // A window without a pid is dropped before any of the three lists grows, which keeps them the
    // same length as the parser's index arithmetic requires.
    if (pid.empty()) continue;
    pids.push_back(pid);
    names.push_back(!title.empty() ? title.front()
                                   : (wm_class.empty() ? std::string() : wm_class.back()));
    // WM_CLASS holds the instance name and then the class, hence the last string. The placeholder
    // holds the position in the list, and the parser turns it back into an empty id.
    classes.push_back(wm_class.empty() ? std::string(kMissingValue) : wm_class.back());
  }
  std::string text;
  for (const auto* list : {&pids, &names, &classes}) {
    for (const auto& piece : *list) {
      if (!text.empty()) text += kPieceSeparator;
      text += piece;
    }
  }
  return text;
}

std::vector<AudioAppInfo> list_audio_apps_blocking(const LocatorRoots& roots) {
  if (auto tool = resolve_audio_tap_bin(roots)) {
    if (auto output = run_listing({*tool, "--list-apps"})) {
      // An empty JSON array is still a valid answer and is returned as such; only a missing tool,
      // a failed run or rejected output reaches the desktop list.
      if (auto apps = parse_list_apps_json(*output)) {
        sort_and_dedup_audio_apps(*apps);
        return *apps;
      }
    }
  }
  auto desktop = desktop_window_app_list();
  if (!desktop) return {};
  auto apps = parse_osascript_app_list(*desktop);
  sort_and_dedup_audio_apps(apps);
  return apps;
}

std::vector<AudioAppInfo> list_audio_apps_blocking() {
  return list_audio_apps_blocking(current_locator_roots());
}

}  // namespace studio
