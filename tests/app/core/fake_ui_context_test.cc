// The fake UI context drives view timers in tests; it must fire them in due order.
#include "tests/support/fake_ui_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace studio::testing {
namespace {

using namespace std::chrono_literals;

// The 20 ms step and the 2 s step split the firings, so a timer that ran early would show up in
// the first comparison.
TEST(FakeUiContext, TimersFireInDueOrderWhenTheClockReachesThem) {
  FakeUiContext ui;
  std::vector<std::string> fired;
  ui.start_timer(1400ms, [&] { fired.push_back("replay"); });
  const TimerId cancelled = ui.start_timer(500ms, [&] { fired.push_back("cancelled"); });
  ui.start_timer(16ms, [&] {
    fired.push_back("drag");
    // Started from inside a firing callback, this one is due at 32 ms at the earliest (16 + 16),
    // past the 20 ms step below, so it must wait for the second advance.
    ui.start_timer(16ms, [&] { fired.push_back("drag again"); });
  });
  // Due at the same moment as "replay"; the tie must go to the timer started first.
  ui.start_timer(1400ms, [&] { fired.push_back("replay second"); });
  ui.cancel_timer(cancelled);
  const auto start = ui.now();
  ui.advance(20ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"drag"}));
  ui.advance(2s);
  EXPECT_EQ(fired, (std::vector<std::string>{"drag", "drag again", "replay", "replay second"}));
  EXPECT_EQ(ui.now() - start, 2020ms);
  EXPECT_EQ(ui.pending_timers(), 0u);
}

TEST(FakeUiContext, PostedTasksRunInOrderFromAnyThread) {
  FakeUiContext ui;
  std::vector<int> ran;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) ui.post([&ran, i] { ran.push_back(i); });
  });
  poster.join();
  ui.post([&] { ui.post([&] { ran.push_back(100); }); });
  // 100 tasks from the thread, the outer task and the one it posts while running make 102. The
  // outer one records nothing, so 101 values remain.
  EXPECT_EQ(ui.run_posted(), 102u);
  ASSERT_EQ(ran.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
}

TEST(FakeUiContext, OpensOnlyWebUrlsAndAnswersChoosers) {
  FakeUiContext ui;
  EXPECT_TRUE(ui.open_url("https://example.com/a"));
  EXPECT_TRUE(ui.open_url("HTTP://example.com"));
  EXPECT_FALSE(ui.open_url("file:///etc/passwd"));
  EXPECT_FALSE(ui.open_url("javascript:alert(1)"));
  EXPECT_FALSE(ui.open_url("https://a\nb"));
  EXPECT_EQ(ui.opened_urls().size(), 2u);

  std::vector<std::string> chosen{"unset"};
  ui.choose_files({"영상 선택", false, true, {"mp4"}},
                  [&](std::vector<std::string> paths) { chosen = std::move(paths); });
  ASSERT_EQ(ui.chooser_requests().size(), 1u);
  EXPECT_TRUE(ui.answer_chooser({"/v/a.mp4"}));
  EXPECT_EQ(chosen, std::vector<std::string>{"unset"});  // arrives as a posted task
  ui.run_posted();
  EXPECT_EQ(chosen, std::vector<std::string>{"/v/a.mp4"});
  // The first answer used up the only request, so a second one finds nothing to answer.
  EXPECT_FALSE(ui.answer_chooser({}));
}

}  // namespace
}  // namespace studio::testing
