// Strict reader for JSON from outside the process (pipes, files, the network).
// Beyond plain JSON it rejects a byte-order mark, non-finite numbers (NaN, Infinity) and any
// text after the value, keeps integers apart from floats (1 is an integer, 1.0 is not), and
// reports every key that an object repeats, so callers that must refuse repeated keys can.
// Thread-safe: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

struct StrictJson {
  // The value; a repeated key keeps its last value. Objects keep their keys in input order.
  nlohmann::ordered_json value;
  // JSON pointers (RFC 6901) of every repeated key, e.g. "/type" or "/words/0/w",
  // each listed once, in the order first repeated.
  std::vector<std::string> repeated_keys;

  // True when the object at `object_pointer` ("" for the root) repeats `key`.
  bool repeats(std::string_view object_pointer, std::string_view key) const;
};

// Parses exactly one JSON value. Fails (domain "json", code -1) with a message naming the byte
// offset when the text is not valid UTF-8 JSON, starts with a BOM, holds a non-finite number,
// or has anything but white space after the value. max_depth bounds nesting (stack safety):
// at most max_depth arrays and objects inside one another.
// A raw NUL byte fails; the escape "\u0000" yields a NUL character. Escapes must pair up as
// UTF-16: a lone surrogate such as "\ud800" fails. Integers that fit 64 bits (signed or
// unsigned) stay integers; larger ones become floats.
Result<StrictJson> parse_strict_json(std::string_view text, int max_depth = 512);

}  // namespace base
