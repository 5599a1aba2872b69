// What the socket transports of this package share: the owned descriptor
// behind a stream, the translation of errno into an `IoError`, and the
// read/write time-out option.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kiv/platform/local_socket.hpp"
#include "kiv/platform/stream.hpp"

namespace kiv::platform {

namespace detail {
// One socket descriptor, closed when the last stream (or half) holding it goes.
struct SocketHandle {
  int fd = -1;
  explicit SocketHandle(int f) : fd(f) {}
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  ~SocketHandle();
};

IoErrorKind kind_of_errno(int err);

// "<context>: <system text> (os error N)", with the kind of `err`.
IoError os_error(int err, std::string_view context);

// Sets SO_RCVTIMEO or SO_SNDTIMEO (`option`): none switches the time-out
// off, and a limit below 1 ms counts as 1 ms (0 would mean "wait for ever").
[[nodiscard]] std::expected<void, IoError> set_socket_timeout(int fd, int option,
                                                              std::optional<std::chrono::milliseconds> limit);

// Connects to the local socket file at `path` as it is, without checking the
// folder it lies in (the callers check it first). A failure's text names
// `what`.
[[nodiscard]] std::expected<LocalStream, IoError> connect_socket_path(const std::filesystem::path& path,
                                                                      std::string_view what);

}  // namespace detail
}  // namespace kiv::platform
