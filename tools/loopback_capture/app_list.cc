/*
 * Turns a list of sink inputs into JSON text with one object per process, in the order the
 * processes first appear.
 */
#include "tools/loopback_capture/app_list.h"

#include <set>

#include <nlohmann/json.hpp>

#include "base/json_write.h"

namespace loopback {

std::string appListJson(const std::vector<platform::audio::SinkInputInfo>& inputs) {
  // The ordered type writes keys as inserted; plain json would sort them by name.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::set<int32_t> seen;
  for (const auto& input : inputs) {
    if (!input.pid || *input.pid <= 0 || input.private_replay) continue;
    // For pids 7, 9, 7 the third insert reports false and is skipped.
    if (!seen.insert(*input.pid).second) continue;
    nlohmann::ordered_json entry;
    entry["pid"] = *input.pid;
    entry["name"] = !input.application_name.empty() ? input.application_name : input.binary;
    entry["bundle_id"] = !input.application_id.empty() ? input.application_id : input.binary;
    list.push_back(std::move(entry));
  }
  std::string text;
  base::write_json(list, &text);  // holds no floats, so it cannot fail
  return text;
}

}  // namespace loopback
