// AF_UNIX stream sockets in a private folder stand in for named pipes.
#include "kiv/platform/local_socket.hpp"

#include <algorithm>
#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "kiv/platform/env.hpp"
#include "kiv/platform/identity.hpp"
#include "socket_util.hpp"

namespace kiv::platform {

namespace {

using detail::os_error;
using detail::set_socket_timeout;
using detail::SocketHandle;

// Gives the permission bits as three octal digits for error texts. The mask drops the file type
// and the sticky and set-id bits, so a folder with mode 01777 prints as "777", and a mode of 0 as
// "000".
std::string octal_mode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03o", static_cast<unsigned>(mode & 0777));
  return buf;
}

// Works out a path and touches nothing on disk. An empty XDG_RUNTIME_DIR counts as unset, because
// it would otherwise give the relative path "kiv-core". The fallback carries the uid since /tmp is
// shared: uid 1000 gets /tmp/kiv-core-1000.
std::filesystem::path folder_path() {
  if (auto runtime = get_env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    return std::filesystem::path(*runtime) / "kiv-core";
  }
  return std::filesystem::path("/tmp") / ("kiv-core-" + std::to_string(::geteuid()));
}

// The folder must be a real folder (not a link) owned by its user (we, unless
// another is named) with no access for anyone else: otherwise another user
// could put a socket of their own in our place or reach ours.
std::expected<void, IoError> check_private(const std::filesystem::path& dir, uid_t owner = ::geteuid()) {
  struct stat st {};
  // lstat looks at a link itself instead of following it, so a link fails the S_ISDIR test below
  // even when it points to a private folder.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno, "local socket folder " + dir.string()));
  // 077 covers every group and other bit: mode 0750 leaves 050 and is refused, 0700 leaves 0 and
  // passes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != owner || (st.st_mode & 077) != 0) {
    return std::unexpected(IoError::make(
        IoErrorKind::permission_denied,
        "local socket folder " + dir.string() + " is not private (owner " + std::to_string(st.st_uid) +
            ", mode " + octal_mode(st.st_mode) + ", must be a folder owned by uid " +
            std::to_string(owner) + " with mode 700)"));
  }
  return {};
}

// The client's side of the folder check: it never creates the folder, so when no listener has made
// one yet the caller gets the lstat error. Listeners go through private_runtime_folder, which
// creates it.
std::expected<std::filesystem::path, IoError> existing_folder() {
  auto dir = folder_path();
  if (auto ok = check_private(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

// A name must be exactly one path component. "../x" or "a/b" would leave the checked folder, an
// empty name or "." would mean the folder itself, and a NUL byte would cut the path short once it
// is used as a C string.
std::expected<std::filesystem::path, IoError> path_of(std::string_view name,
                                                    const std::filesystem::path& folder = folder_path()) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::make(IoErrorKind::invalid_input,
                                         "invalid local socket name \"" + std::string(name) + "\""));
  }
  return folder / std::string(name);
}

std::expected<sockaddr_un, IoError> address_of(const std::filesystem::path& path) {
  const auto& text = path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is >= because the terminating NUL must fit as well; the memcpy below copies
  // size() + 1 bytes. With the 108 bytes that Linux gives sun_path, 107 characters are the longest
  // path accepted.
  if (text.size() >= sizeof addr.sun_path) {
    return std::unexpected(IoError::make(IoErrorKind::invalid_input, "local socket path too long: " + text));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

std::expected<sockaddr_un, IoError> address_of(std::string_view name,
                                               const std::filesystem::path& folder = folder_path()) {
  auto path = path_of(name, folder);
  if (!path) return std::unexpected(path.error());
  return address_of(*path);
}

// The close-on-exec flag is set in the same call that makes the socket, so a child started by
// another thread at that moment can't inherit it.
std::expected<std::shared_ptr<SocketHandle>, IoError> new_socket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error(errno, "socket"));
  return std::make_shared<SocketHandle>(fd);
}

