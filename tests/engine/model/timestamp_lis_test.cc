/*
 * Checks the repair of timestamps that run backwards: fixTimestampLIS keeps a longest
 * non-decreasing chain, marks its members and fills each run of unmarked times from the kept
 * neighbours. A table fixes exact values, and random input then tests the same rules against an
 * independent count of the chain length.
 */
#include "engine/model/timestamp_lis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace engine {
namespace {

struct LisCase {
  const char* name;
  std::vector<double> in;
  std::vector<double> out;
  std::vector<bool> marked;
};

TEST(FixTimestampLIS, RepairsRunsFromTheirKeptNeighbours) {
  // Runs of one or two copy the neighbour nearer by index, not by value: in {0, 300, 100, 50, 400}
  // the 50 is closer to 300 yet becomes 400. A longer run between two neighbours is spread evenly,
  // so 1000 to 2000 in four steps gives 1250, 1500 and 1750.
  const LisCase cases[] = {
      {"one out of order takes the earlier on a tie",
       {0, 80, 40, 120},
       {0, 80, 80, 120},
       {true, true, false, true}},
      {"long run is interpolated",
       {0, 1000, 900, 800, 700, 2000},
       {0, 1000, 1250, 1500, 1750, 2000},
       {true, true, false, false, false, true}},
      {"run of two takes the nearer side each",
       {0, 300, 100, 50, 400},
       {0, 300, 300, 400, 400},
       {true, true, false, false, true}},
      {"leading run takes the only neighbour",
       {500, 100, 200, 300},
       {100, 100, 200, 300},
       {false, true, true, true}},
      {"trailing run takes the only neighbour",
       {100, 200, 50, 40},
       {100, 200, 200, 200},
       {true, true, false, false}},
      {"single between two takes the earlier on a tie",
       {0, 900, 10, 20, 30},
       {0, 0, 10, 20, 30},
       {true, false, true, true, true}},
      {"long trailing run copies the neighbour",
       {0, 100, 50, 40, 30},
       {0, 100, 100, 100, 100},
       {true, true, false, false, false}},
      {"equal times stay in order", {80, 80, 80}, {80, 80, 80}, {true, true, true}},
      {"halves round away from zero", {0.4, 1.5, 2.5}, {0, 2, 3}, {true, true, true}},
      {"negative halves too", {-2.5, -0.5}, {-3, -1}, {true, true}},
      {"empty", {}, {}, {}},
  };
  for (const LisCase& c : cases) {
    RepairedTimestamps r = fixTimestampLIS(c.in);
    EXPECT_EQ(r.ms, c.out) << c.name;
    EXPECT_EQ(r.marked, c.marked) << c.name;
  }
}

// Length of the longest non-decreasing subsequence by patience sorting.
size_t longestNonDecreasing(const std::vector<double>& v) {
  // tails[k] is the smallest last value of a chain of k + 1 items seen so far. upper_bound lets an
  // equal value extend a chain, so {80, 80, 80} counts 3; lower_bound would count 1.
  std::vector<double> tails;
  for (double x : v) {
    auto it = std::upper_bound(tails.begin(), tails.end(), x);
    if (it == tails.end()) {
      tails.push_back(x);
    } else {
      *it = x;
    }
  }
  return tails.size();
}

TEST(FixTimestampLIS, KeepsALongestChainAndAlwaysEndsInOrder) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> cls(0, 60);
  for (int trial = 0; trial < 400; ++trial) {
    const size_t n = 1 + size_t(trial % 40);
    std::vector<double> times(n);
    // Whole multiples of 80 pass through rounding unchanged, so kept times can be compared
    // exactly, and 61 possible values make duplicates common.
    for (double& t : times) t = 80.0 * cls(rng);
    RepairedTimestamps r = fixTimestampLIS(times);
    ASSERT_EQ(r.ms.size(), n);
    size_t marked = 0;
    for (size_t i = 0; i < n; ++i) {
      if (r.marked[i]) {
        ++marked;
        EXPECT_EQ(r.ms[i], times[i]) << "a kept time changed at " << i;
      }
      if (i > 0) {
        EXPECT_LE(r.ms[i - 1], r.ms[i]) << "trial " << trial << " index " << i;
      }
    }
    // Several chains can be equally long, so the length is compared and not the choice of members.
    EXPECT_EQ(marked, longestNonDecreasing(times)) << "trial " << trial;
  }
}

}  // namespace
}  // namespace engine
