// Exclusive file locks between processes and threads (the stand-in for
// LockFileEx with LOCKFILE_EXCLUSIVE_LOCK).
//
// The lock is an open-file-description lock (never a classic fcntl lock,
// which does not conflict within one process) on a descriptor of its own,
// opened (and created when missing) without truncation. Because each
// `FileLock` opens its own descriptor, two locks on one path conflict also
// within one process, exactly as two handles do on Windows. The lock is
// released when the object goes, and by the kernel when the process dies, so
// a crash never leaves it held.
//
// Waiting is fair between two takers: a taker first holds the file's gate
// (its first byte) and only then waits for the lock itself (the second byte),
// letting the gate go once it holds the lock. A holder that lets go and asks
// again meets the waiter's gate, so the waiter gets the lock first: writers
// that take a lock over and over take turns instead of one starving the
// other until its wait runs out.
//
// A lock file is kept (`LockFile::keep`) or removed by the last holder when it
// lets go (`LockFile::remove`, the Windows delete-on-close), so that no lock
// file stays beside the file it guards once nobody waits. A removed lock file
// is safe: a taker goes on only once the path still names the file whose gate
// it holds, and a holder removes the file only while it holds the gate too,
// so nobody waits on a file that lost its name. A file left by a process that
// died is taken over and removed by the next holder.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <utility>

#include "kiv/platform/fs.hpp"

namespace kiv::platform {

enum class LockFile { keep, remove };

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
                                                  unsigned mode = 0600,
                                                  LockFile file = LockFile::keep);

  // Like acquire, but gives up after `timeout`: nothing when the lock stayed
  // held by someone else that long.
  [[nodiscard]] static FsResult<std::optional<FileLock>> acquire_for(
      const std::filesystem::path& path, std::chrono::milliseconds timeout, unsigned mode = 0600,
      LockFile file = LockFile::keep);

  // Releases the lock now (removing the lock file first when asked to).
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  // Both acquires: without a deadline the wait has no bound.
  static FsResult<std::optional<FileLock>> take(
      const std::filesystem::path& path, unsigned mode, LockFile file,
      std::optional<std::chrono::steady_clock::time_point> deadline);

  int fd_ = -1;
  std::filesystem::path remove_path_;  // empty: the lock file is kept
};

}  // namespace kiv::platform
