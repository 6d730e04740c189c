// Buffers: zeroed heap blocks, and views over caller memory that must start on and span
// whole 16384-byte pages, made without a copy.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/compute/buffer.h"
#include "platform/compute/compute_error.h"

namespace {

namespace pc = platform::compute;

// One row of the page rule: the view starts address_offset bytes into a page-aligned arena and
// spans length bytes, and accepted says whether wrap_no_copy must return a buffer or an error.
struct WrapCase {
  size_t address_offset;
  size_t length;
  bool accepted;
};

// Spells the row out in the test name, so WrapCase{4096, 16384, false} runs as
// offset4096_length16384_refused.
std::string wrap_case_name(const testing::TestParamInfo<WrapCase>& info) {
  return "offset" + std::to_string(info.param.address_offset) + "_length" +
         std::to_string(info.param.length) + (info.param.accepted ? "_accepted" : "_refused");
}

class BufferWrap : public testing::TestWithParam<WrapCase> {};

TEST_P(BufferWrap, FollowsThePageRule) {
  const WrapCase& c = GetParam();
  // Four pages hold the furthest accepted row, which starts one page in and spans two. The size is
  // also a multiple of the alignment, as aligned_alloc expects.
  constexpr size_t kArena = 4 * pc::kPageBytes;
  void* arena = std::aligned_alloc(pc::kPageBytes, kArena);
  ASSERT_NE(arena, nullptr);
  int released = 0;
  {
    // The buffer lives in this inner block so that its deallocator has run before released is
    // checked and the arena is freed. The lambda holds released by reference, so the counter has
    // to outlive the buffer.
    auto buffer =
        pc::Buffer::wrap_no_copy(static_cast<uint8_t*>(arena) + c.address_offset, c.length,
                                 pc::Access::kReadOnly, [&](void*, size_t) { ++released; });
    ASSERT_EQ(buffer.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ((*buffer)->contents(), static_cast<uint8_t*>(arena) + c.address_offset);
      EXPECT_EQ((*buffer)->length(), c.length);
      EXPECT_TRUE((*buffer)->wraps_external_memory());
      EXPECT_FALSE((*buffer)->writable());
    } else {
      EXPECT_EQ(buffer.error().code, int(pc::ComputeError::kUnalignedWrap));
      EXPECT_EQ(buffer.error().domain, pc::kErrorDomain);
    }
  }
  EXPECT_EQ(released, c.accepted ? 1 : 0) << "the deallocator runs once, and only for a buffer";
  std::free(arena);
}

// Each refused row misses the rule in one respect: no length, a length one byte short or over, or
// a start off the page. Offset 4096 would suit a 4 KiB page but not a 16384-byte one.
INSTANTIATE_TEST_SUITE_P(
    PageRule, BufferWrap,
    testing::Values(WrapCase{0, pc::kPageBytes, true}, WrapCase{0, 3 * pc::kPageBytes, true},
                    WrapCase{pc::kPageBytes, 2 * pc::kPageBytes, true}, WrapCase{0, 0, false},
                    WrapCase{0, pc::kPageBytes - 1, false}, WrapCase{0, pc::kPageBytes + 1, false},
                    WrapCase{1, pc::kPageBytes, false}, WrapCase{4096, pc::kPageBytes, false},
                    WrapCase{pc::kPageBytes - 1, pc::kPageBytes, false}),
    wrap_case_name);

TEST(Buffer, WrapsAFileMappingWithoutCopying) {
  char path[] = "/tmp/compute-buffer-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  constexpr size_t kLength = 3 * pc::kPageBytes;
  std::string bytes(kLength, '\0');
  // The low byte of i * 7 + 3 repeats after 256 steps, so a view that is zeroed or shifted by a
  // few bytes compares unequal.
  for (size_t i = 0; i < kLength; ++i) bytes[i] = char(i * 7 + 3);
  ASSERT_EQ(write(fd, bytes.data(), kLength), ssize_t(kLength));
  // Ask for an address on a 16384-byte page: reserve more, then map the file inside.
  void* reserve =
      mmap(nullptr, kLength + pc::kPageBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(reserve, MAP_FAILED);
  // Rounds up to the next page start, which moves the address by at most 16383 bytes. The extra
  // page in the reservation therefore keeps all of kLength inside it.
  auto aligned =
      (reinterpret_cast<uintptr_t>(reserve) + pc::kPageBytes - 1) / pc::kPageBytes * pc::kPageBytes;
  // MAP_FIXED replaces whatever is mapped at the address, so the target must lie within the range
  // reserved above.
  void* mapping =
      mmap(reinterpret_cast<void*>(aligned), kLength, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  {
    auto buffer = pc::Buffer::wrap_no_copy(mapping, kLength, pc::Access::kReadOnly);
    ASSERT_TRUE(buffer) << buffer.error().describe();
    EXPECT_EQ((*buffer)->contents(), mapping) << "a view, not a copy";
    EXPECT_EQ(std::string(static_cast<const char*>((*buffer)->contents()), kLength), bytes);
  }
  // One call over the whole reservation removes the file mapping and the unused pages around it.
  // It comes after the block, once the view is gone.
  munmap(reserve, kLength + pc::kPageBytes);
  close(fd);
  unlink(path);
}

TEST(Buffer, AllocatesZeroedAlignedBlocks) {
  // Length 0 must still give a buffer, and 1, 255 and one byte over a page are sizes that rounding
  // would change, while length() must report the size asked for.
  for (size_t length :
       {size_t(0), size_t(1), size_t(255), pc::kPageBytes, pc::kPageBytes + 1, size_t(5000000)}) {
    auto buffer = pc::Buffer::allocate(length);
    ASSERT_TRUE(buffer) << length;
    EXPECT_EQ((*buffer)->length(), length);
    EXPECT_EQ(reinterpret_cast<uintptr_t>((*buffer)->contents()) % pc::kHeapAlignment, 0u);
    EXPECT_TRUE((*buffer)->writable());
    const auto* bytes = static_cast<const uint8_t*>((*buffer)->contents());
    for (size_t i = 0; i < length; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i << " of " << length;
  }
}

TEST(Buffer, RefusesAnImpossibleSize) {
  // Rounding this up to a multiple of 16 would wrap to 0, so the request must come back as an
  // out-of-memory error and not as a tiny block.
  auto buffer = pc::Buffer::allocate(SIZE_MAX - 10);
  ASSERT_FALSE(buffer);
  EXPECT_EQ(buffer.error().code, int(pc::ComputeError::kOutOfMemory));
}

}  // namespace