// Connects `handle` to `addr`; an interrupted connect is resumed.
int connect_to(int fd, const sockaddr_un& addr) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    if (errno == EINTR) continue;
    // After an interrupted call the connection may already have been made, and the repeated
    // connect then reports EISCONN. That is success here, as each caller passes a fresh socket.
    if (errno == EISCONN) return 0;
    return errno;
  }
}

// Returns as soon as some bytes are there, so a result shorter than the buffer is normal and
// callers must loop for more. 0 means the end of the stream.
std::expected<std::size_t, IoError> socket_read(int fd, std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A peer that went away is the end of the stream, not a failure.
    if (errno == ECONNRESET || errno == EPIPE) return 0;
    // On a blocking socket recv gives EAGAIN only when a receive timeout ran out, which is the
    // limit that set_read_timeout puts on it.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(IoError::make(IoErrorKind::timed_out, "read timed out"));
    }
    return std::unexpected(os_error(errno, "read"));
  }
}

std::expected<std::size_t, IoError> socket_write(int fd, std::span<const char> bytes) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a peer that has gone into an EPIPE error; without it SIGPIPE
    // would by default end the process. Unlike in socket_read, EPIPE is reported as a failure,
    // because the bytes were not delivered. The count may be smaller than asked, and the caller
    // sends the rest.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(IoError::make(IoErrorKind::timed_out, "write timed out"));
    }
    return std::unexpected(os_error(errno, "write"));
  }
}

// Milliseconds to wait in poll until `deadline` (at most a minute at a
// time, the caller loops), 0 once it has passed.
int poll_wait_ms(std::chrono::steady_clock::time_point deadline) {
  // Rounding up keeps a remainder of 0.4 ms as 1 ms. Rounded down it would become 0, which callers
  // take as a deadline already passed.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // The cap is applied before the narrowing to int, so a far deadline can't overflow. With 90 s
  // left the first wait is 60000 ms, and the next round gets the remaining 30 s.
  return static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
}

// A read that waits no later than `deadline`: non-blocking receives, with
// waits for bytes in between.
std::expected<std::size_t, IoError> socket_read_by(int fd, std::span<char> buffer,
                                                   std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The receive comes before the look at the clock, so bytes that have already arrived are
    // returned even when the deadline is past. MSG_DONTWAIT also keeps a timeout set on the socket
    // from playing a part.
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno, "read"));
    const int wait_ms = poll_wait_ms(deadline);
    if (wait_ms == 0) return std::unexpected(IoError::make(IoErrorKind::timed_out, "read timed out"));
    pollfd pfd{fd, POLLIN, 0};
    // Whether poll saw bytes, ran out or was interrupted makes no difference here: the next round
    // tries to receive again and then checks the deadline.
    if (::poll(&pfd, 1, wait_ms) < 0 && errno != EINTR) return std::unexpected(os_error(errno, "poll"));
  }
}

