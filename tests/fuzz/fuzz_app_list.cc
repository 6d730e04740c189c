// The "--list-apps" writer of the capture tool, fed application names and ids as any other
// program may set them. The output is always one strict JSON array listing each process that
// plays sound once, at its first input, in input order, leaving out inputs without a process id
// a process id of 0 or below, and the private replay; a valid UTF-8 name or id is written as it is,
// an empty name falls back to the binary. caption_studio's reader accepts every such output and
// reads back the same processes in the same order.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "app/core/audio_apps.h"
#include "base/strict_json.h"
#include "base/unicode.h"
#include "tests/fuzz/fuzz_check.h"
#include "tools/loopback_capture/app_list.h"

namespace {

using platform::audio::SinkInputInfo;

// Inputs separated by a 0x00 byte; inside one, byte 0 holds the flags (pid present, private)
// and the pid's low byte, then name, binary and id separated by 0x01 bytes.
std::vector<SinkInputInfo> decode(std::string_view bytes) {
  std::vector<SinkInputInfo> inputs;
  while (!bytes.empty()) {
    const size_t end = bytes.find('\0');
    std::string_view record = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (record.empty()) continue;
    const auto flags = static_cast<uint8_t>(record[0]);
    record.remove_prefix(1);
    SinkInputInfo info;
    info.index = static_cast<uint32_t>(inputs.size());
    if (flags & 1) info.pid = static_cast<int32_t>(flags >> 2) - 8;
    info.private_replay = (flags & 2) != 0;
    std::string* fields[] = {&info.application_name, &info.binary, &info.application_id};
    for (std::string* field : fields) {
      const size_t cut = record.find('\x01');
      *field = std::string(record.substr(0, cut));
      record.remove_prefix(cut == std::string_view::npos ? record.size() : cut + 1);
    }
    inputs.push_back(std::move(info));
  }
  return inputs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<SinkInputInfo> inputs = decode(fuzz::as_text(data, size));
  const std::string written = loopback::appListJson(inputs);
  auto json = base::parse_strict_json(written);
  FUZZ_CHECK(json.has_value(), written);
  FUZZ_CHECK(json->value.is_array(), written);

  std::vector<const SinkInputInfo*> listed;
  std::set<int32_t> seen;
  for (const SinkInputInfo& input : inputs) {
    if (!input.pid || *input.pid <= 0 || input.private_replay || !seen.insert(*input.pid).second)
      continue;
    listed.push_back(&input);
  }
  FUZZ_CHECK(json->value.size() == listed.size(), written);
  for (size_t i = 0; i < listed.size(); ++i) {
    const auto& item = json->value[i];
    const SinkInputInfo& input = *listed[i];
    FUZZ_CHECK(item.is_object() && item.contains("pid") && item.contains("name") &&
                   item.contains("bundle_id"),
               written);
    FUZZ_CHECK(item["pid"].is_number_integer() && item["pid"].get<int64_t>() == *input.pid,
               written);
    FUZZ_CHECK(item["name"].is_string() && item["bundle_id"].is_string(), written);
    const std::string& name =
        input.application_name.empty() ? input.binary : input.application_name;
    if (base::is_valid_utf8(name)) FUZZ_CHECK(item["name"] == name, written);
    const std::string& id = input.application_id.empty() ? input.binary : input.application_id;
    if (base::is_valid_utf8(id)) FUZZ_CHECK(item["bundle_id"] == id, written);
  }

  const auto read_back = studio::parse_list_apps_json(written);
  FUZZ_CHECK(read_back.has_value() && read_back->size() == listed.size(), written);
  for (size_t i = 0; i < listed.size(); ++i) {
    const studio::AudioAppInfo& app = (*read_back)[i];
    FUZZ_CHECK(app.pid == *listed[i]->pid, written);
    FUZZ_CHECK(json->value[i]["name"] == app.name && json->value[i]["bundle_id"] == app.bundle_id,
               written);
  }
  return 0;
}
