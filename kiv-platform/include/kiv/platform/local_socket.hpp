// Local sockets: the named pipes through which the daemon's local processes
// talk, one name per service.
//
// A name such as "kiv-daemon-broker-0123456789abcdef.sock" is placed in the
// user's private runtime folder: `$XDG_RUNTIME_DIR/kiv-core`, else
// `/tmp/kiv-core-<uid>`. The folder is created 0700 and refused unless it is a
// real folder owned by this user with no group or world access, so no other
// user can place or reach a socket in it. Callers may rely on:
//   - `LocalListener::bind` fails while a live listener holds the name; a
//     socket file left behind by a dead listener is replaced. The listener
//     removes its socket file when it goes, so a later `connect` fails at once.
//   - `accept` only ever returns connections from processes of this user or
//     of root (an administrator reaches this user's processes anyway, and an
//     elevated launcher waits for the unelevated daemon it started); a
//     connection from any other user is closed before anything is read.
//   - `connect` fails promptly (not found, connection refused) when no
//     listener holds the name.
//   - a peer that went away reads as the end of the stream (0 bytes), never as
//     an error; writes never raise a signal.
//   - every descriptor is close-on-exec.
//   - `LocalWriteHalf::shutdown` and `LocalListener::interrupt` may be called
//     from any thread while another one is blocked on the same connection or
//     listener: that wait ends at once.
//   - one thread can watch a listener and many connections at once
//     (`wait_local`), take a client without waiting (`try_accept`) and read
//     what has arrived without waiting (`read_now`), so a server need not
//     spend a thread on a client that has not yet said anything.
// All operations block unless they say otherwise; read and write time-outs
// are off unless set.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <utility>
#include <vector>

#include "kiv/platform/stream.hpp"

namespace kiv::platform {

// The private runtime folder, created when missing and checked before use.
// It holds the socket files and other machine-local files through which this
// user's processes find each other (the mesh endpoint directory).
[[nodiscard]] std::expected<std::filesystem::path, IoError> private_runtime_folder();
// Where the socket files live: the private runtime folder.
[[nodiscard]] std::expected<std::filesystem::path, IoError> local_socket_folder();

// The private runtime folder of user `uid` as a process started with that
// user's own environment finds it: `kiv-core` in the runtime folder the
// system made for the user at login, else `/tmp/kiv-core-<uid>`.
std::filesystem::path private_runtime_folder_of(std::uint32_t uid);

// Where the socket file of `name` lives (the name is checked to be one plain
// file name that fits the platform's socket address).
[[nodiscard]] std::expected<std::filesystem::path, IoError> local_socket_path(std::string_view name);

namespace detail {
struct SocketHandle;
}

class LocalReadHalf;
class LocalWriteHalf;
class LocalStream;
class LocalListener;
class LocalWake;
struct LocalReady;

// One connection: a reliable, ordered two-way byte stream to one process.
// Used whole by one thread, or split into a receiving and a sending half that
// share the descriptor; it closes when it (or the last of its halves) goes.
class LocalStream final : public ByteReader, public ByteWriter {
 public:
  [[nodiscard]] static std::expected<LocalStream, IoError> connect(std::string_view name);
  // Connects to `name` in the folder of user `uid` (`private_runtime_folder_of`,
  // checked to be private to that user): how root reaches a service of a
  // user's process.
  [[nodiscard]] static std::expected<LocalStream, IoError> connect_to_user(std::string_view name,
                                                                          std::uint32_t uid);
  // Connects to `name` in `folder`, checked to be private to this user: how
  // a process finds a service whose folder another environment chose (a
  // daemon that recorded where its sockets are).
  [[nodiscard]] static std::expected<LocalStream, IoError> connect_in(std::string_view name,
                                                                     const std::filesystem::path& folder);

  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<char> buffer) override;
  [[nodiscard]] std::expected<std::size_t, IoError> write(std::span<const char> bytes) override;

  // A blocked read or write gives up with timed out after `limit` (nothing: wait forever).
  [[nodiscard]] std::expected<void, IoError> set_read_timeout(std::optional<std::chrono::milliseconds> limit);
  [[nodiscard]] std::expected<void, IoError> set_write_timeout(std::optional<std::chrono::milliseconds> limit);

  // Reads what has arrived, without waiting: would block when nothing has,
  // 0 at the end of the stream.
  [[nodiscard]] std::expected<std::size_t, IoError> read_now(std::span<char> buffer);

  std::pair<LocalReadHalf, LocalWriteHalf> split() &&;

  explicit LocalStream(std::shared_ptr<detail::SocketHandle> handle) : handle_(std::move(handle)) {}

