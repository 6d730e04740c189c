/*
 * Tests the npy reader, which turns an int32 array file into a vector. Valid files come mainly
 * from numpy itself through a Python run, so writer and reader are independent; damaged ones are
 * built byte by byte and passed to parseNpyInt32. Format failures carry code -13, while a file
 * that cannot be read keeps the os error.
 */
#include "engine/model/npy_int32.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/model_folder_fixtures.h"

namespace engine {
namespace {

// Writes `values` with numpy as dtype `dtype`, format version `version`.
void saveWithNumpy(const std::string& path, const std::string& dtype, int version,
                   const std::string& values) {
  // The filter on empty strings lets values be empty, giving an array of length zero. The version
  // is passed explicitly because numpy would otherwise choose one itself.
  const std::string code =
      "import sys, numpy as np\n"
      "a = np.array([int(v) for v in sys.argv[3].split(',') if v], dtype=sys.argv[2])\n"
      "with open(sys.argv[1], 'wb') as f:\n"
      "    np.lib.format.write_array(f, a, version=(int(sys.argv[4]), 0))\n";
  auto run = test_support::runPython(code, {path, dtype, values, std::to_string(version)});
  ASSERT_TRUE(run) << run.error().describe();
}

TEST(LoadNpyInt32, ReadsLittleEndianInt32InEveryFormatVersion) {
  test_support::ScratchFolder folder("npy");
  // Covers both ends of the int32 range; the minimum is written as a subtraction because
  // 2147483648 does not fit an int.
  const std::vector<int32_t> expected = {0, 1, -1, 151935, 2147483647, -2147483647 - 1, 42};
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    const std::string path = folder.file("v" + std::to_string(version) + ".npy");
    saveWithNumpy(path, "<i4", version, "0,1,-1,151935,2147483647,-2147483648,42");
    auto values = loadNpyInt32(path);
    ASSERT_TRUE(values) << values.error().describe();
    EXPECT_EQ(*values, expected);
  }
}

TEST(LoadNpyInt32, EmptyArrayGivesNoValues) {
  test_support::ScratchFolder folder("npy");
  saveWithNumpy(folder.file("e.npy"), "<i4", 1, "");
  auto values = loadNpyInt32(folder.file("e.npy"));
  ASSERT_TRUE(values);
  EXPECT_TRUE(values->empty());
}

TEST(LoadNpyInt32, OtherElementTypesAreRefused) {
  test_support::ScratchFolder folder("npy");
  for (const char* dtype : {">i4", "<i8", "<u4", "<f4", "<i2", "|u1", ">i8"}) {
    SCOPED_TRACE(dtype);
    const std::string path = folder.file("bad.npy");
    saveWithNumpy(path, dtype, 1, "1,2,3");
    auto values = loadNpyInt32(path);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().domain, "QwenOnDeviceASR");
    EXPECT_EQ(values.error().code, -13);
    EXPECT_NE(values.error().message.find("bad.npy"), std::string::npos);
  }
}

TEST(LoadNpyInt32, DamagedBytesAreRefusedWithoutReadingPastThem) {
  const std::string header = "{'descr': '<i4', 'fortran_order': False, 'shape': (2,), }";
  // claimed is stored low byte first and may differ from the real header length of 57 bytes.
  auto v1 = [&](size_t claimed) {
    std::string bytes = "\x93NUMPY\x01";
    bytes.push_back('\0');
    bytes.push_back(static_cast<char>(claimed & 0xFF));
    bytes.push_back(static_cast<char>(claimed >> 8));
    return bytes + header;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Explicit lengths keep the embedded zero bytes, which would otherwise end the string. The
  // version 2 case stops after two of the four length bytes, and v1(5) cuts the header to its
  // first five characters, before the descr key is complete.
  const Case cases[] = {
      {"no magic", std::string("NUMPY\x01\0\x10\0", 9) + header},
      {"shorter than the prefix", std::string("\x93NUMPY\x01", 7)},
      {"header longer than the file", v1(header.size() + 1)},
      {"version 2 without its length field", std::string("\x93NUMPY\x02\0\x05\0", 10)},
      {"no descr", v1(5) + "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto values = parseNpyInt32(c.bytes, "x.npy");
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().code, -13);
  }
}

TEST(LoadNpyInt32, TrailingPartialValueIsIgnored) {
  const std::string header = "{'descr': '<i4', 'fortran_order': False, 'shape': (2,), }";
  std::string bytes = "\x93NUMPY\x01";
  bytes.push_back('\0');
  // The header is 57 bytes long, so its length fits the low byte and the high byte is zero.
  bytes.push_back(static_cast<char>(header.size()));
  bytes.push_back('\0');
  bytes += header;
  // 05 00 00 00 is 5 and ff ff ff ff is -1; the last two bytes are too few for a value.
  bytes += std::string("\x05\0\0\0\xff\xff\xff\xff\x07\0", 10);
  auto values = parseNpyInt32(bytes, "x.npy");
  ASSERT_TRUE(values) << values.error().describe();
  EXPECT_EQ(*values, (std::vector<int32_t>{5, -1}));
}

TEST(LoadNpyInt32, MissingFilePassesTheReadError) {
  test_support::ScratchFolder folder("npy");
  auto values = loadNpyInt32(folder.file("absent.npy"));
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().domain, "os");
}

}  // namespace
}  // namespace engine
