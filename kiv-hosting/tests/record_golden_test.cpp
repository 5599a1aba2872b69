// The printed names of the residency states.
#include <gtest/gtest.h>

#include <string_view>

#include "kiv/hosting/livehost.hpp"

namespace kiv::hosting {
namespace {

TEST(RecordGolden, ResidencyNames) {
  EXPECT_EQ(residency_name(Residency::Resident), "Resident");
  EXPECT_EQ(residency_name(Residency::Pending), "Pending");
  EXPECT_EQ(residency_name(Residency::Failed), "Failed");
}

}  // namespace
}  // namespace kiv::hosting
