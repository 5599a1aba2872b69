#include "kiv/base/channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kiv::channel {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ValuesArriveInOrderAndNothingWaitsForTheReceiver) {
  auto [tx, rx] = unbounded<int>();
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(tx.send(i));
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(rx.try_recv(), i);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsDroppedAndWhatItHeldIsFreed) {
  auto [tx, rx] = unbounded<std::shared_ptr<int>>();
  auto held = std::make_shared<int>(7);
  ASSERT_TRUE(tx.send(held));
  EXPECT_EQ(held.use_count(), 2);
  { auto gone = std::move(rx); }
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(tx.send(held));
  EXPECT_EQ(held.use_count(), 1) << "a refused value is not kept";
  Sender<std::shared_ptr<int>> copy = tx;
  EXPECT_FALSE(copy.send(held)) << "every sending end sees the receiver gone";
}

TEST(Channel, RecvEndsWhenTheLastSenderGoesAfterTheQueueIsDrained) {
  auto [tx, rx] = unbounded<std::string>();
  auto copy = tx;
  ASSERT_TRUE(copy.send("a"));
  { auto gone = std::move(tx); }
  std::thread last([copy = std::move(copy)]() mutable {
    ASSERT_TRUE(copy.send("b"));
    auto gone = std::move(copy);
  });
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_EQ(rx.recv(), std::nullopt) << "every sender is gone";
  last.join();
}

TEST(Channel, RecvForIsBoundedAndWakesForAValue) {
  auto [tx, rx] = unbounded<int>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(20ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_FALSE(rx.disconnected()) << "a time-out, not the end";

  std::thread sender([tx = std::move(tx)] { ASSERT_TRUE(tx.send(5)); });
  EXPECT_EQ(rx.recv_for(60s), 5);
  sender.join();
  EXPECT_EQ(rx.recv_for(60s), std::nullopt) << "the sender is gone: no wait";
  EXPECT_TRUE(rx.disconnected());
}

TEST(Channel, ManyProducersEachKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2'000;
  auto [tx, rx] = unbounded<std::pair<int, int>>();
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto item = rx.recv()) {
    ASSERT_EQ(item->second, next[item->first]++);
    ++total;
  }
  EXPECT_EQ(total, kProducers * kEach);
}

}  // namespace
}  // namespace kiv::channel
