/*
 * Exercises both ends of the channel, unbounded and bounded, through sends, receives, time-outs
 * and the loss of either side. An end is moved into a short-lived local or a thread so that it is
 * destroyed at a chosen moment, and the test then checks what the other end reports. Queued values
 * are expected before the end of the channel, and a refused value is expected never to arrive.
 */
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
  // Nothing is received until this loop finishes, so a send that waited for the receiver would
  // hang here.
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(tx.send(i));
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(rx.try_recv(), i);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsDroppedAndWhatItHeldIsFreed) {
  auto [tx, rx] = unbounded<std::shared_ptr<int>>();
  auto held = std::make_shared<int>(7);
  ASSERT_TRUE(tx.send(held));
  // One count is `held`, the other the copy in the queue; dropping the receiver must release the
  // second.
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
  // This second sender keeps the channel open after `tx` is dropped below.
  auto copy = tx;
  ASSERT_TRUE(copy.send("a"));
  { auto gone = std::move(tx); }
  std::thread last([copy = std::move(copy)]() mutable {
    ASSERT_TRUE(copy.send("b"));
    // The last sender goes here, possibly while the receiver already sleeps in its third recv,
    // which must then wake and return nothing.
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

  // The lambda owns the only sender, so the channel loses it when the thread finishes.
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
    // Each producer holds its own copy of the sender, released when its thread ends.
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  { auto gone = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  // Ends only once every sender is gone, which is why the original `tx` is dropped above;
  // otherwise the last recv would wait forever.
  while (auto item = rx.recv()) {
    // Producers may interleave freely. Each one's counter holds the number expected next from it,
    // so a lost, repeated or reordered value fails at once.
    ASSERT_EQ(item->second, next[item->first]++);
    ++total;
  }
  EXPECT_EQ(total, kProducers * kEach);
}

TEST(Channel, ABoundedChannelRefusesPastItsLimitAndTakesAgainOnceDrained) {
  auto [tx, rx] = bounded<int>(2);
  EXPECT_EQ(tx.try_send(1), Offer::accepted);
  EXPECT_EQ(tx.try_send(2), Offer::accepted);
  EXPECT_EQ(tx.try_send(3), Offer::full) << "the third is dropped, not queued";
  // On a full bounded channel, send returns false as well instead of waiting for room.
  EXPECT_FALSE(tx.send(3));
  EXPECT_EQ(rx.size(), 2U);
  EXPECT_EQ(rx.recv(), 1);
  // Receiving 1 freed one of the two places, so 4 fits and must follow 2, with no trace of 3.
  EXPECT_EQ(tx.try_send(4), Offer::accepted);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 4);
}

TEST(Channel, CloseAndTakeHandsOverWhatWasQueuedAndLaterSendsAreClosed) {
  auto [tx, rx] = bounded<std::string>(8);
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(tx.send("b"));
  // Empties the queue in sending order and closes the channel, though the sender is still alive.
  const auto left = rx.close_and_take();
  EXPECT_EQ(std::vector<std::string>(left.begin(), left.end()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(tx.try_send("c"), Offer::closed);
}

TEST(Channel, TheReceiverSeesTheSendersGoButKeepsWhatTheySent) {
  auto [tx, rx] = bounded<int>(4);
  ASSERT_TRUE(tx.send(1));
  EXPECT_FALSE(rx.senders_gone());
  { auto gone = std::move(tx); }
  // The two queries differ while values remain: senders_gone looks at the senders alone,
  // disconnected also needs an empty queue.
  EXPECT_TRUE(rx.senders_gone());
  EXPECT_FALSE(rx.disconnected()) << "a value is still queued";
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, ASleepingReceiverIsWokenByEachSend) {
  // The receiver sleeps before most sends here, so a send that failed to
  // wake it would hang the test.
  auto [tx, rx] = bounded<int>(1);
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 2'000; ++i) {
      while (tx.try_send(i) == Offer::full) std::this_thread::yield();
      // The pause, on one value in 64, gives the receiver time to drain the single place and fall
      // asleep.
      if (i % 64 == 0) std::this_thread::sleep_for(100us);
    }
  });
  for (int i = 0; i < 2'000; ++i) ASSERT_EQ(rx.recv(), i);
  EXPECT_EQ(rx.recv(), std::nullopt);
  producer.join();
}

// A refused send is reported once, after what was queued before it, and
// before the end; a receiver asleep on an empty queue is never left asleep
// by a refusal (the queue was full, so it was awake).
TEST(Channel, ARefusalIsReportedOnceAfterTheQueuedValues) {
  auto [tx, rx] = bounded<int>(2);
  EXPECT_EQ(tx.try_send(1), Offer::accepted);
  EXPECT_EQ(tx.try_send(2), Offer::accepted);
  EXPECT_EQ(tx.try_send(3), Offer::full);
  EXPECT_EQ(tx.try_send(4), Offer::full);
  EXPECT_EQ(rx.recv_or_refusal().value, 1);
  EXPECT_EQ(rx.recv_or_refusal().value, 2);
  // Both refusals, of 3 and 4, are folded into this one report, which carries no value.
  auto next = rx.recv_or_refusal();
  EXPECT_FALSE(next.value);
  EXPECT_TRUE(next.refused);

  // Nothing refused since: it waits for the next value, or for the end.
  std::thread later([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(tx.try_send(5), Offer::accepted);
    EXPECT_EQ(tx.try_send(6), Offer::accepted);
    EXPECT_EQ(tx.try_send(7), Offer::full);
    // Assigning over `tx` gives up the last sender, so the receiver can reach the end.
    tx = Sender<int>();
  });
  EXPECT_EQ(rx.recv_or_refusal().value, 5);
  later.join();
  EXPECT_EQ(rx.recv_or_refusal().value, 6);
  next = rx.recv_or_refusal();
  EXPECT_TRUE(!next.value && next.refused) << "the refusal before the end";
  // The previous call used up the refusal, so only the end is left to report.
  next = rx.recv_or_refusal();
  EXPECT_TRUE(!next.value && !next.refused) << "then the end";
}

}  // namespace
}  // namespace kiv::channel
