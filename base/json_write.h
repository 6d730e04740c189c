// Writing JSON: compact by default, invalid UTF-8 replaced by U+FFFD instead of failing.
// Formats whose key order is fixed use nlohmann::ordered_json and insert keys in that order.
// Thread-safe: pure functions.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace base {

// Compact ("{"a":1}"), non-ASCII written as UTF-8, invalid UTF-8 replaced.
// Fails only for a non-finite float anywhere in the value: returns false and leaves *out empty.
bool write_json(const nlohmann::json& value, std::string* out);
bool write_json(const nlohmann::ordered_json& value, std::string* out);

// Pretty-printed with the given indent in spaces (below zero counts as zero: line breaks
// only), keys as the value orders them, same replacement rules and failure.
bool write_json_pretty(const nlohmann::json& value, int indent, std::string* out);
bool write_json_pretty(const nlohmann::ordered_json& value, int indent, std::string* out);

// True when no float in the value is NaN or infinite.
bool json_is_finite(const nlohmann::json& value);
bool json_is_finite(const nlohmann::ordered_json& value);

}  // namespace base
