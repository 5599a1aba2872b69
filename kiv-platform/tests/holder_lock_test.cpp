/*
 * Checks a file lock that has one holder at a time, and the bounded read of regular files. A try
 * has three outcomes that the tests keep apart: an error, an empty optional when someone else
 * holds the lock, and the lock itself. The lock is contested within this process, shared with a
 * child process and awaited from another thread, and its file carries the text its holder wrote.
 */
#include "kiv/platform/holder_lock.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kiv/platform/fs.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using kiv::testing::TempDir;

// Takes the lock for a moment and drops it on return, so asking does not keep it; an error counts
// as not free.
bool free_now(const std::filesystem::path& path) {
  auto lock = HolderLock::try_acquire(path);
  return lock && lock->has_value();
}

TEST(HolderLock, OneHolderAtATimeAndItsWordsAreReadable) {
  TempDir dir;
  const auto path = dir.path() / "daemon.lock";
  auto first = HolderLock::try_acquire(path);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(file_mode(path).value_or(0), 0600u);
  ASSERT_TRUE((*first)->write_holder("{\"pid\":1}"));
  // A second taker, in this process too, is refused and can read who holds it.
  auto second = HolderLock::try_acquire(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(read_lock_holder(path).value_or(""), "{\"pid\":1}");
  // A shorter text replaces the longer one whole.
  ASSERT_TRUE((*first)->write_holder("x"));
  EXPECT_EQ(read_lock_holder(path).value_or(""), "x");
  (*first)->release();
  EXPECT_TRUE(free_now(path));
}

TEST(HolderLock, ASharedLockComesFreeOnlyOnceTheChildHasEnded) {
  TempDir dir;
  const auto path = dir.path() / "daemon.lock";
  auto lock = HolderLock::try_acquire(path).value();
  ASSERT_TRUE(lock);
  Command command{.program = "/bin/sh", .args = {"-c", "exec sleep 60"}};
  // The share is put into the command, so this must come before the spawn.
  lock->share_with(command);
  auto child = Child::spawn(command);
  ASSERT_TRUE(child);
  lock->release();
  EXPECT_FALSE(free_now(path)) << "the child's share was lost";
  child->kill_tree();
  ASSERT_TRUE(child->wait());
  EXPECT_TRUE(free_now(path));
  // A timed take waits for a holder that lets go meanwhile.
  auto held = HolderLock::try_acquire(path).value();
  auto taker = std::async(std::launch::async, [&] { return HolderLock::acquire_for(path, 10s); });
  // The pause gives the taker time to start waiting. If it starts late it finds the lock free and
  // still succeeds, so the result does not depend on timing.
  std::this_thread::sleep_for(20ms);
  held.reset();
  auto taken = taker.get();
  EXPECT_TRUE(taken && *taken);
}

TEST(HolderLock, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto lock = HolderLock::try_acquire(fifo);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, FsErrorKind::invalid_input);
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "link.lock");
  // The link dangles, so an open that followed it and created the file would make `elsewhere`,
  // which the next line rules out.
  EXPECT_FALSE(HolderLock::try_acquire(dir.path() / "link.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

// Files read before a process serves: regular files within the bound only,
// and a FIFO never holds the read.
TEST(ReadRegularFile, OnlyRegularFilesWithinTheBound) {
  TempDir dir;
  ASSERT_TRUE(write_file_in_place(dir.path() / "small", "abc", 0600));
  // One byte over the bound of 16 passed below: the smallest size that must be refused.
  ASSERT_TRUE(write_file_in_place(dir.path() / "large", std::string(17, 'x'), 0600));
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // Each row sets either `bytes` or `error`: the loop branches on `bytes` and reads `error`
  // unchecked when it is empty.
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    std::optional<FsErrorKind> error;
  };
  const Case cases[] = {
      {"small", "abc", std::nullopt},
      {"large", std::nullopt, FsErrorKind::invalid_input},
      {"fifo", std::nullopt, FsErrorKind::invalid_input},
      {".", std::nullopt, FsErrorKind::invalid_input},
      {"missing", std::nullopt, FsErrorKind::not_found},
  };
  for (const auto& c : cases) {
    auto read = read_regular_file(dir.path() / c.name, 16);
    if (c.bytes) {
      EXPECT_EQ(read.value_or("?"), *c.bytes) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().kind, *c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kiv::platform
