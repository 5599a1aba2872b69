// The printed names of the delivery outcomes.
#include <gtest/gtest.h>

#include <string_view>

#include "kiv/msg/listener.hpp"

namespace kiv::msg {
namespace {

// The expected names are spelled out as literals, so a changed spelling or letter case fails here;
// EXPECT_EQ carries on after a mismatch, so one run reports every wrong name.
TEST(RecordGolden, DeliverOutcomeNames) {
  EXPECT_EQ(to_string(DeliverOutcome::Delivered), "Delivered");
  EXPECT_EQ(to_string(DeliverOutcome::Spooled), "Spooled");
  EXPECT_EQ(to_string(DeliverOutcome::UnknownEndpoint), "UnknownEndpoint");
  EXPECT_EQ(to_string(DeliverOutcome::EmptyBody), "EmptyBody");
  EXPECT_EQ(to_string(DeliverOutcome::SpoolFailed), "SpoolFailed");
}

}  // namespace
}  // namespace kiv::msg
