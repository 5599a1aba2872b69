// The printed names of the trial's enumerations, as logs and messages show them.
#include <gtest/gtest.h>

#include <string_view>

#include "kiv/brain/supervisor.hpp"

namespace kiv::brain {
namespace {

TEST(RecordGolden, EnumerationNames) {
  EXPECT_EQ(to_string(BytesGate::Match), "Match");
  EXPECT_EQ(to_string(BytesGate::Mismatch), "Mismatch");
  EXPECT_EQ(to_string(BytesGate::Unverified), "Unverified");
  EXPECT_EQ(to_string(TrialOutcome::Ready), "Ready");
  EXPECT_EQ(to_string(TrialOutcome::Exited), "Exited");
  EXPECT_EQ(to_string(TrialOutcome::TimedOut), "TimedOut");
  EXPECT_EQ(to_string(TrialOutcome::Stopped), "Stopped");
}

}  // namespace
}  // namespace kiv::brain
