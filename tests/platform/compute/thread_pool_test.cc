// The kernel pool: every item runs exactly once whatever the thread and item counts, the call
// returns only after all ranges ran (the barrier), launches right after one another never
// lose a worker's wake-up, and several callers at once each get their whole job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/compute/thread_pool.h"

namespace compute_test {
namespace {

namespace pc = platform::compute;

struct PoolCase {
  size_t threads;
  size_t items;
  std::string name() const {
    return "threads" + std::to_string(threads) + "_items" + std::to_string(items);
  }
};

class ThreadPoolRuns : public testing::TestWithParam<PoolCase> {};

TEST_P(ThreadPoolRuns, EveryItemOnceBeforeReturning) {
  const PoolCase& c = GetParam();
  pc::ThreadPool pool(c.threads);
  std::vector<std::atomic<int>> runs(c.items);
  // A hint for the next job over memory shorter than its items claim (see FirstRunBytes).
  std::vector<uint8_t> next(4096);
  pool.parallel_for(c.items,
                    [&](size_t begin, size_t end) {
                      ASSERT_LE(begin, end);
                      ASSERT_LE(end, c.items);
                      for (size_t i = begin; i < end; ++i)
                        runs[i].fetch_add(1, std::memory_order_relaxed);
                    },
                    {next.data(), next.size(), 1024, c.items});
  for (size_t i = 0; i < c.items; ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadPoolRuns,
                         testing::Values(PoolCase{1, 0}, PoolCase{1, 7}, PoolCase{4, 1},
                                         PoolCase{4, 3}, PoolCase{4, 4}, PoolCase{4, 5},
                                         PoolCase{4, 17}, PoolCase{4, 16}, PoolCase{15, 14},
                                         PoolCase{15, 61}, PoolCase{15, 100003}),
                         [](const auto& info) { return info.param.name(); });

TEST(ThreadPool, BackToBackLaunchesEachSeeThePreviousResults) {
  pc::ThreadPool pool(8);
  constexpr size_t kItems = 64;
  constexpr int kLaunches = 20000;
  std::vector<int> values(kItems, 0);
  std::atomic<int> stale_reads{0};
  for (int launch = 0; launch < kLaunches; ++launch) {
    // Each launch reads what the previous one wrote: a missed barrier shows as a wrong value.
    pool.parallel_for(kItems, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        if (values[i] != launch) stale_reads.fetch_add(1);
        values[i] = launch + 1;
      }
    });
  }
  EXPECT_EQ(stale_reads.load(), 0);
  for (int v : values) ASSERT_EQ(v, kLaunches);
}

TEST(ThreadPool, LaunchAfterWorkersFellAsleepStillRuns) {
  pc::ThreadPool pool(6);
  std::atomic<size_t> total{0};
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // past the spinning phase
    pool.parallel_for(1000, [&](size_t begin, size_t end) { total += end - begin; });
  }
  EXPECT_EQ(total.load(), 3000u);
}

TEST(ThreadPool, ConcurrentCallersEachGetTheirWholeJob) {
  pc::ThreadPool pool(6);
  constexpr int kCallers = 4;
  constexpr int kLaunches = 500;
  constexpr size_t kItems = 37;
  std::vector<std::atomic<size_t>> sums(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int l = 0; l < kLaunches; ++l)
        pool.parallel_for(kItems, [&](size_t begin, size_t end) { sums[c] += end - begin; });
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(sums[c].load(), kItems * kLaunches) << c;
}

// What a thread out of work warms of the next job: the start of its own first chunk, within
// the limit and the memory the hint names; the slots' ranges start on items, in slot order,
// without overlapping, and every slot with a chunk gets one.
TEST(ThreadPool, FirstRunBytesStayInsideTheirSlotAndTheHint) {
  std::vector<uint8_t> memory(1);
  for (size_t slots : {1, 2, 15}) {
    for (size_t items : {1, 7, 60, 61, 1000}) {
      for (size_t item_bytes : {1, 1024}) {
        for (bool short_memory : {false, true}) {
          size_t whole = items * item_bytes;
          size_t size = short_memory ? whole / 3 : whole;
          pc::StreamHint hint{memory.data(), size, item_bytes, items};
          SCOPED_TRACE(testing::Message() << slots << " slots, " << items << " items of "
                                          << item_bytes << " bytes in " << size);
          size_t previous_end = 0, ranges = 0;
          for (size_t slot = 0; slot < slots; ++slot) {
            pc::ByteRange r = pc::ThreadPool::first_run_bytes(hint, slot, slots, 4096);
            if (r.from >= r.to) continue;
            ++ranges;
            EXPECT_LE(r.to, size);
            EXPECT_LE(r.to - r.from, 4096u);
            EXPECT_EQ(r.from % item_bytes, 0u);
            EXPECT_GE(r.from, previous_end);
            if (ranges == 1) {
              EXPECT_EQ(r.from, 0u);
            }
            previous_end = r.to;
          }
          if (!short_memory) {
            EXPECT_EQ(ranges, std::min(slots, items));
          }
        }
      }
    }
  }
  EXPECT_GE(pc::ThreadPool::first_run_bytes({}, 0, 4, 4096).from,
            pc::ThreadPool::first_run_bytes({}, 0, 4, 4096).to);
}

// Each thread starts on its own run of chunks; a thread held up inside its first chunk must
// not hold back the rest of its run: the others take those chunks. Whoever holds the first
// chunk waits (up to a limit) for every other item to be done.
TEST(ThreadPool, TheRestOfAHeldThreadsRunIsTakenByTheOthers) {
  for (size_t threads : {2, 4, 15}) {
    pc::ThreadPool pool(threads);
    const size_t items = threads * 8;  // several chunks in every thread's run
    std::atomic<size_t> finished{0};
    std::atomic<bool> waited_out{false};
    pool.parallel_for(items, [&](size_t begin, size_t end) {
      if (begin == 0) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (finished.load() < items - (end - begin)) {
          if (std::chrono::steady_clock::now() > limit) {
            waited_out = true;
            break;
          }
          std::this_thread::yield();
        }
      }
      finished += end - begin;
    });
    EXPECT_FALSE(waited_out.load()) << threads << " threads";
    EXPECT_EQ(finished.load(), items);
  }
}

// A worker that read a run's bounds apart from its claim could pair the last job's claim
// with the next job's larger bounds, claim a chunk that does not exist, and run the old job's
// body after its caller returned. Jobs alternate between few and many chunks to open that gap;
// each body lives on the heap only while its call runs, so a late call is caught.
TEST(ThreadPool, StaleWorkerNeverRunsAFinishedJob) {
  pc::ThreadPool pool(8);
  std::atomic<uint64_t> in_flight{0};
  std::atomic<int> stale_calls{0};
  constexpr uint64_t kJobs = 20000;
  for (uint64_t job = 1; job <= kJobs; ++job) {
    const size_t items = job % 2 ? 3 : 64;
    std::vector<std::atomic<int>> runs(items);
    in_flight.store(job);
    auto body = std::make_unique<pc::ThreadPool::RangeBody>([&, job](size_t begin, size_t end) {
      if (in_flight.load() != job) stale_calls.fetch_add(1);
      for (size_t i = begin; i < end; ++i) runs[i].fetch_add(1);
    });
    pool.parallel_for(items, *body);
    in_flight.store(0);
    body.reset();
    for (size_t i = 0; i < items; ++i)
      ASSERT_EQ(runs[i].load(), 1) << "job " << job << " item " << i;
  }
  EXPECT_EQ(stale_calls.load(), 0);
}

}  // namespace
}  // namespace compute_test
