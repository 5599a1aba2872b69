// The crash-safe replacement of a whole file.
//
// `atomic_write` writes the bytes to `<name>.tmp` beside the target (created
// exclusively, mode 0600, so the new file is private from its first byte and
// the mode survives the rename), flushes it to stable storage, renames it over
// the target and then flushes the folder. A reader sees the old or the new
// content, never a torn file, and after a power cut the target is whole. A
// leftover temporary file of a write that was cut short is replaced by the
// next write to the same target; readers never look at temporary files.
//
// Every writer of one target holds the target's write lock, an exclusive lock
// on `<name>.lock` beside it (created 0600, and removed again by the holder
// when it lets go, so no lock file stays beside the target), from creating
// the temporary file until the rename is done: two writers, in threads or in
// processes, never share the temporary file, and the later write wins whole.
// A read-modify-write takes the `WriteLock` itself, before its read, and
// passes it to the write, so no change made in between is lost. A target
// whose folder must stay free of lock files is guarded by a lock elsewhere
// that its writers agree on (`WriteLock::adopt`). The wait for
// the lock is bounded (10 s by default). The write never creates the target's
// folder.
//
// A rename that fails because the target is briefly held by another process
// (access denied, sharing violation) is retried: 10 attempts in all, with
// pauses of min(2 x n, 50) ms after the n-th failure. A failure to flush the
// folder after the rename is logged ("STORE_SYNC: <folder>: <error>") and the
// write still succeeds: the new content is in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "kiv/platform/filelock.hpp"
#include "kiv/platform/fs.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr unsigned kRenameAttempts = 10;
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateDirMode = 0700;
inline constexpr std::chrono::milliseconds kWriteLockWait{10'000};
inline constexpr std::string_view kStoreSyncTag = "STORE_SYNC";

using RenameFn = std::function<platform::FsResult<>(const fs::path& from, const fs::path& to)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;
using SyncDirFn = std::function<platform::FsResult<>(const fs::path& dir)>;

// `<name>.tmp` in the target's folder; "epoch.tmp" when the target has no
// file name or its name is not valid UTF-8.
fs::path temp_path_for(const fs::path& target);
// `<name>.lock` in the target's folder, by the same rule ("epoch.lock").
fs::path lock_path_for(const fs::path& target);

// The exclusive right to write one target, held until the object goes.
class WriteLock {
 public:
  // Waits up to `wait` for the target's lock. Errors: the lock file cannot be
  // opened or created (a missing folder is not_found), or another writer
  // held the lock all that time (sharing_violation).
  [[nodiscard]] static platform::FsResult<WriteLock> acquire(
      const fs::path& target, std::chrono::milliseconds wait = kWriteLockWait);
  // The right to write `target` through a lock the caller holds on another
  // file, for targets whose folder must not hold a lock file (a worktree
  // whose files are committed). Every writer of the target takes that lock.
  static WriteLock adopt(fs::path target, platform::FileLock lock) {
    return WriteLock(std::move(target), std::move(lock));
  }

  const fs::path& target() const { return target_; }

 private:
  WriteLock(fs::path target, platform::FileLock lock)
      : target_(std::move(target)), lock_(std::move(lock)) {}
  fs::path target_;
  platform::FileLock lock_;
};

// What the write runs on; the defaults are the real file system and clock.
// Tests put a fake rename, a recording sleep or a failing folder flush here.
struct AtomicWriteOptions {
  bool sync = true;                // flush the file before the rename and the folder after it
  RenameFn rename;                 // empty: platform::rename_file
  SleepFn sleep;                   // empty: platform::sleep_for
  SyncDirFn sync_dir;              // empty: platform::sync_dir
  const WriteLock* held = nullptr; // the caller holds the target's lock; else the write takes it
};

// Creates `temp` anew for writing, 0600, replacing a leftover of an earlier
// write that was cut short (never writing through whatever is there). The
// caller holds the write lock of the file the temporary name belongs to.
[[nodiscard]] platform::FsResult<platform::File> create_temp_file(const fs::path& temp);

[[nodiscard]] platform::FsResult<> atomic_write(const fs::path& target, std::string_view bytes);
[[nodiscard]] platform::FsResult<> atomic_write(const fs::path& target,
                                                std::span<const std::uint8_t> bytes);
// Writes the target of a lock the caller holds.
[[nodiscard]] platform::FsResult<> atomic_write(const WriteLock& held, std::string_view bytes);
// With `options.held`, the lock must be the target's (else invalid_input).
[[nodiscard]] platform::FsResult<> atomic_write(const fs::path& target, std::string_view bytes,
                                                const AtomicWriteOptions& options);

// The rename with the retry rule; success or the last rename error.
[[nodiscard]] platform::FsResult<> rename_with_retry(const fs::path& from, const fs::path& to);
[[nodiscard]] platform::FsResult<> rename_with_retry(const fs::path& from, const fs::path& to,
                                                     const RenameFn& rename, const SleepFn& sleep);

// Access denied and sharing violation are retried; nothing else is.
bool is_retryable_rename_error(const platform::FsError& error);

// min(2 x attempt, 50) ms.
std::chrono::milliseconds rename_backoff(unsigned attempt);

}  // namespace kiv::store
