// Thread names: set on the calling thread only, cut at the kernel's limit.
#include <gtest/gtest.h>

#include <thread>

#include "kiv/platform/thread.hpp"

namespace kiv::platform {
namespace {

TEST(ThreadName, NamesTheCallingThreadOnlyAndCutsLongNames) {
  const std::string before = current_thread_name();
  std::string inner, cut;
  std::thread([&] {
    set_current_thread_name("kiv-broker-net");
    inner = current_thread_name();
    set_current_thread_name("a-name-much-longer-than-fifteen");
    cut = current_thread_name();
  }).join();
  EXPECT_EQ(inner, "kiv-broker-net");
  EXPECT_EQ(cut, "a-name-much-lon");
  EXPECT_EQ(current_thread_name(), before);
}

}  // namespace
}  // namespace kiv::platform
