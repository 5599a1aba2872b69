/*
 * Wraps POSIX file calls so that a failure comes back as an FsError value holding a kind, the
 * system's code and a message. Files and folders are opened through one helper that retries EINTR;
 * the descriptor then either belongs to a File, which closes it, or is closed by hand before the
 * function returns. Since a close can overwrite errno, an error is captured before the cleanup
 * close. The last functions point standard error at a log file and move that file aside once it
 * reaches a given size.
 */
#include "kiv/platform/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv::platform {
namespace {

// Sorts by what a caller can act on, so several codes may share a kind: ENOSPC and EDQUOT both
// become no_space. A code without a case becomes other; fs_error_from_os still keeps its number.
FsErrorKind kind_of(int os_code) {
  switch (os_code) {
    case ENOENT: return FsErrorKind::not_found;
    // Windows reports both as "access denied" (5); the rename retry treats
    // them as the transient state of a file another process holds.
    case EACCES:
    case EPERM: return FsErrorKind::access_denied;
    // The nearest to Windows' "sharing violation" (32): the file is in use.
    case EBUSY:
    case ETXTBSY: return FsErrorKind::sharing_violation;
    case EEXIST: return FsErrorKind::already_exists;
    case ENOTDIR: return FsErrorKind::not_a_directory;
    case EISDIR: return FsErrorKind::is_a_directory;
    case ENOSPC:
    case EDQUOT: return FsErrorKind::no_space;
    case EXDEV: return FsErrorKind::cross_device;
    case EINVAL:
    case ENAMETOOLONG: return FsErrorKind::invalid_input;
    default: return FsErrorKind::other;
  }
}

// Call this directly after the failing call, since a later library call may change errno.
FsError last_error() { return fs_error_from_os(errno); }

// Inode numbers repeat across file systems, so the device is part of the identity.
FileId id_of(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A time of 2 s and 5 ns becomes 2'000'000'005.
std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Reads an open descriptor to its end.
FsResult<std::string> read_all(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The mode matters only when the flags hold O_CREAT and the file is new; the process's umask is
// then taken off it.
int open_retrying(const char* path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes every byte, continuing short writes.
FsResult<> write_all_to(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A write that takes nothing would leave `done` unchanged and the loop running forever, so it
    // is reported as an I/O error.
    if (n == 0) return std::unexpected(fs_error_from_os(EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

FsError fs_error_from_os(int os_code) {
  return FsError{kind_of(os_code), os_code,
                 std::generic_category().message(os_code) + " (os error " +
                     std::to_string(os_code) + ")"};
}

// For failures found by our own checks: code 0 says that no system call reported an error.
FsError fs_error(FsErrorKind kind, std::string message) {
  return FsError{kind, 0, std::move(message)};
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source gives up its descriptor, so only one of the two objects closes it.
File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this test, a self-move would close the very file it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FsResult<File> File::create_exclusive(const std::filesystem::path& path, unsigned mode) {
  // O_EXCL also refuses a symbolic link planted at the path.
  int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

FsResult<File> File::create_or_truncate(const std::filesystem::path& path, unsigned mode) {
  int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

// O_APPEND places each write at the current end of the file, also when another process has
// extended it since the open.
FsResult<File> File::open_append(const std::filesystem::path& path, unsigned mode) {
  int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

FsResult<> File::write_all(std::span<const std::uint8_t> bytes) {
  // A File that was closed or moved from holds -1 and gets EBADF, as the system would answer.
  if (fd_ < 0) return std::unexpected(fs_error_from_os(EBADF));
  return write_all_to(fd_, bytes);
}

FsResult<> File::write_all(std::string_view bytes) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

FsResult<> File::sync() {
  if (fd_ < 0) return std::unexpected(fs_error_from_os(EBADF));
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

// Closing twice is fine: the second call finds -1 and succeeds. Unlike the destructor, this
// reports an error that shows only at close.
FsResult<> File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the close, so the destructor cannot close the same number again after it may
  // have been given to another file.
  fd_ = -1;
  // The descriptor is gone after close even when it reports EINTR: no retry.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

// Flushes the folder's entries: after a create or rename, syncing the file alone need not make its
// new name durable.
FsResult<> sync_dir(const std::filesystem::path& dir) {
  // An empty path means the current folder, which is what parent_path() yields for a bare name
  // such as "a.txt". The reference keeps the temporary path alive until the function returns.
  const auto& p = dir.empty() ? std::filesystem::path(".") : dir;
  int fd = open_retrying(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; that is no failure of ours.
  if (rc != 0 && err != EINVAL && err != EROFS) return std::unexpected(fs_error_from_os(err));
  return {};
}

// An existing file at `to` is replaced in one step. A rename between file systems is not turned
// into a copy; it fails as cross_device.
FsResult<> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// Unlike a rename, this does not replace a name that is taken: it fails with already_exists.
FsResult<> hard_link(const std::filesystem::path& existing, const std::filesystem::path& link) {
  if (::link(existing.c_str(), link.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

FsResult<> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

FsResult<> create_dir(const std::filesystem::path& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(last_error());
  return {};
}

// Works from the deepest folder upwards: for "a/b/c" with only "a" present, the call for "a/b/c"
// first recurses to make "a/b", then makes "c". Each folder it makes gets `mode`; one that exists
// keeps its own.
FsResult<> create_dir_all(const std::filesystem::path& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(fs_error_from_os(ENOTDIR));
  }
  if (errno != ENOENT) return std::unexpected(last_error());
  auto parent = path.parent_path();
  // "a/b/" has the parent "a/b": strip the empty last element first.
  if (!path.has_filename()) return create_dir_all(parent, mode);
  // The root is its own parent, so the comparison stops an endless recursion; an empty parent
  // means the path is relative to the current folder.
  if (!parent.empty() && parent != path) {
    if (auto r = create_dir_all(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Another process may have made it in between.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(last_error());
  }
  return {};
}

FsResult<std::string> read_file(const std::filesystem::path& path) {
  int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  auto out = read_all(fd);
  ::close(fd);
  return out;
}

// The limit is inclusive: a file of exactly `limit` bytes is accepted. O_NONBLOCK keeps a FIFO
// from hanging the open, and the type is checked on the open descriptor, so it is the type of the
// file that is read.
FsResult<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit) {
  int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    FsError e = last_error();
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(fs_error(FsErrorKind::invalid_input, "not a regular file"));
  }
  const auto too_large = [&] {
    return std::unexpected(fs_error(FsErrorKind::invalid_input, "larger than " + std::to_string(limit) + " bytes"));
  };
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return too_large();
  }
  // Read at most one byte past the bound: a file that grew meanwhile is
  // refused as well, without reading it all.
  std::string out;
  char buf[16384];
  while (out.size() <= limit) {
    // With a limit of 10 and 8 bytes read, this asks for at most 3; if all 3 come, the size of 11
    // ends the loop and the file is refused.
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      FsError e = last_error();
      ::close(fd);
      return std::unexpected(std::move(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > limit) return too_large();
  return out;
}

// The id comes from the same descriptor as the bytes, so both describe one file even if the path
// is replaced during the read.
FsResult<FileRead> read_file_with_id(const std::filesystem::path& path) {
  int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    FsError e = last_error();
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  auto bytes = read_all(fd);
  ::close(fd);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return FileRead{std::move(*bytes), id_of(st)};
}

// Uses lstat, so a symbolic link is described itself and not its target.
FsResult<FileStatus> file_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return FileStatus{id_of(st), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

// Keeps the existing file and its inode instead of replacing it, so other hard links to it see the
// new content too.
FsResult<> write_file_in_place(const std::filesystem::path& path, std::string_view bytes,
                               unsigned mode) {
  // Not O_TRUNC at the open: the file is emptied only once it is known to be
  // a regular file; O_NONBLOCK keeps a FIFO at the path from hanging the open.
  int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                         mode);
  if (fd < 0) {
    // O_NOFOLLOW reports a link at the path as ELOOP.
    if (errno == ELOOP) {
      return std::unexpected(fs_error(FsErrorKind::invalid_input, "the path is a symbolic link"));
    }
    return std::unexpected(last_error());
  }
  auto fail = [fd](FsError error) {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_error());
  if (!S_ISREG(st.st_mode)) return fail(fs_error(FsErrorKind::invalid_input, "not a regular file"));
  // The mode given to open affects only a new file; this sets it on an existing one as well,
  // regardless of the umask, and before any new byte is written.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(last_error());
  if (::ftruncate(fd, 0) != 0) return fail(last_error());
  auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto r = write_all_to(fd, data); !r) return fail(std::move(r.error()));
  // Does not go through `fail`: the descriptor is already released here, and a second close could
  // hit an unrelated file.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

FsResult<> append_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  auto file = File::open_append(path, mode);
  if (!file) return std::unexpected(file.error());
  if (auto r = file->write_all(bytes); !r) return r;
  // Closed explicitly so that a close error reaches the caller; on the failed write above, the
  // destructor closes the file.
  return file->close();
}

FsResult<unsigned> file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  return static_cast<unsigned>(st.st_mode & 07777);
}

namespace {

FsResult<> attach_stderr(const std::filesystem::path& path) {
  int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(fs_error(FsErrorKind::invalid_input, path.string() + " is not a regular file"));
  }
  (void)::fchmod(fd, 0600);
  // Blocking writes from here on: a log line is never dropped half-way.
  (void)::fcntl(fd, F_SETFL, O_APPEND);
  // Replaces descriptor 2 in one step, so code that writes to standard error needs no change.
  if (::dup2(fd, STDERR_FILENO) < 0) {
    FsError e = last_error();
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  ::close(fd);
  return {};
}

}  // namespace

// For a process that has not attached its log yet: a regular file of at least `rotate_at` bytes is
// moved to `rotated`, replacing an older one there. A missing log is no error, since attach_stderr
// creates it.
FsResult<> open_stderr_log(const std::filesystem::path& path, const std::filesystem::path& rotated,
                           std::uint64_t rotate_at) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= rotate_at) {
    if (::rename(path.c_str(), rotated.c_str()) != 0) return std::unexpected(last_error());
  }
  return attach_stderr(path);
}

// For a process already logging: it rotates only if standard error is the very file at `path`. If
// standard error is a terminal, or the path names another file by now, it does nothing and reports
// success.
FsResult<> rotate_stderr_log(const std::filesystem::path& path, const std::filesystem::path& rotated,
                             std::uint64_t rotate_at) {
  struct stat err {}, named {};
  if (::fstat(STDERR_FILENO, &err) != 0 || ::lstat(path.c_str(), &named) != 0) return {};
  if (err.st_dev != named.st_dev || err.st_ino != named.st_ino) return {};
  if (static_cast<std::uint64_t>(err.st_size) < rotate_at) return {};
  // The descriptor follows the file and not its name, so lines written between this rename and the
  // new attach land in the rotated file.
  if (::rename(path.c_str(), rotated.c_str()) != 0) return std::unexpected(last_error());
  return attach_stderr(path);
}

}  // namespace kiv::platform
