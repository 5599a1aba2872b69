// Exclusive file locks between processes and threads (the stand-in for
// LockFileEx with LOCKFILE_EXCLUSIVE_LOCK).
//
// The lock is an `flock` on a descriptor of its own, opened (and created when
// missing) without truncation. Because each `FileLock` opens its own
// descriptor, two locks on one path conflict also within one process, exactly
// as two handles do on Windows. The lock is released when the object goes,
// and by the kernel when the process dies, so a crash never leaves it held.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "kiv/platform/fs.hpp"

namespace kiv::platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens or creates the lock file with `mode` and waits until the exclusive
  // lock is held.
  [[nodiscard]] static FsResult<FileLock> acquire(const std::filesystem::path& path,
                                                  unsigned mode = 0600);

  // Like acquire, but gives up after `timeout`: nothing when the lock stayed
  // held by someone else that long.
  [[nodiscard]] static FsResult<std::optional<FileLock>> acquire_for(
      const std::filesystem::path& path, std::chrono::milliseconds timeout, unsigned mode = 0600);

  // Releases the lock now.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kiv::platform
