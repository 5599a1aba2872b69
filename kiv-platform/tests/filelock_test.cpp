#include "kiv/platform/filelock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kiv/testing/temp_home.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, TwoLocksOnOnePathConflictWithinOneProcess) {
  kiv::testing::TempDir dir;
  const auto path = dir.path() / ".info.lock";
  auto first = FileLock::acquire(path);
  ASSERT_TRUE(first) << first.error().message;

  auto second = FileLock::acquire_for(path, 30ms);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value()) << "a second lock was granted while the first is held";

  first->release();
  auto third = FileLock::acquire_for(path, 1000ms);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
}

TEST(FileLock, WaiterGetsTheLockWhenItIsReleasedAndFileIsKept) {
  kiv::testing::TempDir dir;
  const auto path = dir.path() / "epoch.lock";
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto lock = FileLock::acquire(path);
        ASSERT_TRUE(lock);
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::yield();
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(FileLock, MissingFolderIsAnError) {
  kiv::testing::TempDir dir;
  auto lock = FileLock::acquire(dir.path() / "no" / "such" / "x.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, FsErrorKind::not_found);
}

}  // namespace
}  // namespace kiv::platform
