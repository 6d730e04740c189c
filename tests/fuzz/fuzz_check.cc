/*
 * Reports broken properties and gives the harnesses a per-process folder with whole-file reads and
 * writes, whose failures end in the same abort.
 */
#include "tests/fuzz/fuzz_check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fuzz {

void fail(const char* file, int line, const char* condition, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n  %.*s\n", file, line, condition,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzzXXXXXX";
    // mkdtemp replaces the X characters in place, so pattern then holds the created folder's name.
    if (mkdtemp(pattern.data()) == nullptr) fail(__FILE__, __LINE__, "mkdtemp", pattern);
    return pattern;
  }();
  return dir;
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error shows in the test below.
  out.close();
  if (!out) fail(__FILE__, __LINE__, "write_file", path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(__FILE__, __LINE__, "read_file", path);
  std::ostringstream bytes;
  // An empty file sets failbit on bytes here, yet str() still returns an empty string.
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace fuzz
