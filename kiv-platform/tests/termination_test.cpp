/*
 * Checks a watch that turns SIGTERM, SIGINT and a wake from code into events read one by one
 * through a blocking wait. The tests raise real signals in their own process, so a watch must be
 * installed before the first raise. The last test compares the signal handlers before, during and
 * after a watch's lifetime.
 */
#include "kiv/platform/termination.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

// The handler currently set for `signal`.
void (*handler_of(int signal))(int) {
  // With a null new action, sigaction only reads the current setting, so looking does not change
  // it.
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  return current.sa_handler;
}

TEST(TerminationWatch, EachSignalAndAWakeEndTheWaitInOrder) {
  auto watch = TerminationWatch::install();
  ASSERT_TRUE(watch.has_value()) << watch.error().message;
  // Events that come before the wait are kept, in their order.
  ASSERT_EQ(::raise(SIGTERM), 0);
  (*watch)->wake();
  ASSERT_EQ(::raise(SIGINT), 0);
  auto first = (*watch)->wait();
  EXPECT_EQ(first.signal, SIGTERM);
  EXPECT_EQ(first.name(), "SIGTERM");
  auto second = (*watch)->wait();
  EXPECT_TRUE(second.woken());
  EXPECT_EQ(second.name(), "stop request");
  auto third = (*watch)->wait();
  EXPECT_EQ(third.name(), "SIGINT");
}

TEST(TerminationWatch, AWakeFromAnotherThreadEndsABlockedWait) {
  auto watch = TerminationWatch::install();
  ASSERT_TRUE(watch.has_value());
  auto waited = std::async(std::launch::async, [&] { return (*watch)->wait(); });
  // The time-out shows that the wait is still blocked, so the wake that follows is what ends it.
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  (*watch)->wake();
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(waited.get().woken());
}

TEST(TerminationWatch, OneAtATimeAndThePreviousHandlersComeBack) {
  const auto before_term = handler_of(SIGTERM);
  const auto before_int = handler_of(SIGINT);
  {
    // The inner scope ends the watch's life, so the checks after it see the restored handlers.
    auto watch = TerminationWatch::install();
    ASSERT_TRUE(watch.has_value());
    EXPECT_NE(handler_of(SIGTERM), before_term);
    auto second = TerminationWatch::install();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, IoErrorKind::already_exists);
  }
  EXPECT_EQ(handler_of(SIGTERM), before_term);
  EXPECT_EQ(handler_of(SIGINT), before_int);
  auto again = TerminationWatch::install();
  EXPECT_TRUE(again.has_value());
}

}  // namespace
}  // namespace kiv::platform
