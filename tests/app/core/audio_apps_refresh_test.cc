/*
 * Drives the background refresh of the audio-application list with listers the test controls, so
 * that the moment of delivery is known. The lister's result comes back as a task posted to the
 * fake UI context, and nothing reaches the view until the test runs those tasks. A shared pointer
 * to the view stands for its lifetime.
 */
#include "app/core/audio_apps_refresh.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "tests/app/core/view_fixtures.h"
#include "tests/support/fake_ui_context.h"

namespace studio {
namespace {

constexpr std::chrono::seconds kWaitLimit{10};

// Runs posted tasks until one of them has delivered the list (or the limit passes).
void run_until(testing::FakeUiContext& ui, const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kWaitLimit;
  while (!done() && std::chrono::steady_clock::now() < until) {
    ui.run_posted();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(AudioAppsRefresh, StoresTheListAndDropsASecondRequest) {
  testing::FakeUiContext ui;
  auto view = testing::make_view();
  auto alive = std::make_shared<TranscriptView*>(view.get());
  view->target_pids = {42};
  std::promise<void> release;
  // A shared future can be copied into the lister, which a plain one cannot.
  auto released = release.get_future().share();
  int calls = 0;
  refresh_audio_apps(*view, ui, alive, [released] {
    released.wait();
    return std::vector<AudioAppInfo>{{42, "paplay", ""}};
  });
  EXPECT_TRUE(view->audio_apps_loading);
  refresh_audio_apps(*view, ui, alive, [&calls] {
    ++calls;
    return std::vector<AudioAppInfo>{};
  });
  // Until here the first lister is blocked, so the second request surely arrived while the first
  // was loading.
  release.set_value();
  run_until(ui, [&] { return !view->audio_apps_loading; });
  EXPECT_FALSE(view->audio_apps_loading);
  EXPECT_EQ(view->audio_apps, (std::vector<AudioAppInfo>{{42, "paplay", ""}}));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(view->target_pids, (std::vector<int32_t>{42}));
  EXPECT_GE(ui.redraws(), 2);
}

TEST(AudioAppsRefresh, GoneViewIsLeftAlone) {
  testing::FakeUiContext ui;
  auto view = testing::make_view();
  auto alive = std::make_shared<TranscriptView*>(view.get());
  std::promise<void> listed;
  auto listed_future = listed.get_future();
  refresh_audio_apps(*view, ui, alive, [&listed] {
    listed.set_value();
    return std::vector<AudioAppInfo>{{1, "A", ""}};
  });
  // Ends the view's announced lifetime before any posted task has run, while the view object
  // itself stays valid for the checks below.
  alive.reset();
  ASSERT_EQ(listed_future.wait_for(kWaitLimit), std::future_status::ready);
  run_until(ui, [&] { return ui.run_posted() > 0; });
  EXPECT_TRUE(view->audio_apps.empty());
  // The late result changes nothing at all, so even the loading flag stays set.
  EXPECT_TRUE(view->audio_apps_loading);
}

}  // namespace
}  // namespace studio
