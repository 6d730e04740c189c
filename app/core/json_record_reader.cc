/*
 * Converts single JSON values to C++ types under strict type and range rules, and keeps the first
 * failure met while a record is read. The converters here write their output only on success, so a
 * refused value leaves the caller's variable as it was. JsonRecordReader looks members up through
 * find, which first asks the document whether the key is repeated. Once fail has stored a problem,
 * find returns null without looking further.
 */
#include "app/core/json_record_reader.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace studio {
namespace {

// Doubles from here up round to infinity as 32-bit floats: FLT_MAX plus half its last step.
constexpr double kF32OverflowBound = 0x1.ffffffp+127;

}  // namespace

bool json_to_text(const Json& value, std::string* out) {
  if (!value.is_string()) return false;
  *out = value.get_ref<const std::string&>();
  return true;
}

bool json_to_bool(const Json& value, bool* out) {
  if (!value.is_boolean()) return false;
  *out = value.get<bool>();
  return true;
}

// Integers count as numbers here, so 3 gives 3.0f. 0.1 is rounded to the nearest float and
// accepted, while 1e39 lies beyond the bound and is refused.
bool json_to_f32(const Json& value, float* out) {
  if (!value.is_number()) return false;
  const double wide = value.get<double>();
  // A magnitude exactly at the bound is a tie that rounds to infinity, hence >= and not >.
  if (!std::isfinite(wide) || std::fabs(wide) >= kF32OverflowBound) return false;
  constexpr double kF32Max = std::numeric_limits<float>::max();
  // Between FLT_MAX and the bound the nearest float is FLT_MAX itself.
  *out = std::fabs(wide) > kF32Max ? std::copysign(std::numeric_limits<float>::max(), wide)
                                   : static_cast<float>(wide);
  return true;
}

// The JSON library's parser stores an integer without a minus sign as unsigned and one with it as
// signed. So 5 takes the first branch, -5 fails the zero test of the second, and 5.0 is a
// floating-point value that meets neither.
bool json_to_u64(const Json& value, uint64_t* out) {
  if (value.is_number_unsigned()) {
    *out = value.get<uint64_t>();
    return true;
  }
  // "-0" arrives as a signed zero.
  if (value.is_number_integer() && value.get<int64_t>() == 0) {
    *out = 0;
    return true;
  }
  return false;
}

bool json_to_u32(const Json& value, uint32_t* out) {
  uint64_t wide = 0;
  if (!json_to_u64(value, &wide) || wide > std::numeric_limits<uint32_t>::max()) return false;
  *out = static_cast<uint32_t>(wide);
  return true;
}

bool json_to_i32(const Json& value, int32_t* out) {
  if (!value.is_number_integer()) return false;
  // is_number_integer is true for unsigned values too, so these are range-checked as uint64_t
  // first. Read as int64_t, 18446744073709551615 would turn into -1 and pass the check below.
  if (value.is_number_unsigned()) {
    const uint64_t wide = value.get<uint64_t>();
    if (wide > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
    *out = static_cast<int32_t>(wide);
    return true;
  }
  const int64_t wide = value.get<int64_t>();
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *out = static_cast<int32_t>(wide);
  return true;
}

// Both references are kept, not copied, so the document and the object must outlive the reader. A
// value that is no object leaves the reader failed from the start, and find then returns before it
// touches the value.
JsonRecordReader::JsonRecordReader(const base::StrictJson& document, const Json& object,
                                   std::string pointer)
    : document_(document), object_(object), pointer_(std::move(pointer)) {
  if (!object_.is_object()) {
    ok_ = false;
    problem_ = fmt::format("{} is not an object", pointer_.empty() ? "the line" : pointer_);
  }
}

// Escapes the key as JSON Pointer requires: under "/a", the key "x/y" gives "/a/x~1y". The stored
// pointer_ is already escaped and is copied as it is.
std::string JsonRecordReader::member_pointer(std::string_view key) const {
  std::string pointer = pointer_;
  pointer.push_back('/');
  for (char c : key) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer.push_back(c);
    }
  }
  return pointer;
}

void JsonRecordReader::fail(std::string_view key, std::string_view reason) {
  // Later failures are dropped, so problem_ keeps naming the first cause.
  if (!ok_) return;
  ok_ = false;
  problem_ = fmt::format("{} {}", member_pointer(key), reason);
}

// Null means either that the member is absent or that the record has failed, so callers must look
// at ok_ to tell the two apart.
const Json* JsonRecordReader::find(std::string_view key) {
  if (!ok_) return nullptr;
  if (document_.repeats(pointer_, key)) {
    fail(key, "is repeated");
    return nullptr;
  }
  auto found = object_.find(key);
  return found == object_.end() ? nullptr : &*found;
}

}  // namespace studio