// Holds an exclusive lock on the socket folder while a name is probed and
// bound, so two binders never both take a stale name.
class FolderLock {
 public:
  // Each object opens the folder anew, and flock belongs to that open description, so two threads
  // of one process exclude each other just as two processes do. The constructor blocks while
  // another holder has the lock.
  explicit FolderLock(const std::filesystem::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  // A copy would close the same descriptor twice, and the first close would drop the lock while
  // the other object still relied on it.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::filesystem::path, IoError> local_socket_folder() { return private_runtime_folder(); }

std::expected<std::filesystem::path, IoError> private_runtime_folder() {
  auto dir = folder_path();
  // EEXIST is no failure, since the folder usually remains from an earlier run. Whoever made it,
  // check_private below decides whether it can be used, so that check must also follow a
  // successful mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(os_error(errno, "create local socket folder " + dir.string()));
  }
  if (auto ok = check_private(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

// The counterpart of folder_path for a given user, whose XDG_RUNTIME_DIR can't be read from our
// own environment. It neither creates nor checks the folder; connect_to_user does the check before
// it connects.
std::filesystem::path private_runtime_folder_of(std::uint32_t uid) {
  if (auto runtime = user_runtime_dir(uid)) return *runtime / "kiv-core";
  return std::filesystem::path("/tmp") / ("kiv-core-" + std::to_string(uid));
}

// Goes through address_of so that a path too long for a socket address fails here already. Neither
// the folder nor the socket has to exist.
std::expected<std::filesystem::path, IoError> local_socket_path(std::string_view name) {
  auto addr = address_of(name);
  if (!addr) return std::unexpected(addr.error());
  return std::filesystem::path(addr->sun_path);
}

// ---- LocalStream -----------------------------------------------------------------------------

std::expected<LocalStream, IoError> LocalStream::connect(std::string_view name) {
  auto path = path_of(name);
  if (!path) return std::unexpected(path.error());
  // The address itself is dropped and built again in connect_socket_path. Building it here makes
  // an overlong path an invalid_input error before the state of the folder is looked at.
  if (auto addr = address_of(*path); !addr) return std::unexpected(addr.error());
  // The folder must pass before the connect: in a folder that others can write to, the socket
  // under this name could belong to someone else.
  if (auto dir = existing_folder(); !dir) return std::unexpected(dir.error());
  return detail::connect_socket_path(*path, name);
}

std::expected<LocalStream, IoError> LocalStream::connect_to_user(std::string_view name, std::uint32_t uid) {
  const auto folder = private_runtime_folder_of(uid);
  auto path = path_of(name, folder);
  if (!path) return std::unexpected(path.error());
  if (auto addr = address_of(*path); !addr) return std::unexpected(addr.error());
  // Here the folder must belong to the target user, not to us. A folder of our own, or of a third
  // user, at that path is refused.
  if (auto ok = check_private(folder, static_cast<uid_t>(uid)); !ok) return std::unexpected(ok.error());
  return detail::connect_socket_path(*path, name);
}

std::expected<LocalStream, IoError> LocalStream::connect_in(std::string_view name,
                                                           const std::filesystem::path& folder) {
  auto path = path_of(name, folder);
  if (!path) return std::unexpected(path.error());
  if (auto addr = address_of(*path); !addr) return std::unexpected(addr.error());
  if (auto ok = check_private(folder); !ok) return std::unexpected(ok.error());
  return detail::connect_socket_path(*path, name);
}

// Connects to whatever path it is given and checks no folder, which is left to the callers. `what`
// is used only in the error text.
std::expected<LocalStream, IoError> detail::connect_socket_path(const std::filesystem::path& path,
                                                                std::string_view what) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  auto handle = new_socket();
  if (!handle) return std::unexpected(handle.error());
  if (int err = connect_to((*handle)->fd, *addr); err != 0) {
    return std::unexpected(os_error(err, "connect " + std::string(what)));
  }
  return LocalStream(std::move(*handle));
}

std::expected<std::size_t, IoError> LocalStream::read(std::span<char> buffer) {
  return socket_read(handle_->fd, buffer);
}

std::expected<std::size_t, IoError> LocalStream::write(std::span<const char> bytes) {
  return socket_write(handle_->fd, bytes);
}

std::expected<void, IoError> LocalStream::set_read_timeout(std::optional<std::chrono::milliseconds> limit) {
  return set_socket_timeout(handle_->fd, SO_RCVTIMEO, limit);
}

std::expected<void, IoError> LocalStream::set_write_timeout(std::optional<std::chrono::milliseconds> limit) {
  return set_socket_timeout(handle_->fd, SO_SNDTIMEO, limit);
}

// Keeps "nothing yet" apart from "finished": would_block means the peer may still send, while 0
// means the stream has ended. It suits streams that wait_local reported as ready.
std::expected<std::size_t, IoError> LocalStream::read_now(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::recv(handle_->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET || errno == EPIPE) return 0;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::unexpected(IoError::make(IoErrorKind::would_block, "nothing to read yet"));
    }
    return std::unexpected(os_error(errno, "read"));
  }
}

// Both halves share one handle, so the socket lives until the second of them is gone. The stream
// gives up its handle and must not be used for reading or writing afterwards.
std::pair<LocalReadHalf, LocalWriteHalf> LocalStream::split() && {
  auto handle = std::move(handle_);
  return {LocalReadHalf(handle), LocalWriteHalf(handle)};
}

std::expected<std::size_t, IoError> LocalReadHalf::read(std::span<char> buffer) {
  // Without a deadline the timeouts set on the socket apply; with one, only the deadline counts.
  // It is a fixed point in time, so a series of reads shares it instead of each starting a new
  // wait.
  if (!deadline_) return socket_read(handle_->fd, buffer);
  return socket_read_by(handle_->fd, buffer, *deadline_);
}

std::expected<std::size_t, IoError> LocalWriteHalf::write(std::span<const char> bytes) {
  if (!deadline_) return socket_write(handle_->fd, bytes);
  // Non-blocking sends, waiting for room in between, so the deadline holds
  // however little the peer reads.
  for (;;) {
    // As in socket_read_by, the attempt comes before the clock: bytes that fit at once are sent
    // even after the deadline. A partial send returns straight away with its count.
    ssize_t n = ::send(handle_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_error(errno, "write"));
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(IoError::make(IoErrorKind::timed_out, "write timed out"));
    pollfd pfd{handle_->fd, POLLOUT, 0};
    const int wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    if (::poll(&pfd, 1, wait_ms) < 0 && errno != EINTR) return std::unexpected(os_error(errno, "poll"));
  }
}

// Shuts both directions, not just writing, so a read half of the same stream that is blocked in
// another thread wakes up with the end of the stream. The descriptor stays open while a half still
// holds the handle.
void LocalWriteHalf::shutdown() { ::shutdown(handle_->fd, SHUT_RDWR); }

// ---- LocalListener ---------------------------------------------------------------------------

std::expected<LocalListener, IoError> LocalListener::bind(std::string_view name) {
  // The address comes first, so an invalid or overlong name fails before the folder is created.
  auto addr = address_of(name);
  if (!addr) return std::unexpected(addr.error());
  auto dir = local_socket_folder();
  if (!dir) return std::unexpected(dir.error());

  // Held until the function returns, and so past listen. Between bind and listen a socket refuses
  // connections just like a stale one; without the lock a second binder probing at that moment
  // would take it for dead and unlink it.
  FolderLock lock(*dir);
  if (!lock.held()) return std::unexpected(os_error(errno, "lock local socket folder " + dir->string()));

  auto handle = new_socket();
  if (!handle) return std::unexpected(handle.error());
  int fd = (*handle)->fd;
  const char* path = addr->sun_path;
  // Gives 0 or the errno value. It is run a second time on the same socket once a stale file is
  // out of the way, which works because a failed bind leaves the socket unbound.
  auto bind_once = [&] { return ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0 ? 0 : errno; };

  int err = bind_once();
  if (err == EADDRINUSE) {
    // A socket file is already there: a live listener keeps the name, the
    // file of a listener that died is replaced.
    struct stat st {};
    // Something other than a socket is never removed. lstat makes a link count as such too, even
    // one that leads to a socket.
    if (::lstat(path, &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return std::unexpected(IoError::make(IoErrorKind::addr_in_use,
                                           "local socket " + std::string(name) + ": path exists and is not a socket"));
    }
    // The probe needs its own socket, since `fd` must stay unconnected to be bound and listened
    // on. A live listener sees the probe as a client that connects and leaves without sending
    // anything.
    auto probe = new_socket();
    if (!probe) return std::unexpected(probe.error());
    int probe_err = connect_to((*probe)->fd, *addr);
    if (probe_err == 0) {
      return std::unexpected(IoError::make(IoErrorKind::addr_in_use,
                                           "local socket " + std::string(name) + " is held by a live listener"));
    }
    // ECONNREFUSED means that nobody listens behind the file, ENOENT that the file has vanished
    // since the bind. Any other error proves nothing about the listener, so the file is left
    // alone.
    if (probe_err != ECONNREFUSED && probe_err != ENOENT) {
      return std::unexpected(os_error(probe_err, "probe local socket " + std::string(name)));
    }
    if (::unlink(path) != 0 && errno != ENOENT) {
      return std::unexpected(os_error(errno, "remove stale local socket " + std::string(name)));
    }
    // bind never replaces an existing file, hence the unlink before it. There is one retry only;
    // if the name is taken again by then, the error goes to the caller.
    err = bind_once();
  }
  if (err != 0) return std::unexpected(os_error(err, "bind " + std::string(name)));
  if (::listen(fd, SOMAXCONN) != 0) {
    // errno is saved because the unlink that follows may overwrite it.
    int listen_err = errno;
    ::unlink(path);
    return std::unexpected(os_error(listen_err, "listen " + std::string(name)));
  }
  // Device and inode identify the file just created. close() compares them later, so that it
  // doesn't remove a socket that someone else has since bound at the same path.
  struct stat st {};
  if (::lstat(path, &st) != 0) {
    int stat_err = errno;
    ::unlink(path);
    return std::unexpected(os_error(stat_err, "stat " + std::string(name)));
  }

  LocalListener out;
  out.fd_ = fd;
  (*handle)->fd = -1;  // the listener owns the descriptor now
  out.name_ = std::string(name);
  out.path_ = path;
  out.dev_ = static_cast<std::uint64_t>(st.st_dev);
  out.ino_ = static_cast<std::uint64_t>(st.st_ino);
  return out;
}

// The double dereference holds because accept_one returns an empty optional only when it is told
// not to wait.
std::expected<LocalStream, IoError> LocalListener::accept() {
  auto accepted = accept_one(true);
  if (!accepted) return std::unexpected(std::move(accepted.error()));
  return std::move(**accepted);
}

std::expected<std::optional<LocalStream>, IoError> LocalListener::try_accept() { return accept_one(false); }

std::expected<std::optional<LocalStream>, IoError> LocalListener::accept_one(bool wait) {
  for (;;) {
    if (!wait) {
      // Only this thread accepts on the listener, so a client seen waiting
      // is still there for the accept that follows.
      pollfd pfd{fd_, POLLIN, 0};
      // A timeout of 0 makes this a mere look at the queue. Without it the accept below would
      // block, as the listening socket is a blocking one.
      int ready = ::poll(&pfd, 1, 0);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error(errno, "poll " + name_));
      }
      if (ready == 0) return std::nullopt;
    }
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED means that a client gave up before it was accepted. That concerns this client
      // alone, so the loop goes on to the next.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // A listening socket refuses accepts this way only once it was shut
      // down, which is what `interrupt` does.
      if (errno == EINVAL) {
        return std::unexpected(IoError::make(IoErrorKind::interrupted, "accept " + name_ + ": the listener was interrupted"));
      }
      return std::unexpected(os_error(errno, "accept " + name_));
    }
    // The handle takes the descriptor before the peer is checked, so the `continue` for a refused
    // peer also closes its connection.
    auto handle = std::make_shared<SocketHandle>(fd);
    // Only processes of this user (and root, who can reach them anyway) may
    // drive the daemon: a connection from anyone else is closed before a
    // byte of it is read.
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, recorded when the peer connected, so the client can't
    // simply claim another uid. After a refusal the loop starts over: try_accept then returns
    // empty if nobody else waits, while accept keeps waiting.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
        (cred.uid != ::geteuid() && cred.uid != 0)) {
      continue;
    }
    return std::optional<LocalStream>(LocalStream(std::move(handle)));
  }
}

