// Reads the fields of one JSON object from outside with per-field rules: required, optional
// (absent or null gives nothing) or defaulted (absent keeps the default; null fails). A field key
// that the object repeats fails the record; keys that are no field are ignored. The first failure
// is kept and every later read is skipped.
// Thread rule: one reader per thread; it borrows the parsed document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strict_json.h"

namespace studio {

using Json = nlohmann::ordered_json;

// Converters from one JSON value: false when the value breaks the field's type rule.
bool json_to_text(const Json& value, std::string* out);
bool json_to_bool(const Json& value, bool* out);
// Any finite number that rounds to a finite 32-bit float.
bool json_to_f32(const Json& value, float* out);
// Integers written without fraction or exponent, within the type's range.
bool json_to_u64(const Json& value, uint64_t* out);
bool json_to_u32(const Json& value, uint32_t* out);
bool json_to_i32(const Json& value, int32_t* out);

class JsonRecordReader {
 public:
  // `object` is the value at JSON pointer `pointer` ("" for the root) of `document`.
  JsonRecordReader(const base::StrictJson& document, const Json& object, std::string pointer);

  bool ok() const { return ok_; }
  const std::string& problem() const { return problem_; }
  const base::StrictJson& document() const { return document_; }

  // Pointer of a member of this object, for nested records.
  std::string member_pointer(std::string_view key) const;

  // Convert is bool(const Json&, const std::string& member_pointer, T*).
  template <typename T, typename Convert>
  void required(std::string_view key, T* out, Convert convert) {
    const Json* value = find(key);
    if (!ok_) return;
    if (value == nullptr) return fail(key, "is missing");
    if (!convert(*value, member_pointer(key), out)) fail(key, "has the wrong type or range");
  }

  template <typename T, typename Convert>
  void defaulted(std::string_view key, T* out, Convert convert) {
    const Json* value = find(key);
    if (!ok_ || value == nullptr) return;
    if (!convert(*value, member_pointer(key), out)) fail(key, "has the wrong type or range");
  }

  template <typename T, typename Convert>
  void optional(std::string_view key, std::optional<T>* out, Convert convert) {
    out->reset();
    const Json* value = find(key);
    if (!ok_ || value == nullptr || value->is_null()) return;
    T read{};
    if (!convert(*value, member_pointer(key), &read)) {
      return fail(key, "has the wrong type or range");
    }
    *out = std::move(read);
  }

  // Fails the record with a reason (for checks made by the caller).
  void fail(std::string_view key, std::string_view reason);

 private:
  // The member, or nullptr when absent; fails the record when the key is repeated.
  const Json* find(std::string_view key);

  const base::StrictJson& document_;
  const Json& object_;
  std::string pointer_;
  bool ok_ = true;
  std::string problem_;
};

// Wraps a scalar converter for JsonRecordReader.
template <typename T, bool (*Plain)(const Json&, T*)>
struct Scalar {
  bool operator()(const Json& value, const std::string&, T* out) const { return Plain(value, out); }
};

using TextField = Scalar<std::string, json_to_text>;
using BoolField = Scalar<bool, json_to_bool>;
using F32Field = Scalar<float, json_to_f32>;
using U64Field = Scalar<uint64_t, json_to_u64>;
using U32Field = Scalar<uint32_t, json_to_u32>;
using I32Field = Scalar<int32_t, json_to_i32>;

// A JSON array whose every element meets the element converter.
template <typename T, typename Element>
struct ListField {
  Element element;
  bool operator()(const Json& value, const std::string& pointer, std::vector<T>* out) const {
    if (!value.is_array()) return false;
    out->clear();
    out->reserve(value.size());
    size_t index = 0;
    for (const Json& item : value) {
      T read{};
      if (!element(item, pointer + "/" + std::to_string(index), &read)) return false;
      out->push_back(std::move(read));
      ++index;
    }
    return true;
  }
};

}  // namespace studio
