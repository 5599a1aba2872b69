#include "kiv/broker/perch_mirror.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kiv/platform/filelock.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

std::filesystem::path make_perch(const std::string& endpoint) {
  auto folder = store::perch_dir(endpoint);
  std::filesystem::create_directories(folder);
  EXPECT_TRUE(store::write_info(folder, store::InfoJson::make(endpoint, "2024-05-01T10:00:00Z", 1, "s1", "live_agent")));
  return folder;
}

// The record's lock held by someone else stalls only the publisher: values
// keep being handed over, and once the lock is free the latest ones land.
TEST(PerchPublisher, HandsValuesOverWithoutWaitingAndWritesTheLatest) {
  kiv::testing::TempHome home;
  const auto folder = make_perch("ep-1");
  PerchPublisher publisher;
  {
    auto held = platform::FileLock::acquire(store::info_lock_path(folder));
    ASSERT_TRUE(held);
    for (std::uint32_t i = 1; i <= 100; ++i) {
      publisher.viewer_count("ep-1", i);
      publisher.driven_by("ep-1", "node-" + std::to_string(i));
    }
    EXPECT_FALSE(publisher.flush(20ms));  // nothing can be written while the lock is held
  }
  ASSERT_TRUE(publisher.flush(60s));
  auto info = store::read_info(folder);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->viewer_count, 100u);
  EXPECT_EQ(info->driven_by, "node-100");

  // Clearing removes both fields.
  publisher.driven_by("ep-1", std::nullopt);
  publisher.viewer_count("ep-1", 0);
  ASSERT_TRUE(publisher.flush(60s));
  info = store::read_info(folder);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->viewer_count, std::nullopt);
  EXPECT_EQ(info->driven_by, std::nullopt);
}

TEST(PerchPublisher, WritesWhatIsPendingWhenItGoesAndSkipsUnsafeIds) {
  kiv::testing::TempHome home;
  const auto folder = make_perch("ep-2");
  {
    PerchPublisher publisher;
    publisher.driven_by("../ep-2", "escaped");  // could name a folder outside its perch
    publisher.driven_by("no-record", "nobody");  // no perch record: ignored
    publisher.driven_by("ep-2", "node-A");
  }
  auto info = store::read_info(folder);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->driven_by, "node-A");
  EXPECT_FALSE(std::filesystem::exists(store::zezava_dir() / "no-record"));
  EXPECT_FALSE(std::filesystem::exists(store::zezava_dir().parent_path() / "ep-2"));
}

}  // namespace
}  // namespace kiv::broker