// The descriptor stays open, so a thread still inside accept can't end up on a reused number.
// Closing it is left to close().
void LocalListener::interrupt() {
  // On a listening socket this wakes every accept with an error, now and later.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Can be called repeatedly: the second call finds -1 and returns. The destructor and move
// assignment rely on this.
void LocalListener::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  // Remove the socket file only while it is still the one we bound.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == dev_ &&
      static_cast<std::uint64_t>(st.st_ino) == ino_) {
    ::unlink(path_.c_str());
  }
}

// The source is left with -1, so its destructor neither closes the descriptor nor removes the
// socket file that now belongs to this object.
LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      dev_(other.dev_),
      ino_(other.ino_) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    // The listener held so far is closed first, which also removes its socket file while path_,
    // dev_ and ino_ still describe it.
    close();
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

LocalListener::~LocalListener() { close(); }

// ---- LocalWake and wait_local ----------------------------------------------------------------

std::expected<LocalWake, IoError> LocalWake::create() {
  // Non-blocking, so that the read in wait_local returns at once even if the counter turns out to
  // be zero.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno, "eventfd"));
  LocalWake out;
  out.fd_ = fd;
  return out;
}

// Adds one to the counter, which stays readable until wait_local reads it. A wake sent before the
// wait begins is therefore not lost, and several before one wait count as a single wake.
void LocalWake::wake() {
  const std::uint64_t one = 1;
  // A full counter (never reached) or a failure leaves a wake pending anyway.
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

LocalWake::LocalWake(LocalWake&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LocalWake& LocalWake::operator=(LocalWake&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LocalWake::~LocalWake() {
  if (fd_ >= 0) ::close(fd_);
}

// Waits for a wake, a client or stream input, whichever comes first, and only reports which are
// ready: accepting and reading are left to the caller. If `until` passes first, the result has no
// flag set and no streams.
std::expected<LocalReady, IoError> wait_local(const LocalListener& listener, std::span<const LocalStream* const> streams,
                                              LocalWake& wake, std::optional<std::chrono::steady_clock::time_point> until) {
  std::vector<pollfd> fds;
  fds.reserve(streams.size() + 2);
  // The order is fixed: wake at 0, listener at 1, the streams from 2 on; the evaluation below
  // depends on it. poll skips negative descriptors, so a listener already closed is simply never
  // ready.
  fds.push_back(pollfd{wake.fd_, POLLIN, 0});
  fds.push_back(pollfd{listener.fd_, POLLIN, 0});
  for (const auto* stream : streams) fds.push_back(pollfd{stream->handle_->fd, POLLIN, 0});
  LocalReady ready;
  for (;;) {
    // Worked out afresh in each round, so an interrupted wait doesn't extend the total. Without
    // `until`, -1 waits with no limit.
    const int wait_ms = until ? poll_wait_ms(*until) : -1;
    const int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, "poll " + listener.name()));
    }
    // A wait longer than a minute is cut in slices; go on until `until`.
    if (n == 0 && until && std::chrono::steady_clock::now() < *until) continue;
    break;
  }
  if (fds[0].revents != 0) {
    std::uint64_t count = 0;
    // Reading sets the counter back to zero; otherwise the next wait would return at once for the
    // same wake.
    while (::read(wake.fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    ready.woken = true;
  }
  ready.listener = fds[1].revents != 0;
  // Any event counts, including hang-up and error, so a stream whose peer has gone is reported too
  // and its next read shows the end. Indices refer to the caller's span: fds[2] is streams[0],
  // fds[4] is streams[2].
  for (std::size_t i = 2; i < fds.size(); ++i) {
    if (fds[i].revents != 0) ready.streams.push_back(i - 2);
  }
  return ready;
}

}  // namespace kiv::platform
