/*
 * Tests the step that makes a safetensors file start its tensor data on a 16384-byte page and end
 * on one. Tests write a file as an 8-byte length, a JSON header and data, prepare it, then compare
 * the result and the bytes on disk with a layout worked out by hand. A file whose data must move
 * is replaced by a new one, a file that just needs padding is extended in place, and a refused
 * file keeps its bytes. Error codes separate access (-10), bad layout (-11) and a header that is
 * not an object (-12).
 */
#include "engine/model/page_aligned_safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "tests/support/model_folder_fixtures.h"

namespace engine {
namespace {

constexpr size_t kPage = 16384;

// The header length as safetensors stores it: eight bytes, lowest first. 16376 is 0x3FF8 and gives
// f8 3f followed by six zero bytes.
std::string lengthField(uint64_t value) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

// A header of exactly `headerLength` bytes (JSON padded with spaces), then `data`.
std::string safetensorsBytes(const std::string& json, size_t headerLength,
                             const std::string& data) {
  std::string header = json;
  // A longer JSON text would be cut by the resize below.
  EXPECT_LE(header.size(), headerLength);
  header.resize(headerLength, ' ');
  return lengthField(headerLength) + header + data;
}

std::string patternedData(size_t length) {
  std::string data(length, '\0');
  // Values run from 1 to 251, so the data never contains a zero that could pass for padding. The
  // period of 251 does not divide the page size, so data shifted by one page no longer matches.
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>((i * 7 + 3) % 251 + 1);
  return data;
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// 86 characters, so it fits the 100-byte header used below. __metadata__ is not a tensor and must
// not be counted.
const std::string kOneTensor =
    R"({"a":{"dtype":"U8","shape":[20000],"data_offsets":[0,20000]},"__metadata__":{"x":"y"}})";

TEST(PreparePageAligned, UnalignedFileBecomesThePagedLayout) {
  test_support::ScratchFolder folder("realign");
  const std::string path = folder.file("model.safetensors");
  const std::string data = patternedData(20000);
  writeBytes(path, safetensorsBytes(kOneTensor, 100, data));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

  auto prepared = preparePageAlignedSafetensors(path);
  ASSERT_TRUE(prepared) << prepared.error().describe();
  EXPECT_EQ(prepared->dataStart, 16384);
  ASSERT_EQ(prepared->tensors.size(), 1u);
  EXPECT_EQ(prepared->tensors.at("a").offset, 0);
  EXPECT_EQ(prepared->tensors.at("a").length, 20000);

  const std::string after = readBytes(path);
  // Data moves from 108 to 16384 and ends at 36384, which rounds up to three pages, 49152.
  ASSERT_EQ(after.size(), 49152u);
  EXPECT_EQ(after.substr(0, 8), lengthField(16376));
  std::string header = kOneTensor;
  header.resize(100, ' ');
  EXPECT_EQ(after.substr(8, 100), header);
  // Spaces keep the longer header valid JSON; the old text stays at its place in front of them.
  EXPECT_EQ(after.substr(108, kPage - 108), std::string(kPage - 108, ' '));
  EXPECT_EQ(after.substr(kPage, data.size()), data);
  EXPECT_EQ(after.substr(kPage + data.size()), std::string(49152 - kPage - data.size(), '\0'));

  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u) << "the rewrite keeps the file's mode";
  // No temporary is left beside the file.
  auto entries = std::distance(std::filesystem::directory_iterator(folder.path()),
                               std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 1);

  // Preparing again finds it aligned and leaves it as it is.
  auto again = preparePageAlignedSafetensors(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dataStart, 16384);
  EXPECT_EQ(readBytes(path), after);
}

TEST(PreparePageAligned, AlignmentBoundariesGiveTheRoundedLayout) {
  struct Case {
    size_t headerLength;
    size_t dataLength;
    size_t expectedStart;
    size_t expectedSize;
  };
  // The data starts at headerLength + 8. With kPage - 7 that is 16385, so it moves to 32768 and
  // one page of data ends at 49152; with kPage - 9 it is 16383 and moves by a single byte.
  const Case cases[] = {
      {kPage - 8, 100, kPage, 2 * kPage},        // header aligned, data short of a page
      {kPage - 8, kPage + 1, kPage, 3 * kPage},  // data one byte over a page
      {kPage - 7, kPage, 2 * kPage, 3 * kPage},  // header one byte over, data whole
      {kPage - 9, kPage, kPage, 2 * kPage},      // header one byte short
      {60, 4, kPage, 2 * kPage},                 // the smallest file there is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("header " + std::to_string(c.headerLength) + " data " +
                 std::to_string(c.dataLength));
    test_support::ScratchFolder folder("bounds");
    const std::string path = folder.file("model.safetensors");
    const std::string data = patternedData(c.dataLength);
    const std::string json = R"({"t":{"dtype":"U8","shape":[)" + std::to_string(c.dataLength) +
                             R"(],"data_offsets":[0,)" + std::to_string(c.dataLength) + "]}}";
    writeBytes(path, safetensorsBytes(json, c.headerLength, data));
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto prepared = preparePageAlignedSafetensors(path);
    ASSERT_TRUE(prepared) << prepared.error().describe();
    EXPECT_EQ(static_cast<size_t>(prepared->dataStart), c.expectedStart);
    struct stat now {};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    // A data start already on a page is extended in place; a moved one is a new file.
    EXPECT_EQ(now.st_ino == before.st_ino, c.headerLength + 8 == c.expectedStart);
    const std::string after = readBytes(path);
    ASSERT_EQ(after.size(), c.expectedSize);
    EXPECT_EQ(after.substr(0, 8), lengthField(c.expectedStart - 8));
    EXPECT_EQ(after.substr(c.expectedStart, data.size()), data);
  }
}

TEST(PreparePageAligned, AlignedFileIsLeftByteIdentical) {
  test_support::ScratchFolder folder("aligned");
  const std::string path = folder.file("model.safetensors");
  const std::string json = R"({"a":{"dtype":"F16","shape":[4,2],"data_offsets":[16,32]}})";
  // 8 + 16376 header bytes and two whole pages of data leave nothing to pad. Tensor a holds 4 x 2
  // values of 2 bytes, which is the 16 bytes between offsets 16 and 32.
  const std::string bytes = safetensorsBytes(json, kPage - 8, patternedData(2 * kPage));
  writeBytes(path, bytes);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  auto prepared = preparePageAlignedSafetensors(path);
  ASSERT_TRUE(prepared) << prepared.error().describe();
  EXPECT_EQ(prepared->dataStart, 16384);
  EXPECT_EQ(prepared->tensors.at("a").offset, 16);
  EXPECT_EQ((prepared->tensors.at("a").shape), (std::vector<int64_t>{4, 2}));
  EXPECT_EQ(prepared->tensors.at("a").dtype, "F16");
  EXPECT_EQ(readBytes(path), bytes);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "an aligned file is not replaced";
}

TEST(PreparePageAligned, EntriesThatAreNotTensorsAreSkipped) {
  test_support::ScratchFolder folder("skip");
  const std::string path = folder.file("model.safetensors");
  // __metadata__ is shaped like a real tensor here, so it must be skipped by its name. The other
  // skipped entries each lack one thing: a dtype, a plain pair of offsets, integer dimensions, or
  // being an object. Q4 is not a known element type, so its 7 bytes for 3 elements are accepted
  // and the entry stays.
  const std::string json = R"({"__metadata__":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},)"
                           R"("no_dtype":{"shape":[1],"data_offsets":[0,1]},)"
                           R"("three_offsets":{"dtype":"U8","shape":[1],"data_offsets":[0,1,2]},)"
                           R"("float_shape":{"dtype":"U8","shape":[1.0],"data_offsets":[0,1]},)"
                           R"("not_object":[1,2],)"
                           R"("unknown_dtype":{"dtype":"Q4","shape":[3],"data_offsets":[0,7]},)"
                           R"("kept":{"dtype":"I32","shape":[2],"data_offsets":[8,16]}})";
  writeBytes(path, safetensorsBytes(json, kPage - 8, patternedData(kPage)));
  auto prepared = preparePageAlignedSafetensors(path);
  ASSERT_TRUE(prepared) << prepared.error().describe();
  std::vector<std::string> names;
  for (const auto& [name, slice] : prepared->tensors) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "unknown_dtype"}));
}

