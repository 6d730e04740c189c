/*
 * Stores and loads arrays as raw bytes behind a short text header, without converting any element.
 * Both directions share one layout: magic, version, little-endian header length, a Python dict as
 * text, then the data. The data's length is not stored, so the reader derives it from dtype and
 * shape, which must therefore describe the bytes exactly. Failures come back as errors in the
 * Result.
 */
#include "tests/platform/compute/npy_io.h"

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace compute_test {
namespace {

constexpr char kMagic[] = "\x93NUMPY";
constexpr size_t kMagicBytes = 6;
constexpr size_t kHeaderAlignment = 64;

// Serves write_npy only; read_npy returns a different Result type and builds its errors in place.
base::Result<void> fail(const std::string& message) {
  return std::unexpected(base::Error{"npy", -1, message});
}

}  // namespace

size_t NpyArray::element_size() const {
  if (dtype == "<f2") return 2;
  if (dtype == "<f4" || dtype == "<i4") return 4;
  if (dtype == "<f8") return 8;
  return 1;
}

// An empty shape gives 1, the single element of a scalar, and a zero dimension gives 0.
size_t NpyArray::count() const {
  size_t n = 1;
  for (int64_t d : shape) n *= size_t(d);
  return n;
}

base::Result<void> write_npy(const std::string& path, const NpyArray& array) {
  std::ostringstream shape;
  shape << "(";
  for (size_t i = 0; i < array.shape.size(); ++i) {
    // A Python tuple of one needs its trailing comma: {5} becomes (5,), {2, 3} becomes (2, 3).
    shape << array.shape[i]
          << (array.shape.size() == 1 ? "," : (i + 1 < array.shape.size() ? ", " : ""));
  }
  shape << ")";
  std::string header =
      "{'descr': '" + array.dtype + "', 'fortran_order': False, 'shape': " + shape.str() + ", }";
  // Counts magic, two version bytes, two length bytes, the text and its newline. For "<f2" and
  // shape (1024,) that is 71, so 57 spaces bring the data to offset 128. The outer modulo avoids
  // 64 needless spaces when the total already fits.
  size_t total = kMagicBytes + 4 + header.size() + 1;
  header.append((kHeaderAlignment - total % kHeaderAlignment) % kHeaderAlignment, ' ');
  header += '\n';
  std::ofstream out(path, std::ios::binary);
  out.write(kMagic, kMagicBytes);
  out.put(1).put(0);
  // Taken after padding and newline, since the stored length covers both: 118 in that example.
  uint16_t length = uint16_t(header.size());
  out.put(char(length & 0xff)).put(char(length >> 8));
  out << header;
  out.write(reinterpret_cast<const char*>(array.bytes.data()), std::streamsize(array.bytes.size()));
  if (!out) return fail("cannot write " + path);
  return {};
}

base::Result<NpyArray> read_npy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened yields an empty string and fails the size check below.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 10 || data.compare(0, kMagicBytes, kMagic, kMagicBytes) != 0)
    return std::unexpected(base::Error{"npy", -1, "not an npy file: " + path});
  size_t header_length, start;
  if (uint8_t(data[6]) == 1) {
    header_length = uint8_t(data[8]) | (size_t(uint8_t(data[9])) << 8);
    start = 10;
  } else {
    header_length = 0;
    for (int i = 0; i < 4; ++i) header_length |= size_t(uint8_t(data[8 + i])) << (8 * i);
    start = 12;
  }
  if (start + header_length > data.size())
    return std::unexpected(base::Error{"npy", -1, "short header: " + path});
  std::string header = data.substr(start, header_length);
  std::smatch match;
  NpyArray array;
  if (!std::regex_search(header, match, std::regex("'descr': '([<|][fiu][1248])'")))
    return std::unexpected(base::Error{"npy", -1, "unknown dtype: " + header});
  array.dtype = match[1];
  if (header.find("'fortran_order': False") == std::string::npos)
    return std::unexpected(base::Error{"npy", -1, "not C order: " + path});
  if (!std::regex_search(header, match, std::regex("'shape': \\(([0-9, ]*)\\)")))
    return std::unexpected(base::Error{"npy", -1, "no shape: " + header});
  // Copied out because the iterators below point into this string, which must outlive the loop.
  // Empty parentheses leave no numbers, hence a scalar.
  std::string dims = match[1];
  std::regex number("[0-9]+");
  for (auto it = std::sregex_iterator(dims.begin(), dims.end(), number);
       it != std::sregex_iterator(); ++it)
    array.shape.push_back(std::stoll(it->str()));
  size_t bytes = array.count() * array.element_size();
  if (start + header_length + bytes > data.size())
    return std::unexpected(base::Error{"npy", -1, "short data: " + path});
  // Bytes beyond the computed size are ignored.
  array.bytes.assign(data.begin() + long(start + header_length),
                     data.begin() + long(start + header_length + bytes));
  return array;
}

}  // namespace compute_test
