/*
 * Raises SIGTERM and SIGINT in the test's own process and checks that the wait hands out each one
 * once, in the order raised. The catch must come before the raises, since the default action of
 * both signals ends the process.
 */
#include "kiv/platform/signals.hpp"

#include <chrono>
#include <csignal>

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

TEST(StopSignals, EachCaughtSignalIsReportedOnceAndTheProcessLives) {
  EXPECT_EQ(wait_stop_signal(1ms), std::nullopt);  // not installed yet
  ASSERT_TRUE(catch_stop_signals());
  ASSERT_TRUE(catch_stop_signals());  // idempotent
  EXPECT_EQ(wait_stop_signal(10ms), std::nullopt);

  ASSERT_EQ(std::raise(SIGTERM), 0);
  ASSERT_EQ(std::raise(SIGINT), 0);
  EXPECT_EQ(wait_stop_signal(60s), StopSignal::terminate);
  EXPECT_EQ(wait_stop_signal(60s), StopSignal::interrupt);
  EXPECT_EQ(wait_stop_signal(10ms), std::nullopt);
  EXPECT_EQ(to_string(StopSignal::terminate), "SIGTERM");
  EXPECT_EQ(to_string(StopSignal::interrupt), "SIGINT");
}

}  // namespace
}  // namespace kiv::platform