struct CorruptCase {
  const char* what;
  std::string bytes;
  int expectedCode;
};

TEST(PreparePageAligned, DamagedFilesAreRefusedAndLeftAlone) {
  const std::string data = patternedData(1000);
  // Builds the header of one tensor from raw JSON fragments, so a case can put in values that a
  // typed builder would not allow.
  auto tensor = [](const std::string& dtype, const std::string& shape, const std::string& offsets) {
    return R"({"w":{"dtype":")" + dtype + R"(","shape":)" + shape + R"(,"data_offsets":)" +
           offsets + "}}";
  };
  // Bit 63 makes the length negative when taken as a signed 64-bit number, and huge when taken as
  // unsigned.
  std::string topBit = lengthField(uint64_t{1} << 63) + std::string(100, ' ');
  // 8 + 55 is 63 bytes, one short of the minimum of 64. Offsets [-5,0] span the 5 bytes their
  // shape asks for, so just the sign is wrong, and F16 with 10 elements needs 20 bytes but gets
  // 10. 18446744073709551615 is above the signed 64-bit range.
  const CorruptCase cases[] = {
      {"shorter than 64 bytes", safetensorsBytes("{}", 40, ""), -11},
      {"63 bytes", safetensorsBytes("{}", 55, ""), -11},
      {"header length past the end", lengthField(5000) + std::string(200, ' '), -11},
      {"header length with its top bit set", topBit, -11},
      {"tensor past the end (truncated download)",
       safetensorsBytes(tensor("U8", "[2000]", "[0,2000]"), 100, data), -11},
      {"reversed offsets", safetensorsBytes(tensor("U8", "[0]", "[10,5]"), 100, data), -11},
      {"negative offset", safetensorsBytes(tensor("U8", "[5]", "[-5,0]"), 100, data), -11},
      {"negative dimension", safetensorsBytes(tensor("U8", "[-4]", "[0,4]"), 100, data), -11},
      {"byte count differs from shape",
       safetensorsBytes(tensor("F16", "[10]", "[0,10]"), 100, data), -11},
      {"offset beyond 64 bits",
       safetensorsBytes(tensor("U8", "[1]", "[18446744073709551615,0]"), 100, data), -11},
      {"header is a list", safetensorsBytes("[1,2,3]", 100, data), -12},
      {"header is a string", safetensorsBytes("\"x\"", 100, data), -12},
  };
  for (const CorruptCase& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::ScratchFolder folder("corrupt");
    const std::string path = folder.file("model.safetensors");
    writeBytes(path, c.bytes);
    auto prepared = preparePageAlignedSafetensors(path);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().domain, "QwenOnDeviceASR");
    EXPECT_EQ(prepared.error().code, c.expectedCode);
    EXPECT_EQ(readBytes(path), c.bytes) << "a refused file is never padded or rewritten";
  }
}

