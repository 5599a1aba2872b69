#include "kiv/runtime/harness.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kiv::runtime {
namespace {

TEST(MintSessionId, SixteenLowerCaseHexDigitsAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = mint_session_id();
    ASSERT_EQ(id.size(), 16u) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace kiv::runtime
