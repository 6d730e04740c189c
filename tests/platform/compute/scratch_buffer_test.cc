// A dispatch's scratch memory: what it held survives growth, a thread's next dispatch reuses
// the storage its last one gave back (no allocation in a stream of small kernels), large
// storage is not kept, and every thread has its own.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/compute/kernels/scratch_buffer.h"

namespace compute_test {
namespace {

using platform::compute::kernels::ScratchBuffer;

TEST(ScratchBuffer, GrowingKeepsTheFirstFloatsAndAssignFillsAll) {
  ScratchBuffer scratch;
  scratch.resize(3);
  for (size_t i = 0; i < 3; ++i) scratch[i] = float(i + 1);
  scratch.resize(100000);
  ASSERT_EQ(scratch.size(), 100000u);
  EXPECT_EQ(scratch[0], 1.0f);
  EXPECT_EQ(scratch[2], 3.0f);
  scratch.assign(50, 0.5f);
  ASSERT_EQ(scratch.size(), 50u);
  for (size_t i = 0; i < 50; ++i) ASSERT_EQ(scratch[i], 0.5f) << i;
}

TEST(ScratchBuffer, TheNextBufferOfAThreadReusesTheStorageTheLastGaveBack) {
  const float* first = nullptr;
  {
    ScratchBuffer scratch;
    scratch.resize(4096);
    first = scratch.data();
  }
  // Held while the next buffer asks: without reuse the allocator could hand `first` back
  // only through this block, never to the buffer.
  auto same_size = std::make_unique<float[]>(4096);
  {
    ScratchBuffer smaller;
    smaller.resize(1000);
    EXPECT_EQ(smaller.data(), first);
  }

  // `first` is this thread's spare again: another thread never gets it.
  const float* other = nullptr;
  std::thread([&] {
    ScratchBuffer scratch;
    scratch.resize(1000);
    other = scratch.data();
  }).join();
  EXPECT_NE(other, first);
}

TEST(ScratchBuffer, LargeStorageIsFreedNotKept) {
  const float* large = nullptr;
  {
    ScratchBuffer scratch;
    scratch.resize(size_t(64) << 20 >> 2);  // 64 MiB
    large = scratch.data();
    scratch[0] = 1.0f;
  }
  ScratchBuffer next;
  next.resize(16);
  EXPECT_NE(next.data(), large);
}

#if defined(__SANITIZE_ADDRESS__)
// Reused storage is larger than what a dispatch asked for; a read past its size is still
// reported, as it would be in storage of exactly that size.
TEST(ScratchBufferDeathTest, ReadingPastTheSizeOfReusedStorageIsReported) {
  {
    ScratchBuffer large;
    large.resize(65536);
  }
  EXPECT_DEATH(
      {
        ScratchBuffer small;
        small.resize(64);
        volatile float past = small.data()[1064];
        (void)past;
      },
      "use-after-poison|AddressSanitizer");
}
#endif

}  // namespace
}  // namespace compute_test
