/*
 * Checks that a restart request is a flag and not a count: two requests before a take give one
 * restart, and the take clears the flag.
 */
#include "kiv/brain/restart.hpp"

#include <gtest/gtest.h>

namespace kiv::brain {
namespace {

TEST(RestartSignal, EachRequestIsTakenOnce) {
  const auto signal = new_restart_signal();
  EXPECT_FALSE(take_restart_request(*signal));
  request_brain_restart(*signal);
  EXPECT_TRUE(take_restart_request(*signal));
  EXPECT_FALSE(take_restart_request(*signal));
  request_brain_restart(*signal);
  request_brain_restart(*signal);
  EXPECT_TRUE(take_restart_request(*signal));
  EXPECT_FALSE(take_restart_request(*signal));
}

}  // namespace
}  // namespace kiv::brain
