/*
 * Pins the behaviour of two audio stores: a queue that hands blocks from a producer to a consumer,
 * and a ring that keeps the latest minute as 16-bit samples addressed by milliseconds. The queue
 * tests tag blocks by their first value to follow order and loss. The ring tests rely on 16
 * samples making one millisecond and on times counted from the first sample ever written, not from
 * the oldest one kept.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/viza/audio_block_queue.h"
#include "engine/viza/audio_ring_buffer.h"

namespace viza {
namespace {

// Parentheses ask for size copies of value; braces, as in the expected blocks further down, would
// list the elements themselves.
AudioBlock blockOf(float value, size_t size = 4) {
  return AudioBlock(size, value);
}

TEST(AudioBlockQueue, FullQueueDropsOldestOnPush) {
  AudioBlockQueue queue(256);
  // One push more than fits: block 1 is lost and 2 to 257 stay.
  for (int i = 1; i <= 257; ++i) queue.push(blockOf(static_cast<float>(i)));
  ASSERT_EQ(queue.count(), 256u);
  for (int expected = 2; expected <= 257; ++expected) {
    auto block = queue.pop();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->front(), static_cast<float>(expected));
  }
  EXPECT_FALSE(queue.pop());
}

TEST(AudioBlockQueue, CapacityBoundaries) {
  for (size_t capacity : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{16}}) {
    SCOPED_TRACE(capacity);
    AudioBlockQueue queue(capacity);
    // A capacity of 0 behaves as 1, so the newest block can still get through.
    const size_t kept = std::max<size_t>(capacity, 1);
    for (size_t pushes = 1; pushes <= kept + 3; ++pushes) {
      queue.push(blockOf(static_cast<float>(pushes)));
      EXPECT_EQ(queue.count(), std::min(pushes, kept));
    }
    // The newest `kept` remain, in order.
    for (size_t i = 0; i < kept; ++i) {
      // Three pushes more than fit drop blocks 1 to 3. With capacity 3, six are pushed and 4, 5
      // and 6 remain.
      EXPECT_EQ(queue.pop()->front(), static_cast<float>(3 + 1 + i));
    }
  }
}

// Blocks put back at the front keep their own order and push nothing out: 3 + 4 = 7 blocks stand
// in a queue made for 4. An empty batch changes nothing.
TEST(AudioBlockQueue, PushFrontGoesBeforeQueuedAndIgnoresCapacity) {
  AudioBlockQueue queue(4);
  for (int i = 0; i < 4; ++i) queue.push(blockOf(10.0f + i));
  queue.pushFront({blockOf(1.0f), blockOf(2.0f), blockOf(3.0f)});
  EXPECT_EQ(queue.count(), 7u);
  std::vector<float> order;
  while (auto block = queue.pop()) order.push_back(block->front());
  EXPECT_EQ(order, (std::vector<float>{1, 2, 3, 10, 11, 12, 13}));
  queue.pushFront({});
  EXPECT_EQ(queue.count(), 0u);
}

// Both entry points must clean their samples. The equality checks would catch a NaN that slipped
// through, as it equals nothing, itself included.
TEST(AudioBlockQueue, NonFiniteSamplesBecomeZero) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  AudioBlockQueue queue(8);
  queue.push({0.25f, nan, inf, -inf, -0.5f});
  queue.pushFront({{nan, 0.75f}});
  EXPECT_EQ(*queue.pop(), (AudioBlock{0.0f, 0.75f}));
  EXPECT_EQ(*queue.pop(), (AudioBlock{0.25f, 0.0f, 0.0f, 0.0f, -0.5f}));
}

// There is one slot, not a list: a second report replaces the first, and taking the error clears
// it.
TEST(AudioBlockQueue, ErrorSlotKeepsLatestUntilTaken) {
  AudioBlockQueue queue(2);
  EXPECT_FALSE(queue.popError());
  queue.reportError("first");
  queue.reportError("second");
  EXPECT_EQ(queue.popError(), "second");
  EXPECT_FALSE(queue.popError());
}

// Input is clipped to the range -1 to 1, multiplied by 32767 and cut toward zero, then divided by
// 32768 on the way out. So 0.5 gives 16383.5, stored as 16383, and -0.5 gives -16383. The lowest
// stored value is -32767, and NaN is stored as 0.
TEST(AudioRingBuffer60s, StoresClippedSixteenBitValues) {
  struct Case {
    float in;
    float out;  // stored value / 32768
  };
  const Case cases[] = {{1.5f, 32767.0f},
                        {-1.5f, -32767.0f},
                        {0.5f, 16383.0f},
                        {1.0f, 32767.0f},
                        {-1.0f, -32767.0f},
                        {0.0f, 0.0f},
                        {-0.5f, -16383.0f},
                        {std::numeric_limits<float>::infinity(), 32767.0f},
                        {-std::numeric_limits<float>::infinity(), -32767.0f},
                        {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    AudioRingBuffer60s ring;
    // Sixteen samples are the smallest append that moves the clock from 0 to 1.
    auto [start, end] = ring.append(std::vector<float>(16, c.in));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 1u);
    auto out = ring.extractRange(0, 1);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(out[0], c.out / 32768.0f);
  }
}

// Times are the running sample total divided by 16, rounded down, so remainders carry over: 10
// samples give 0 ms, and 30 more make 40, which is 2 ms, although 30 alone would be 1.
TEST(AudioRingBuffer60s, AppendReportsSpanOnRingClock) {
  AudioRingBuffer60s ring;
  EXPECT_EQ(ring.append(std::vector<float>(10, 0.1f)), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(ring.append(std::vector<float>(30, 0.1f)), (std::pair<uint64_t, uint64_t>{0, 2}));
  EXPECT_EQ(ring.append(std::vector<float>{}), (std::pair<uint64_t, uint64_t>{2, 2}));
  EXPECT_EQ(ring.currentMs(), 2u);
  EXPECT_EQ(ring.totalWritten(), 40u);
}

// Sample n holds a value that names it, so every extracted sample shows where it came from:
// `written(n)` goes in, stored as the integer n % 30000, and comes out as `marker(n)`.
float written(uint64_t n) {
  // The added half keeps the product with 32767 near the middle between two integers, so float
  // rounding cannot tip the cut to a neighbour: n = 5 scales to about 5.5 and is stored as 5.
  // Staying below 30000 also avoids clipping.
  return (static_cast<float>(n % 30000) + 0.5f) / 32767.0f;
}
float marker(uint64_t n) {
  return static_cast<float>(n % 30000) / 32768.0f;
}

TEST(AudioRingBuffer60s, SeventySecondsKeepOnlyTheLastSixty) {
  AudioRingBuffer60s ring;
  constexpr uint64_t kTotal = 70 * 16000;
  std::vector<float> block(4000);
  for (uint64_t n = 0; n < kTotal; n += block.size()) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = written(n + i);
    ring.append(block);
  }
  auto all = ring.extractRange(0, ring.currentMs());
  ASSERT_EQ(all.size(), AudioRingBuffer60s::capacitySamples);
  // 70 s are 1,120,000 samples; with 60 s, or 960,000, kept, the oldest is sample 160,000, at 10 s
  // on the ring's clock.
  const uint64_t oldest = kTotal - AudioRingBuffer60s::capacitySamples;
  for (uint64_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i], marker(oldest + i)) << "sample " << oldest + i;
  }
  // Past the present: cut at the newest sample.
  auto tail = ring.extractRange(69000, 99000);
  // The clock stands at 70000 ms, so the range from 69000 shrinks to one second.
  ASSERT_EQ(tail.size(), 16000u);
  EXPECT_EQ(tail.front(), marker(69000 * 16));
  EXPECT_EQ(tail.back(), marker(kTotal - 1));
  // Wholly before the oldest kept sample, or wholly in the future: nothing.
  EXPECT_TRUE(ring.extractRange(0, 5000).empty());
  EXPECT_TRUE(ring.extractRange(80000, 90000).empty());
  // The largest possible end has to be cut to the newest sample like any other end in the future.
  EXPECT_TRUE(ring.extractRange(0, UINT64_MAX).size() == AudioRingBuffer60s::capacitySamples);
}

TEST(AudioRingBuffer60s, EmptyRanges) {
  AudioRingBuffer60s ring;
  EXPECT_TRUE(ring.extractRange(0, 100).empty());  // nothing written yet
  ring.append(std::vector<float>(1600, 0.25f));
  EXPECT_TRUE(ring.extractRange(50, 50).empty());
  EXPECT_TRUE(ring.extractRange(60, 50).empty());
  // The 1600 samples reach 100 ms. From 90 to 100 is 10 ms, or 160 samples; from 99 to 200 is cut
  // at 100, which leaves 1 ms, or 16.
  EXPECT_EQ(ring.extractRange(90, 100).size(), 160u);
  EXPECT_EQ(ring.extractRange(99, 200).size(), 16u);
}

}  // namespace
}  // namespace viza
