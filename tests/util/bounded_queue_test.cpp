/*
 * Checks a bounded channel whose sending and receiving halves are separate handles. Sending
 * reports Sent, Full or Closed at once, and the lifetime of the handles tells each side whether
 * the other is still there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include <string>
#include <thread>
#include <vector>

#include "util/bounded_queue.hpp"

namespace {

using zentu::util::bounded_queue;
using zentu::util::TrySend;

TEST(BoundedQueue, SendNeverWaitsAndRefusesWhenFullOrClosed) {
  auto [tx, rx] = bounded_queue<std::string>(2);
  EXPECT_EQ(tx.try_send("a"), TrySend::Sent);
  EXPECT_EQ(tx.try_send("b"), TrySend::Sent);
  EXPECT_EQ(tx.try_send("c"), TrySend::Full);
  EXPECT_EQ(rx.try_recv(), "a");
  // Receiving "a" freed one of the two places, so order is kept as b, d.
  EXPECT_EQ(tx.try_send("d"), TrySend::Sent);
  EXPECT_EQ(rx.try_recv(), "b");
  EXPECT_EQ(rx.try_recv(), "d");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.try_send("e"), TrySend::Closed);
}

TEST(BoundedQueue, TheReceiverSeesWhenEverySenderIsGone) {
  auto [tx, rx] = bounded_queue<int>(8);
  std::optional<zentu::util::QueueSender<int>> copy(tx);
  { auto moved = std::move(tx); }
  // The moved handle has died, but the copy still counts as a sender.
  EXPECT_FALSE(rx.senders_gone());
  EXPECT_EQ(copy->try_send(1), TrySend::Sent);
  copy.reset();
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_EQ(rx.try_recv(), 1);  // what was sent stays
}

TEST(BoundedQueue, ManyProducersNeverExceedTheRoom) {
  auto [tx, rx] = bounded_queue<int>(100);
  std::vector<std::thread> producers;
  std::atomic<int> sent{0};
  for (int t = 0; t < 8; ++t)
    producers.emplace_back([&, sender = tx]() mutable {
      // 8 × 50 = 400 attempts compete for 100 places, and nothing is received until the joins, so
      // exactly 100 succeed.
      for (int i = 0; i < 50; ++i)
        if (sender.try_send(i) == TrySend::Sent) ++sent;
    });
  for (auto& p : producers) p.join();
  EXPECT_EQ(sent.load(), 100);
  int received = 0;
  while (rx.try_recv()) ++received;
  EXPECT_EQ(received, 100);
}

}  // namespace
