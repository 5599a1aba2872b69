/*
 * Does file work relative to open descriptors instead of whole paths. A `Folder` is opened once by
 * path; its later calls check each name with `bad_name` and pass it to the kernel along with the
 * held descriptor, so renaming the folder does not redirect them. Files and subfolders are opened
 * through `open_beneath`, which refuses links. A `PositionalFile` takes the offset with each read
 * or write and never moves a shared file position. Both types own their descriptor, with -1 for
 * none, and a move leaves the source at -1.
 */
#include "kiv/platform/beneath.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kiv::platform {
namespace {

constexpr std::uint64_t kConfined = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;

// Reads errno first, so call it right after the failed system call, before anything else can
// change errno.
FsError from_errno(std::string_view name) {
  const int code = errno;
  // What the confinement refuses: a link on the way (ELOOP) or a way out of
  // the folder (EXDEV).
  if (code == ELOOP || code == EXDEV) {
    return FsError{FsErrorKind::access_denied, code,
                   "refused " + std::string(name) + ": a symbolic link or a way out of the folder (os error " +
                       std::to_string(code) + ")"};
  }
  return fs_error_from_os(code);
}

// Calls such as mkdirat, renameat and unlinkat take no resolve flags, so this check is what keeps
// them to direct entries of the folder. A NUL is refused because `c_str()` would end there: "a\0b"
// would act on "a".
std::optional<FsError> bad_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return fs_error(FsErrorKind::invalid_input, "not a single name: " + std::string(name));
  }
  return std::nullopt;
}

int open_beneath(int dir, const std::string& name, std::uint64_t flags, unsigned mode) {
  struct open_how how {};
  how.flags = flags;
  // openat2 fails with EINVAL when a mode is given without a creating flag, so it is zeroed for
  // plain opens.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = kConfined;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return static_cast<int>(fd);
}

}  // namespace

// ---- positional file ----------------------------------------------------------------

PositionalFile::~PositionalFile() {
  if (fd_ >= 0) ::close(fd_);
}

PositionalFile::PositionalFile(PositionalFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PositionalFile& PositionalFile::operator=(PositionalFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Loops because pwrite may take only part: with 10 bytes for offset 100 and 4 written, the next
// round writes 6 at 104. On an error the bytes already written stay in the file.
FsResult<> PositionalFile::write_at(std::uint64_t offset, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fs_error_from_os(errno));
    }
    // Without progress the loop would never end, so a zero count becomes an I/O error.
    if (n == 0) return std::unexpected(fs_error_from_os(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// A count below `out.size()` means the end of the file was reached: 4 bytes asked at offset 8 of a
// 10-byte file give 2, and an offset past the end gives 0.
FsResult<std::size_t> PositionalFile::read_at(std::uint64_t offset, std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fs_error_from_os(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

FsResult<std::uint64_t> PositionalFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(fs_error_from_os(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Also lengthens: the added range reads as zeros.
FsResult<> PositionalFile::truncate(std::uint64_t length) {
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(fs_error_from_os(errno));
  return {};
}

FsResult<> PositionalFile::sync() {
  if (::fsync(fd_) != 0) return std::unexpected(fs_error_from_os(errno));
  return {};
}

FsResult<> PositionalFile::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the close, so the destructor cannot close the number again after a failure.
  fd_ = -1;
  // On Linux the descriptor is gone even after EINTR; a retry could close one another thread has
  // just been given.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(fs_error_from_os(errno));
  return {};
}

// ---- folder ---------------------------------------------------------------------------

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Folder::Folder(Folder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FsResult<Folder> Folder::open(const std::filesystem::path& path) {
  int fd;
  do {
    // O_NOFOLLOW covers the last component only; links earlier in `path` are followed.
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(from_errno(path.string()));
  return Folder(fd);
}

FsResult<Folder> Folder::make_folder(std::string_view name, unsigned mode) const {
  if (auto bad = bad_name(name)) return std::unexpected(*bad);
  const std::string n(name);
  // An existing entry is accepted here, and the open below then fails unless it is a real folder.
  // An existing folder keeps its own mode.
  if (::mkdirat(fd_, n.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return std::unexpected(from_errno(name));
  }
  const int fd = open_beneath(fd_, n, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(from_errno(name));
  return Folder(fd);
}

FsResult<PositionalFile> Folder::open_file(std::string_view name, Access access, unsigned mode) const {
  if (auto bad = bad_name(name)) return std::unexpected(*bad);
  // Non-blocking, so a FIFO planted at the name cannot hold the open.
  std::uint64_t flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // Access other than read creates a missing file but keeps the content of an existing one, as
  // there is no O_TRUNC.
  flags |= access == Access::read ? O_RDONLY : (O_RDWR | O_CREAT);
  const int fd = open_beneath(fd_, std::string(name), flags, mode);
  if (fd < 0) return std::unexpected(from_errno(name));
  // Owns the descriptor from here, so each early return below closes it.
  PositionalFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(fs_error_from_os(errno));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(fs_error(FsErrorKind::invalid_input, "not a regular file: " + std::string(name)));
  }
  const int status = ::fcntl(fd, F_GETFL);
  // Only the open needed O_NONBLOCK; the caller gets an ordinary blocking descriptor.
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return std::unexpected(fs_error_from_os(errno));
  return file;
}

// A missing name is an empty optional, not an error, which keeps it apart from a file of size 0.
FsResult<std::optional<std::uint64_t>> Folder::file_size(std::string_view name) const {
  if (auto bad = bad_name(name)) return std::unexpected(*bad);
  struct stat st {};
  if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::uint64_t>{};
    return std::unexpected(from_errno(name));
  }
  if (S_ISLNK(st.st_mode)) {
    // fstatat succeeded on the link itself, so errno is set by hand to get the same refusal as an
    // open.
    errno = ELOOP;
    return std::unexpected(from_errno(name));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(fs_error(FsErrorKind::invalid_input, "not a regular file: " + std::string(name)));
  }
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(st.st_size)};
}

// Replaces an existing file at `to` in one step, and moves a link itself, not its target.
FsResult<> Folder::rename(std::string_view from, std::string_view to) const {
  if (auto bad = bad_name(from)) return std::unexpected(*bad);
  if (auto bad = bad_name(to)) return std::unexpected(*bad);
  if (::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) != 0) {
    return std::unexpected(from_errno(from));
  }
  return {};
}

FsResult<> Folder::remove(std::string_view name) const {
  if (auto bad = bad_name(name)) return std::unexpected(*bad);
  // Flag 0 removes no folders; a link is removed itself, and a missing name is an error.
  if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) return std::unexpected(from_errno(name));
  return {};
}

// Makes created, renamed and removed entries durable; file contents need `PositionalFile::sync`.
FsResult<> Folder::sync() const {
  if (::fsync(fd_) != 0) return std::unexpected(fs_error_from_os(errno));
  return {};
}

}  // namespace kiv::platform
