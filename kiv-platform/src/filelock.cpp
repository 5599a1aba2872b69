#include "kiv/platform/filelock.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kiv::platform {
namespace {

FsResult<int> open_lock_file(const std::filesystem::path& path, unsigned mode) {
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(fs_error_from_os(errno));
  }
}

}  // namespace

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FsResult<FileLock> FileLock::acquire(const std::filesystem::path& path, unsigned mode) {
  auto fd = open_lock_file(path, mode);
  if (!fd) return std::unexpected(fd.error());
  FileLock lock(*fd);
  while (::flock(*fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(fs_error_from_os(errno));
  }
  return lock;
}

FsResult<std::optional<FileLock>> FileLock::acquire_for(const std::filesystem::path& path,
                                                        std::chrono::milliseconds timeout,
                                                        unsigned mode) {
  auto fd = open_lock_file(path, mode);
  if (!fd) return std::unexpected(fd.error());
  FileLock lock(*fd);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(std::move(lock));
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(fs_error_from_os(errno));
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<FileLock>{};
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

void FileLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the only descriptor drops the flock
    fd_ = -1;
  }
}

}  // namespace kiv::platform
