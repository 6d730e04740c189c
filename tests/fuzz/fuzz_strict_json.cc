// The strict JSON reader: any bytes give a value or an error naming its offset, never a crash.
// A value read is finite, written back by the shared writer without failing, and reads again as
// the same value with no repeated keys.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json_write.h"
#include "base/strict_json.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// Small depth limits reach the nesting check from short inputs too.
constexpr int kShallowDepth = 4;

// Arrays and objects nested inside one another, the outermost counting 1.
int nesting(const nlohmann::ordered_json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& item : value) deepest = std::max(deepest, nesting(item));
  return deepest + 1;
}

void check_round_trip(const base::StrictJson& read, int max_depth) {
  FUZZ_CHECK(nesting(read.value) <= max_depth, "nested deeper than the limit");
  FUZZ_CHECK(base::json_is_finite(read.value), read.value.dump());
  std::string written;
  FUZZ_CHECK(base::write_json(read.value, &written), "the writer refused a strict value");
  auto again = base::parse_strict_json(written, max_depth);
  FUZZ_CHECK(again.has_value(), written + " -> " + (again ? "" : again.error().message));
  FUZZ_CHECK(again->value == read.value, written + " read back as " + again->value.dump());
  FUZZ_CHECK(again->repeated_keys.empty(), written);
  for (const std::string& pointer : read.repeated_keys) {
    FUZZ_CHECK(!pointer.empty() && pointer[0] == '/', pointer);
  }

  std::string pretty;
  FUZZ_CHECK(base::write_json_pretty(read.value, 2, &pretty), "pretty writer refused");
  auto pretty_again = base::parse_strict_json(pretty, max_depth);
  FUZZ_CHECK(pretty_again.has_value() && pretty_again->value == read.value, pretty);
}

void check_one(std::string_view text, int max_depth) {
  auto read = base::parse_strict_json(text, max_depth);
  if (!read) {
    FUZZ_CHECK(read.error().domain == "json", read.error().domain);
    FUZZ_CHECK(read.error().code == -1, read.error().message);
    FUZZ_CHECK(!read.error().message.empty(), "error without a message");
    return;
  }
  check_round_trip(*read, max_depth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_one(text, 512);
  check_one(text, kShallowDepth);
  return 0;
}
