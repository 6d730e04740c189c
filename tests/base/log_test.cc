/*
 * Checks that a log_line call writes prefix, message and one newline to stderr as a single whole
 * line, even when many threads log at once. Both tests capture stderr and compare the text
 * afterwards.
 */
#include "base/log.h"

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(LogLine, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 100;
  constexpr size_t kLineLength = 10000;  // far beyond what one pipe write keeps whole
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(kLineLength, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i) log_line("thread " + std::to_string(t) + ": ", body);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string captured = testing::internal::GetCapturedStderr();

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    expected.insert("thread " + std::to_string(t) + ": " +
                    std::string(kLineLength, static_cast<char>('a' + t)));
  }
  std::istringstream lines(captured);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    // After its prefix an expected line repeats one letter, so a piece from another thread gives a
    // line that is not in the set.
    ASSERT_EQ(expected.count(line), 1u) << "mixed line starting " << line.substr(0, 40);
    ++count;
  }
  // The set lookup would let lost or repeated lines through; the total of 8 * 100 = 800 does not.
  EXPECT_EQ(count, kThreads * kLinesEach);
}

TEST(LogLine, EmptyPartsStillMakeOneLine) {
  testing::internal::CaptureStderr();
  log_line("", "");
  log_line("prefix only: ", "");
  log_line("", "message only");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nprefix only: \nmessage only\n");
}

}  // namespace
}  // namespace base
