#include "kiv/platform/filelock.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::platform {
namespace {

// The two bytes of a lock file: the gate a taker holds while it waits, and
// the lock itself.
constexpr off_t kGateByte = 0;
constexpr off_t kLockByte = 1;

// A waiter polls at most this far apart, so a lock let go is taken again
// within that time.
constexpr auto kLongestPause = std::chrono::milliseconds(5);

FsResult<int> open_lock_file(const std::filesystem::path& path, unsigned mode) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(fs_error_from_os(errno));
  }
}

struct flock byte_range(short type, off_t byte) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  return range;
}

// Locks one byte: true when held, false when another holds it (only when not
// waiting).
FsResult<bool> lock_byte(int fd, off_t byte, bool wait) {
  auto range = byte_range(F_WRLCK, byte);
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0) return true;
    if (errno == EINTR) continue;
    if (!wait && (errno == EAGAIN || errno == EACCES)) return false;
    return std::unexpected(fs_error_from_os(errno));
  }
}

void unlock_byte(int fd, off_t byte) {
  auto range = byte_range(F_UNLCK, byte);
  (void)::fcntl(fd, F_OFD_SETLK, &range);
}

// Locks one byte, waiting without bound (no deadline) or until the deadline:
// false when it stayed held by another that long.
FsResult<bool> wait_for_byte(int fd, off_t byte,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return lock_byte(fd, byte, true);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto locked = lock_byte(fd, byte, false);
    if (!locked || *locked) return locked;
    if (std::chrono::steady_clock::now() >= *deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

// Whether the path still names the file open at `fd`.
FsResult<bool> path_names(const std::filesystem::path& path, int fd) {
  struct stat open_file {}, named {};
  if (::fstat(fd, &open_file) != 0) return std::unexpected(fs_error_from_os(errno));
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(fs_error_from_os(errno));
  }
  return open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

}  // namespace

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), remove_path_(std::move(other.remove_path_)) {
  other.remove_path_.clear();
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    remove_path_ = std::move(other.remove_path_);
    other.remove_path_.clear();
  }
  return *this;
}

FsResult<FileLock> FileLock::acquire(const std::filesystem::path& path, unsigned mode,
                                     LockFile file) {
  auto lock = take(path, mode, file, std::nullopt);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return std::move(**lock);  // without a deadline the wait ends only with the lock
}

FsResult<std::optional<FileLock>> FileLock::acquire_for(const std::filesystem::path& path,
                                                        std::chrono::milliseconds timeout,
                                                        unsigned mode, LockFile file) {
  return take(path, mode, file, std::chrono::steady_clock::now() + timeout);
}

FsResult<std::optional<FileLock>> FileLock::take(
    const std::filesystem::path& path, unsigned mode, LockFile file,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    auto fd = open_lock_file(path, mode);
    if (!fd) return std::unexpected(fd.error());
    FileLock lock(*fd);  // closes the descriptor on every way out but success
    auto gate = wait_for_byte(*fd, kGateByte, deadline);
    if (!gate) return std::unexpected(gate.error());
    if (!*gate) return std::optional<FileLock>{};
    if (file == LockFile::remove) {
      // The last holder removed this file before the gate came free: the
      // lock to take is the one of the file now at the path.
      auto current = path_names(path, *fd);
      if (!current) return std::unexpected(current.error());
      if (!*current) continue;
    }
    auto held = wait_for_byte(*fd, kLockByte, deadline);
    if (!held) return std::unexpected(held.error());
    if (!*held) return std::optional<FileLock>{};
    unlock_byte(*fd, kGateByte);  // the next taker may queue now
    if (file == LockFile::remove) lock.remove_path_ = path;
    return std::optional<FileLock>(std::move(lock));
  }
}

void FileLock::release() {
  if (fd_ < 0) return;
  // A taker that holds the gate waits for this very file: the file stays
  // for it. Otherwise the name goes while both bytes are held.
  if (!remove_path_.empty()) {
    if (auto gate = lock_byte(fd_, kGateByte, false); gate && *gate) {
      ::unlink(remove_path_.c_str());
    }
  }
  remove_path_.clear();
  ::close(fd_);  // closing the only descriptor drops both locks
  fd_ = -1;
}

}  // namespace kiv::platform
