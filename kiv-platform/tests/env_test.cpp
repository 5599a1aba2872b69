#include "kiv/platform/env.hpp"

#include <gtest/gtest.h>

namespace kiv::platform {
namespace {

TEST(Env, SetGetUnsetRoundTrip) {
  constexpr std::string_view kName = "KIV_PLATFORM_ENV_TEST";
  unset_env(kName);
  EXPECT_EQ(get_env(kName), std::nullopt);
  set_env(kName, "a value with spaces");
  EXPECT_EQ(get_env(kName), "a value with spaces");
  set_env(kName, "");
  EXPECT_EQ(get_env(kName), "");  // set but empty is not the same as unset
  unset_env(kName);
  EXPECT_EQ(get_env(kName), std::nullopt);
}

}  // namespace
}  // namespace kiv::platform