 private:
  friend std::expected<LocalReady, IoError> wait_local(const LocalListener&,
                                                             std::span<const LocalStream* const>, LocalWake&,
                                                             std::optional<std::chrono::steady_clock::time_point>);
  std::shared_ptr<detail::SocketHandle> handle_;
};

// The receiving half of a split connection: read by exactly one thread.
class LocalReadHalf final : public ByteReader {
 public:
  // Waits for bytes no later than the deadline, if one is set; past it the
  // read fails with timed out (having read nothing).
  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<char> buffer) override;
  explicit LocalReadHalf(std::shared_ptr<detail::SocketHandle> handle) : handle_(std::move(handle)) {}

  // A deadline for every later read (nothing: wait as long as it takes).
  // One deadline can bound a whole message made of several reads.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

 private:
  std::shared_ptr<detail::SocketHandle> handle_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// The sending half of a split connection. Whoever shares it between threads
// makes each whole message exclusive (a frame is more than one write).
class LocalWriteHalf final : public ByteWriter {
 public:
  // Waits for room in the connection no later than the deadline, if one is
  // set; past it the write fails with timed out (having written nothing).
  [[nodiscard]] std::expected<std::size_t, IoError> write(std::span<const char> bytes) override;
  explicit LocalWriteHalf(std::shared_ptr<detail::SocketHandle> handle) : handle_(std::move(handle)) {}

  // A deadline for every later write (nothing: wait as long as it takes).
  // One deadline can bound a whole message made of several writes.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

  // Ends the connection both ways: the peer reads the end of the stream, a
  // read blocked on the other half returns the end of the stream, and every
  // later write fails. Safe from any thread, also while a write is blocked.
  void shutdown();

 private:
  std::shared_ptr<detail::SocketHandle> handle_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Holds a name and yields one connection per client of this user.
class LocalListener {
 public:
  [[nodiscard]] static std::expected<LocalListener, IoError> bind(std::string_view name);

  // Waits, without time-out, for the next client of this user. An
  // interrupted listener fails with interrupted.
  [[nodiscard]] std::expected<LocalStream, IoError> accept();

  // The next client of this user when one waits, nothing when none does
  // (without waiting); the errors of `accept`.
  [[nodiscard]] std::expected<std::optional<LocalStream>, IoError> try_accept();

  // Makes a blocked `accept`, and every later one, fail; a `wait_local`
  // on the listener returns at once, now and later. Safe from any thread
  // while the listener lives; the name stays held until it goes, but new
  // clients are refused.
  void interrupt();

  const std::string& name() const { return name_; }

  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  ~LocalListener();

 private:
  LocalListener() = default;
  void close();

  friend std::expected<LocalReady, IoError> wait_local(const LocalListener&,
                                                             std::span<const LocalStream* const>, LocalWake&,
                                                             std::optional<std::chrono::steady_clock::time_point>);
  [[nodiscard]] std::expected<std::optional<LocalStream>, IoError> accept_one(bool wait);

  int fd_ = -1;
  std::string name_;
  std::filesystem::path path_;
  // Identity of the socket file we bound, so we only ever remove our own.
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
};

// Wakes a `wait_local` from another thread: a wake given while nobody
// waits makes the next wait return at once.
class LocalWake {
 public:
  [[nodiscard]] static std::expected<LocalWake, IoError> create();
  // Any thread, any number of times.
  void wake();

  LocalWake(LocalWake&& other) noexcept;
  LocalWake& operator=(LocalWake&& other) noexcept;
  LocalWake(const LocalWake&) = delete;
  LocalWake& operator=(const LocalWake&) = delete;
  ~LocalWake();

 private:
  friend std::expected<LocalReady, IoError> wait_local(const LocalListener&,
                                                             std::span<const LocalStream* const>, LocalWake&,
                                                             std::optional<std::chrono::steady_clock::time_point>);
  LocalWake() = default;
  int fd_ = -1;
};

// What a `wait_local` found.
struct LocalReady {
  // A client waits to be accepted, or the listener was interrupted.
  bool listener = false;
  // `LocalWake::wake` was called (the wake is used up).
  bool woken = false;
  // The positions, among the streams watched, of those with bytes to read
  // or whose peer has gone.
  std::vector<std::size_t> streams;
};

// Waits until the listener or one of `streams` is ready, the wake was given,
// or `until` has passed (nothing: no time limit). An empty result means the
// time ran out.
[[nodiscard]] std::expected<LocalReady, IoError> wait_local(
    const LocalListener& listener, std::span<const LocalStream* const> streams, LocalWake& wake,
    std::optional<std::chrono::steady_clock::time_point> until);

}  // namespace kiv::platform
