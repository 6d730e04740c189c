// The interim stand-ins for neighbouring subsystems: only what the view relies on today.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/core/account_state.h"
#include "app/core/translation_state.h"

namespace studio {
namespace {

// An engine name is not always a model id: zor-u6 needs korv-omega-lite, and apple-ane needs no
// model. The order of the list counts, since vectors compare element by element.
TEST(RequiredModels, ByEngine) {
  EXPECT_EQ(required_models("apple-ane"), std::vector<std::string>{});
  EXPECT_EQ(required_models("korv-omega"), std::vector<std::string>{"korv-omega"});
  EXPECT_EQ(required_models("korv-omega-fa"), (std::vector<std::string>{"korv-omega", "fa"}));
  EXPECT_EQ(required_models("zor-u6"), std::vector<std::string>{"korv-omega-lite"});
  EXPECT_EQ(required_models("korv-omega-lite"), std::vector<std::string>{"korv-omega-lite"});
}

// A model counts as missing both while it downloads and when the map has no entry for it. So fa
// holds back korv-omega-fa, and korv-omega-lite is missing by absence, while apple-ane is ready
// even with an empty map.
TEST(RequiredModels, ReadinessAndTheFirstMissing) {
  const ModelState installed{ModelState::Presence::Installed, 1};
  const ModelState downloading{ModelState::Presence::Downloading, 0};
  const ModelStates states = {{"korv-omega", installed}, {"fa", downloading}};
  EXPECT_TRUE(chosen_ready(states, "apple-ane"));
  EXPECT_TRUE(chosen_ready({}, "apple-ane"));
  EXPECT_TRUE(chosen_ready(states, "korv-omega"));
  EXPECT_FALSE(chosen_ready(states, "korv-omega-fa"));
  EXPECT_EQ(next_missing(states, "korv-omega-fa"), "fa");
  EXPECT_FALSE(chosen_ready(states, "korv-omega-lite"));
  EXPECT_EQ(next_missing(states, "korv-omega-lite"), "korv-omega-lite");
  EXPECT_EQ(next_missing(states, "korv-omega"), std::nullopt);
}

TEST(ActiveTerms, RankedDistinctAndCapped) {
  GlossaryPackManager glossary;
  glossary.screen_terms = {"GPU", " 커널 ", ""};
  glossary.custom_terms = {"GPU", "Zelo"};
  glossary.packs = {{"off", "Off", false, {"hidden"}}, {"on", "On", true, {"Metal", "커널"}}};
  // Screen terms rank before custom terms, and those before the terms of enabled packs. The second
  // GPU and 커널 are dropped after trimming, the empty term vanishes, and the pack that is off adds
  // nothing.
  EXPECT_EQ(glossary.active_terms(), (std::vector<std::string>{"GPU", "커널", "Zelo", "Metal"}));
  for (int i = 0; i < 40; ++i) glossary.custom_terms.push_back("term" + std::to_string(i));
  const std::vector<std::string> capped = glossary.active_terms();
  ASSERT_EQ(capped.size(), GlossaryPackManager::kMaxActiveTerms);
  EXPECT_EQ(capped.front(), "GPU");
  // GPU, 커널 and Zelo take three places and term0 to term21 the other 22, so the cap is 25 and the
  // pack's Metal is pushed out.
  EXPECT_EQ(capped.back(), "term21");
}

TEST(TranslatorQueue, StopFlagWakesWaiters) {
  TranslatorQueue queue;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(queue.mutex());
    // The predicate runs under the queue's mutex, so either order works: if shut_down comes first,
    // the wait returns at once. A stop that failed to wake the waiter would hang the join.
    queue.wake().wait(lock, [&] { return queue.stop_requested(lock); });
  });
  queue.shut_down();
  waiter.join();
  EXPECT_TRUE(queue.stopped());
  queue.clear_stop();
  EXPECT_FALSE(queue.stopped());
}

}  // namespace
}  // namespace studio

namespace studio {
namespace {

TEST(TranslatorQueue, ItemJobsFirstNewestInFrontStaleLiveJobsReplaced) {
  TranslatorQueue queue;
  auto item = [](uint64_t id, std::string text) {
    return TranslationJob{TranslationJob::Kind::Item, id, "마이크", std::move(text), "en", 1};
  };
  auto live = [](std::optional<std::string> source, std::string text) {
    return TranslationJob{
        TranslationJob::Kind::Partial, 0, std::move(source), std::move(text), "en", 1};
  };
  queue.push_partial_job(live("시스템", "안"));
  queue.push_partial_job(live(std::nullopt, "기타"));
  queue.push_partial_job(live("시스템", "안녕"));
  queue.push_item_job(item(1, "하나"));
  queue.push_item_job(item(2, "둘"));
  queue.push_item_job(item(1, "하나 더"));
  // Item 1 is asked for twice, so its newer text replaces the first and moves in front of item 2.
  // The second 시스템 job likewise drops 안 and goes behind 기타.
  const std::vector<TranslationJob> expected = {item(1, "하나 더"), item(2, "둘"),
                                                live(std::nullopt, "기타"), live("시스템", "안녕")};
  EXPECT_EQ(queue.queued_jobs(), expected);
  for (const TranslationJob& job : expected) EXPECT_EQ(queue.pop_job(), job);
  EXPECT_EQ(queue.pop_job(), std::nullopt);
}

}  // namespace
}  // namespace studio
