// caption_studio's reader of the capture tool's "--list-apps" output, fed any bytes. The reader
// accepts exactly the UTF-8 text that is, trimmed, one strict JSON array of objects with an
// integer "pid" that fits 32 bits, a string "name", an optional string "bundle_id" and no
// repeated key; it returns the elements in order, values unchanged. An accepted list written
// again by the capture tool's own writer reads back as the same processes, and the picker's
// ordering of it keeps its promises.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/core/audio_apps.h"
#include "base/strict_json.h"
#include "base/unicode.h"
#include "tests/fuzz/audio_app_checks.h"
#include "tests/fuzz/fuzz_check.h"
#include "tools/loopback_capture/app_list.h"

namespace {

using studio::AudioAppInfo;
using Json = nlohmann::ordered_json;

// The pid as a 32-bit number when the member is a JSON integer within range. Reads the
// number's own digits so that the range test does not lean on the reader's conversions.
std::optional<int32_t> pid_of(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  const std::string digits = value.dump();
  int32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

// What the output describes when it is acceptable, else nothing.
std::optional<std::vector<AudioAppInfo>> expected_apps(std::string_view output) {
  if (!base::is_valid_utf8(output)) return std::nullopt;
  auto parsed = base::parse_strict_json(base::trim_white_space(output));
  if (!parsed || !parsed->value.is_array() || !parsed->repeated_keys.empty()) return std::nullopt;
  std::vector<AudioAppInfo> apps;
  for (const Json& element : parsed->value) {
    if (!element.is_object() || !element.contains("pid") || !element.contains("name")) {
      return std::nullopt;
    }
    const auto pid = pid_of(element["pid"]);
    if (!pid || !element["name"].is_string()) return std::nullopt;
    AudioAppInfo app{*pid, element["name"].get<std::string>(), ""};
    if (element.contains("bundle_id")) {
      if (!element["bundle_id"].is_string()) return std::nullopt;
      app.bundle_id = element["bundle_id"].get<std::string>();
    }
    apps.push_back(std::move(app));
  }
  return apps;
}

// The capture tool writes each process with a positive pid once, at its first entry.
void check_writer_round_trip(const std::vector<AudioAppInfo>& apps, const std::string& input) {
  std::vector<platform::audio::SinkInputInfo> inputs;
  std::vector<AudioAppInfo> listed;
  std::set<int32_t> seen;
  for (const AudioAppInfo& app : apps) {
    platform::audio::SinkInputInfo info;
    info.index = static_cast<uint32_t>(inputs.size());
    info.pid = app.pid;
    info.application_name = app.name;
    info.application_id = app.bundle_id;
    inputs.push_back(std::move(info));
    if (app.pid > 0 && seen.insert(app.pid).second) listed.push_back(app);
  }
  const std::string written = loopback::appListJson(inputs);
  const auto read_back = studio::parse_list_apps_json(written);
  FUZZ_CHECK(read_back.has_value(), input + "\nwritten: " + written);
  FUZZ_CHECK(*read_back == listed,
             input + "\nwritten: " + written + "\nread:\n" + fuzz::describe(*read_back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(fuzz::as_text(data, size));
  const auto apps = studio::parse_list_apps_json(input);
  const auto expected = expected_apps(input);
  FUZZ_CHECK(apps.has_value() == expected.has_value(), input);
  if (!apps) return 0;
  FUZZ_CHECK(*apps == *expected, input + "\nread:\n" + fuzz::describe(*apps));
  check_writer_round_trip(*apps, input);
  fuzz::check_sort_and_dedup(*apps, input);
  return 0;
}
