// Property checks for the fuzz harnesses: a broken property prints what broke and aborts, which
// libFuzzer records as a crash with its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] void fail(const char* file, int line, const char* condition, std::string_view detail);

// The fuzzer's bytes as text.
inline std::string_view as_text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// A folder of its own under TMPDIR (else /tmp), made once per process and kept for its life.
const std::string& scratch_dir();

// Writes the bytes to a file, replacing it; aborts when the file cannot be written.
void write_file(const std::string& path, std::string_view bytes);

// The file's bytes; aborts when the file cannot be read.
std::string read_file(const std::string& path);

}  // namespace fuzz

#define FUZZ_CHECK(condition, detail)                                         \
  do {                                                                        \
    if (!(condition)) ::fuzz::fail(__FILE__, __LINE__, #condition, (detail)); \
  } while (false)
