// Plain TCP on this machine: a listener on a loopback port chosen by the
// system, connections with time-outs, and the question who owns the other
// end of a connection.
//
// Callers may rely on:
//   - every descriptor is close-on-exec, and writes never raise a signal;
//   - `TcpListener::accept` waits at most the time it is given and then
//     reports timed out; it never blocks longer, even when a pending
//     connection goes away between the wait and the accept;
//   - `TcpStream::connect` gives up with timed out after its time-out;
//   - a read that finds the stream ended gives 0 bytes; a peer that reset the
//     connection gives connection reset (unlike local sockets, a sender needs
//     to tell a clean close from a refusal);
//   - `peer_is_current_user` answers true only when the other end is a socket
//     of this machine owned by this user and still open on that side; a
//     socket its owner already closed, or one that cannot be found, is not
//     this user's. The answer costs one question to the kernel about that one
//     socket, however many sockets are open;
//   - `TcpStream::reset` closes so that the other end sees a reset, never a
//     clean end, whatever was read or sent before.
// All operations block within their limits; read and write time-outs are off
// unless set. Addresses are the `SocketAddress` values of the UDP sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/platform/stream.hpp"
#include "kiv/platform/udp.hpp"  // SocketAddress

namespace kiv::platform {

namespace detail {
struct SocketHandle;
}

// One TCP connection, used by one thread at a time.
class TcpStream final : public ByteReader, public ByteWriter {
 public:
  // Connects within `limit` (at least 1 ms).
  [[nodiscard]] static std::expected<TcpStream, IoError> connect(const SocketAddress& address,
                                                                 std::chrono::milliseconds limit);

  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<char> buffer) override;
  [[nodiscard]] std::expected<std::size_t, IoError> write(std::span<const char> bytes) override;

  // A blocked read or write gives up with timed out after `limit` (nothing: wait forever).
  [[nodiscard]] std::expected<void, IoError> set_read_timeout(std::optional<std::chrono::milliseconds> limit);
  [[nodiscard]] std::expected<void, IoError> set_write_timeout(std::optional<std::chrono::milliseconds> limit);

  [[nodiscard]] std::expected<SocketAddress, IoError> local_address() const;
  [[nodiscard]] std::expected<SocketAddress, IoError> peer_address() const;

  // Whether the other end belongs to this user (see the top of this file).
  // The stand-in for asking the system's TCP table for the owning process:
  // the kernel's socket diagnostics give the owner's uid of one socket.
  bool peer_is_current_user() const;

  // Closes the connection abortively: the other end reads a reset, and
  // bytes still unsent or unread are dropped. Later calls fail.
  void reset();

  explicit TcpStream(std::shared_ptr<detail::SocketHandle> handle) : handle_(std::move(handle)) {}

 private:
  std::shared_ptr<detail::SocketHandle> handle_;
};

// A listening socket.
class TcpListener {
 public:
  // Binds `address` (port 0: one the system chooses) and listens.
  [[nodiscard]] static std::expected<TcpListener, IoError> bind(const SocketAddress& address);

  [[nodiscard]] std::expected<SocketAddress, IoError> local_address() const;

  // Waits up to `wait` for a pending connection and takes it; timed out when
  // none arrives in time.
  [[nodiscard]] std::expected<TcpStream, IoError> accept(std::chrono::milliseconds wait);

  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener();

 private:
  TcpListener() = default;
  int fd_ = -1;
};

// The owner of an open socket, as the kernel keeps it.
struct TcpSocketOwner {
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;  // the socket's inode number, as fstat gives it
  friend bool operator==(const TcpSocketOwner&, const TcpSocketOwner&) = default;
};

// The owner of the open TCP socket whose own address is `local` and whose
// peer is `remote`, asked of the kernel for that one socket (sock_diag over
// netlink). None when the kernel has no such open socket: never had one,
// or one whose owner closed it (waiting out its time, it lists no owner).
// An IPv4 pair also finds a dual-stack socket's IPv4 connection.
[[nodiscard]] std::expected<std::optional<TcpSocketOwner>, IoError> tcp_socket_owner(const SocketAddress& local,
                                                                                    const SocketAddress& remote);

// This process's effective uid.
std::uint32_t current_uid();

}  // namespace kiv::platform
