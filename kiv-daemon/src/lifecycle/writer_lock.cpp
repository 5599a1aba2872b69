/*
 * Turns the three results of a timed lock attempt into two: an error passes through, and a wait
 * that ran out becomes an error as well.
 */
#include "writer_lock.hpp"

#include "kiv/store/atomic.hpp"

namespace kiv::daemon::lifecycle {

platform::FsResult<platform::FileLock> lock_for_write(const std::filesystem::path& file) {
  std::filesystem::path path = file;
  path += ".lock";
  auto lock = platform::FileLock::acquire_for(path, kWriterLockWait, store::kPrivateFileMode);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // An empty optional means that another writer still held the lock after kWriterLockWait.
  if (!*lock) {
    return std::unexpected(platform::fs_error(platform::FsErrorKind::sharing_violation,
                                              "timed out waiting for the lock of " + file.filename().string()));
  }
  return std::move(**lock);
}

}  // namespace kiv::daemon::lifecycle
