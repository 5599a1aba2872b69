#include "kiv/platform/filelock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/testing/proc_locks.hpp"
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

// Four threads taking one lock over and over are never inside together,
// whether the lock file is kept or removed by each last holder.
TEST(FileLock, HoldersNeverOverlapAndTheFileIsKeptOrRemoved) {
  for (auto file : {LockFile::keep, LockFile::remove}) {
    SCOPED_TRACE(file == LockFile::keep ? "kept" : "removed");
    kiv::testing::TempDir dir;
    const auto path = dir.path() / "epoch.lock";
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // Half the takers wait without bound, half with one.
          std::optional<FileLock> lock;
          if (t % 2 == 0) {
            auto taken = FileLock::acquire(path, 0600, file);
            ASSERT_TRUE(taken);
            lock.emplace(std::move(*taken));
          } else {
            auto taken = FileLock::acquire_for(path, 10s, 0600, file);
            ASSERT_TRUE(taken && *taken);
            lock.emplace(std::move(**taken));
          }
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          std::this_thread::yield();
          inside.fetch_sub(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(std::filesystem::exists(path), file == LockFile::keep);
  }
}

// Whether a holder (not a blocked taker) holds the byte of the file.
bool byte_held(const std::filesystem::path& path, long long byte) {
  for (const auto& entry : kiv::testing::locks_on(path)) {
    if (!entry.waiting && entry.start == byte) return true;
  }
  return false;
}

// A holder that lets go and asks again at once used to win again and again
// while the waiter slept between its tries, until the waiter's time ran out.
TEST(FileLock, AWaiterGetsTheLockBeforeItsHolderTakesItAgain) {
  kiv::testing::TempDir dir;
  const auto path = dir.path() / "peer-addrs.json.lock";
  auto first = FileLock::acquire_for(path, 1s, 0600, LockFile::remove);
  ASSERT_TRUE(first && *first);
  std::atomic<bool> waiter_held{false};
  std::jthread waiter([&] {
    auto lock = FileLock::acquire_for(path, 10s, 0600, LockFile::remove);
    ASSERT_TRUE(lock && *lock);
    waiter_held = true;
  });
  // The waiter queues at the gate (the file's first byte).
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!byte_held(path, 0) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(byte_held(path, 0)) << "the waiter never queued";
  (*first)->release();
  EXPECT_TRUE(std::filesystem::exists(path)) << "a queued waiter keeps the file";
  auto again = FileLock::acquire_for(path, 10s, 0600, LockFile::remove);
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE(waiter_held.load()) << "the holder took the lock again before the waiter";
}
TEST(FileLock, MissingFolderIsAnError) {
  kiv::testing::TempDir dir;
  auto lock = FileLock::acquire(dir.path() / "no" / "such" / "x.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, FsErrorKind::not_found);
}

}  // namespace
}  // namespace kiv::platform
