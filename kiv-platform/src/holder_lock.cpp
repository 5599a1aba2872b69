// Holder locks on flock (see holder_lock.hpp).
#include "kiv/platform/holder_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::platform {
namespace {

// flock has no wait with a time limit, so acquire_for tries again at this interval.
constexpr auto kRetryPause = std::chrono::milliseconds(5);

// Creates the file if it is missing. O_NONBLOCK keeps a FIFO at the path from hanging the open
// before the type check can refuse it.
FsResult<int> open_lock(const std::filesystem::path& path) {
  int fd = -1;
  for (;;) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd >= 0) break;
    if (errno != EINTR) return std::unexpected(fs_error_from_os(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(fs_error_from_os(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(fs_error(FsErrorKind::invalid_input, path.string() + " is not a regular file"));
  }
  return fd;
}

}  // namespace

HolderLock::~HolderLock() { release(); }

HolderLock::HolderLock(HolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HolderLock& HolderLock::operator=(HolderLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Three outcomes: an error, an empty optional when another holder has the lock, or the lock
// itself.
FsResult<std::optional<HolderLock>> HolderLock::try_acquire(const std::filesystem::path& path) {
  auto fd = open_lock(path);
  if (!fd) return std::unexpected(fd.error());
  // Owns the descriptor from here on, so the busy and error returns close it.
  HolderLock lock(*fd);
  for (;;) {
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return std::optional<HolderLock>(std::move(lock));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<HolderLock>{};
    return std::unexpected(fs_error_from_os(errno));
  }
}

// Tries at least once, even with a timeout of zero. With 12 ms, the tries come at roughly 0, 5, 10
// and 15 ms, and the last one's empty result is returned.
FsResult<std::optional<HolderLock>> HolderLock::acquire_for(const std::filesystem::path& path,
                                                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lock = try_acquire(path);
    if (!lock || *lock) return lock;
    if (std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(kRetryPause);
  }
}

FsResult<> HolderLock::write_holder(std::string_view text) {
  if (fd_ < 0) return std::unexpected(fs_error(FsErrorKind::invalid_input, "lock not held"));
  // Cut to the same bound that read_lock_holder accepts, so a long text cannot make the file
  // unreadable to it.
  text = text.substr(0, kHolderTextMax);
  if (::ftruncate(fd_, 0) != 0) return std::unexpected(fs_error_from_os(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fs_error_from_os(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A flock lock belongs to the open file description, so it lasts until each process sharing the
// descriptor has closed it.
void HolderLock::share_with(Command& command) const { command.shared_descriptor = fd_; }

void HolderLock::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // a share given to another process keeps the lock
  fd_ = -1;
}

// Does not take the lock, so it works while another process holds it.
FsResult<std::string> read_lock_holder(const std::filesystem::path& path) {
  return read_regular_file(path, kHolderTextMax);
}

}  // namespace kiv::platform