TEST(PreparePageAligned, InvalidJsonPassesTheReadersError) {
  test_support::ScratchFolder folder("json");
  const std::string path = folder.file("model.safetensors");
  // The header has a valid length but its JSON stops after the colon, so the parser's own error
  // comes back instead of -12.
  writeBytes(path, safetensorsBytes("{\"a\":", 100, patternedData(100)));
  auto prepared = preparePageAlignedSafetensors(path);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().domain, "json");
}

// The error code of preparing `path` as a user without write access: root may write any file,
// so as root the call runs in a child that has dropped to an unprivileged user.
int prepareWithoutWriteAccess(const std::string& path) {
  if (::geteuid() != 0) {
    auto prepared = preparePageAlignedSafetensors(path);
    return prepared ? 0 : prepared.error().code;
  }
  constexpr uid_t kNobody = 65534;
  pid_t child = ::fork();
  // Dropping to another user cannot be undone, so it happens in a child and the test process stays
  // root.
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. _exit leaves
    // without running the test program's exit handlers in the child. 99 marks a failed drop and
    // reaches the caller as -99.
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(99);
    auto prepared = preparePageAlignedSafetensors(path);
    ::_exit(prepared ? 0 : -prepared.error().code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // An exit status holds 8 bits without a sign, so the child negates the code: -10 leaves as 10
  // and is turned back here. 1000 stands for a child that did not exit normally.
  return WIFEXITED(status) ? -WEXITSTATUS(status) : 1000;
}

TEST(PreparePageAligned, ReadOnlyFileFailsWithAccessErrorEvenWhenAligned) {
  for (bool aligned : {true, false}) {
    SCOPED_TRACE(aligned ? "aligned" : "unaligned");
    test_support::ScratchFolder folder("readonly");
    // The unprivileged user must be able to enter the folder, or the file's own mode would not be
    // what is tested.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string path = folder.file("model.safetensors");
    const std::string bytes = aligned ? safetensorsBytes("{}", kPage - 8, std::string(kPage, '\0'))
                                      : safetensorsBytes("{}", 100, std::string(100, '\0'));
    writeBytes(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    EXPECT_EQ(prepareWithoutWriteAccess(path), -10);
    EXPECT_EQ(readBytes(path), bytes);
  }
}

TEST(PreparePageAligned, FailedRewriteLeavesTheFileAsItWas) {
  // The file is writable but its folder is not: the temporary file cannot be made.
  test_support::ScratchFolder folder("norewrite");
  const std::string path = folder.file("model.safetensors");
  const std::string bytes = safetensorsBytes(kOneTensor, 100, patternedData(20000));
  writeBytes(path, bytes);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // 0555 still lets the other user open the file inside but not create an entry beside it.
  ASSERT_EQ(::chmod(folder.path().c_str(), 0555), 0);
  EXPECT_EQ(prepareWithoutWriteAccess(path), -10);
  EXPECT_EQ(readBytes(path), bytes);
  auto entries = std::distance(std::filesystem::directory_iterator(folder.path()),
                               std::filesystem::directory_iterator());
  EXPECT_EQ(entries, 1) << "no temporary file is left behind";
}

TEST(PreparePageAligned, ReaderOfTheOldFileKeepsItsBytesDuringARewrite) {
  test_support::ScratchFolder folder("reader");
  const std::string path = folder.file("model.safetensors");
  const std::string bytes = safetensorsBytes(kOneTensor, 100, patternedData(20000));
  writeBytes(path, bytes);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A shared mapping would show writes made in place to this file, so it can tell replacing from
  // overwriting.
  void* mapped = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto prepared = preparePageAlignedSafetensors(path);
  ASSERT_TRUE(prepared) << prepared.error().describe();
  EXPECT_EQ(std::string(static_cast<const char*>(mapped), bytes.size()), bytes)
      << "a mapping of the old file sees the old bytes, never a half-moved section";
  ::munmap(mapped, bytes.size());
  ::close(fd);
  EXPECT_EQ(readBytes(path).size(), 49152u);
}

TEST(PreparePageAligned, MissingFileFailsWithAccessError) {
  test_support::ScratchFolder folder("missing");
  auto prepared = preparePageAlignedSafetensors(folder.file("model.safetensors"));
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code, -10);
  EXPECT_EQ(prepared.error().message, "model.safetensors 접근 실패");
}

TEST(PreparePageAligned, ConcurrentPreparationsAgreeOnOneResult) {
  test_support::ScratchFolder folder("race");
  const std::string path = folder.file("model.safetensors");
  const std::string data = patternedData(300000);
  const std::string json = R"({"a":{"dtype":"U8","shape":[300000],"data_offsets":[0,300000]}})";
  writeBytes(path, safetensorsBytes(json, 333, data));
  constexpr int kThreads = 8;
  // -1 stays for a thread whose preparation failed, so the check after the join catches it. Each
  // thread writes its own element, which needs no lock.
  std::vector<int64_t> starts(kThreads, -1);
  std::vector<std::thread> threads;
  // A thread may find the file still unaligned or already replaced by another; both must end at
  // the same start and intact data.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto prepared = preparePageAlignedSafetensors(path);
      if (prepared) starts[i] = prepared->dataStart;
    });
  }
  for (auto& t : threads) t.join();
  for (int64_t start : starts) EXPECT_EQ(start, 16384);
  const std::string after = readBytes(path);
  // 300000 bytes round up to 19 pages, 311296, after the one page of header.
  ASSERT_EQ(after.size(), 16384u + 311296u);
  EXPECT_EQ(after.substr(16384, data.size()), data);
}

TEST(PreparePageAligned, RealignedGeneratedFolderStaysSparse) {
  test_support::ScratchFolder folder("sparse");
  auto made = test_support::makeModelFolder(
      {"--out", folder.path(), "--size", "0.6B", "--unaligned", "--random-layers", "0"});
  ASSERT_TRUE(made) << made.error().describe();
  const std::string path = folder.file("model.safetensors");
  auto prepared = preparePageAlignedSafetensors(path);
  ASSERT_TRUE(prepared) << prepared.error().describe();
  EXPECT_EQ(prepared->dataStart % 16384, 0);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size % 16384, 0);
  // st_blocks counts 512-byte units, so this compares the disk space really used with the apparent
  // size. Writing out the zeros in the rewrite would bring the two close together.
  EXPECT_LT(info.st_blocks * 512, info.st_size / 4) << "zero blocks stay holes";
  EXPECT_EQ(prepared->tensors.size(), made->at("tensors").get<size_t>());
}

}  // namespace
}  // namespace engine
