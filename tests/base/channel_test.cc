/*
 * Checks a channel from one thread, where order and closing can be followed step by step, and
 * across threads, where blocking and wake-ups matter. Values go in through send and come out
 * through receive, receive_for or try_receive, with an empty optional meaning that there was
 * nothing to take. A channel is closed by close() or by the end of its Receiver, after which send
 * returns false.
 */
#include "base/channel.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Channel, DeliversInOrderAndTryReceiveNeverBlocks) {
  Channel<int> channel;
  EXPECT_EQ(channel.try_receive(), std::nullopt);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(channel.send(i));
  // An empty optional never equals an int, so a missing value cannot pass for the 0 sent first.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(channel.try_receive(), i);
  EXPECT_EQ(channel.try_receive(), std::nullopt);
}

TEST(Channel, CloseRefusesSendsButKeepsWhatWasSent) {
  Channel<std::string> channel;
  ASSERT_TRUE(channel.send("before"));
  channel.close();
  EXPECT_TRUE(channel.closed());
  EXPECT_FALSE(channel.send("after"));
  EXPECT_EQ(channel.receive(), "before");
  EXPECT_EQ(channel.receive(), std::nullopt);  // closed and drained: does not block
  EXPECT_EQ(channel.receive_for(std::chrono::milliseconds(1)), std::nullopt);
}

TEST(Channel, SendAfterReceiverIsGoneReturnsFalse) {
  auto [sender, receiver] = make_channel<int>();
  ASSERT_TRUE(sender->send(1));
  { Receiver<int> gone = std::move(receiver); }
  EXPECT_FALSE(sender->send(2));
  EXPECT_TRUE(sender->closed());
}

TEST(Channel, ReassigningAReceiverClosesTheChannelItHeld) {
  auto [first_sender, first] = make_channel<int>();
  auto [second_sender, second] = make_channel<int>();
  // The assignment must close the channel first held before, yet leave open the one it takes over,
  // although second is now moved from.
  first = std::move(second);
  EXPECT_FALSE(first_sender->send(1));
  EXPECT_TRUE(second_sender->send(2));
  EXPECT_EQ(first->try_receive(), 2);
}

TEST(Channel, WakeRunsOncePerAcceptedSendOutsideTheLock) {
  std::shared_ptr<Channel<int>> channel;
  int wakes = 0;
  std::vector<int> seen_by_wake;
  // The callback receives from the channel itself: it would deadlock if run under the lock.
  auto pair = make_channel<int>([&] {
    ++wakes;
    if (auto value = channel->try_receive()) seen_by_wake.push_back(*value);
  });
  // The callback reaches the channel through this variable, so it must be set before the first
  // send.
  channel = pair.first;
  ASSERT_TRUE(channel->send(7));
  ASSERT_TRUE(channel->send(8));
  channel->close();
  EXPECT_FALSE(channel->send(9));
  // Two accepted sends give two wakes; neither close() nor the refused send adds one.
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(seen_by_wake, (std::vector<int>{7, 8}));
}

TEST(Channel, ReceiveWaitsForAValueOrForClose) {
  Channel<int> channel;
  std::thread producer([&] { channel.send(42); });
  EXPECT_EQ(channel.receive(), 42);
  producer.join();

  std::optional<int> result = 0;
  std::thread consumer([&] { result = channel.receive(); });
  // No sleep is needed: whether close() comes before or during the receive, the result must be
  // empty. Starting result at 0 shows that it was really assigned.
  channel.close();
  consumer.join();
  EXPECT_EQ(result, std::nullopt);
}

TEST(Channel, ReceiveForGivesUpWhenNothingArrives) {
  Channel<int> channel;
  EXPECT_EQ(channel.receive_for(std::chrono::milliseconds(5)), std::nullopt);
  channel.send(3);
  EXPECT_EQ(channel.receive_for(std::chrono::seconds(5)), 3);
}

TEST(Channel, CarriesMoveOnlyValues) {
  Channel<std::unique_ptr<int>> channel;
  ASSERT_TRUE(channel.send(std::make_unique<int>(5)));
  auto value = channel.receive();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(**value, 5);
}

TEST(Channel, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  Channel<std::pair<int, int>> channel;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(channel.send({p, i}));
    });
  }
  std::map<int, int> next;
  // Asks for exactly 4 * 5000 = 20000 items. The channel is never closed, so a lost item shows up
  // as a hang here.
  for (int received = 0; received < kProducers * kPerProducer; ++received) {
    auto item = channel.receive();
    ASSERT_TRUE(item.has_value());
    // next starts at 0 for a producer not seen yet, so a gap, a repeat or a swap within one
    // producer breaks the equality. Interleaving between producers is allowed.
    EXPECT_EQ(item->second, next[item->first]) << "producer " << item->first;
    next[item->first] = item->second + 1;
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(channel.try_receive(), std::nullopt);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
}

}  // namespace
}  // namespace base
