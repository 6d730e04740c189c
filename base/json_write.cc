/*
 * Both JSON types share two templates: the value is first searched for NaN and infinity, then
 * dumped into the caller's string. A refusal at either step returns false with that string empty,
 * so a caller gets no partial output.
 */
#include "base/json_write.h"

#include <cmath>
#include <exception>
#include <vector>

namespace base {
namespace {

// For nlohmann's dump() a negative indent means one line; zero would still break lines.
constexpr int kCompactIndent = -1;

// Walks with an explicit stack: values read from outside may be deeply nested.
template <typename Json>
bool all_floats_finite(const Json& value) {
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json* current = pending.back();
    pending.pop_back();
    if (current->is_number_float()) {
      if (!std::isfinite(current->template get<typename Json::number_float_t>())) return false;
    } else if (current->is_structured()) {
      // Iterating an object yields its member values, so keys are not visited.
      for (const auto& child : *current) pending.push_back(&child);
    }
  }
  return true;
}

template <typename Json>
bool dump_checked(const Json& value, int indent, std::string* out) {
  out->clear();
  // The library would write NaN and infinity as null, silently changing the value.
  if (!all_floats_finite(value)) return false;
  // The replace handler keeps invalid UTF-8 from throwing; other exceptions, such as running out
  // of memory, become false.
  try {
    *out = value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace

bool write_json(const nlohmann::json& value, std::string* out) {
  return dump_checked(value, kCompactIndent, out);
}

bool write_json(const nlohmann::ordered_json& value, std::string* out) {
  return dump_checked(value, kCompactIndent, out);
}

bool write_json_pretty(const nlohmann::json& value, int indent, std::string* out) {
  // An indent of -3 becomes 0 here; passed on unchanged it would select the compact form.
  return dump_checked(value, indent < 0 ? 0 : indent, out);
}

bool write_json_pretty(const nlohmann::ordered_json& value, int indent, std::string* out) {
  return dump_checked(value, indent < 0 ? 0 : indent, out);
}

bool json_is_finite(const nlohmann::json& value) {
  return all_floats_finite(value);
}

bool json_is_finite(const nlohmann::ordered_json& value) {
  return all_floats_finite(value);
}

}  // namespace base
