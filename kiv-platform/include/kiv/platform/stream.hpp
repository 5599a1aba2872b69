// Blocking byte streams and the I/O errors they report.
//
// `ByteReader` and `ByteWriter` are what every framed protocol of the system
// reads from and writes to: a whole local-socket connection, one half of a
// split connection, or a buffer in memory. `IoError` carries a kind that
// callers act on (unexpected end for a peer that went away, invalid data for a
// protocol violation, timed out for a deadline) and a message for people; a
// higher layer may attach the error value it came from as `cause`.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kiv::platform {

enum class IoErrorKind {
  not_found,
  permission_denied,
  connection_refused,
  connection_reset,
  connection_aborted,
  not_connected,
  addr_in_use,
  addr_not_available,
  broken_pipe,
  already_exists,
  would_block,
  invalid_input,
  invalid_data,
  timed_out,
  write_zero,
  interrupted,
  unexpected_eof,
  other,
};

// A short lower-case description of the kind ("unexpected end of file").
std::string_view to_string(IoErrorKind kind);

// Callers decide on the kind, never on the operating-system number, which is
// only carried for the message.
struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string message;
  // The error value of a higher layer this error wraps (empty when none).
  std::any cause{};
  int os_code = 0;  // 0 when the error has no OS number

  static IoError make(IoErrorKind kind, std::string message) { return {kind, std::move(message), {}, 0}; }

  // The wrapped cause when it is a `T`, else nullptr.
  template <class T>
  const T* cause_as() const {
    return std::any_cast<T>(&cause);
  }
  const std::string& to_string() const { return message; }

  // Kind and message decide equality; the cause is not compared.
  friend bool operator==(const IoError& a, const IoError& b) {
    return a.kind == b.kind && a.message == b.message;
  }
};

// A blocking source of bytes.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into `buffer` (which is not empty) and returns how
  // many, or 0 at the end of the stream. Interrupted reads are retried inside.
  [[nodiscard]] virtual std::expected<std::size_t, IoError> read(std::span<char> buffer) = 0;
};

// A blocking sink of bytes.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes some of `bytes` (which is not empty) and returns how many; 0 means
  // the stream accepts no more. Interrupted writes are retried inside.
  [[nodiscard]] virtual std::expected<std::size_t, IoError> write(std::span<const char> bytes) = 0;
  // Hands on whatever the stream still buffers.
  [[nodiscard]] virtual std::expected<void, IoError> flush() { return {}; }

  // Writes what the stream takes at once, never waiting, and returns how
  // many bytes (0 when it has no room now). A pipe takes a write of at most
  // `ATOMIC_PIPE_WRITE` bytes whole or not at all. A stream that cannot
  // write without waiting fails with would block.
  [[nodiscard]] virtual std::expected<std::size_t, IoError> write_now(std::span<const char> bytes);
  // Waits until the stream has room for at least one byte, or until
  // `deadline`: false when the deadline came first. A stream that cannot
  // wait for room answers true.
  [[nodiscard]] virtual std::expected<bool, IoError> wait_writable(std::chrono::steady_clock::time_point deadline);
};

// The largest write a pipe takes whole or not at all (POSIX PIPE_BUF on Linux).
inline constexpr std::size_t ATOMIC_PIPE_WRITE = 4096;

// Fills `buffer` completely; a stream that ends first gives unexpected end.
[[nodiscard]] std::expected<void, IoError> read_exact(ByteReader& reader, std::span<char> buffer);

// Writes all of `bytes`; a stream that accepts nothing gives write zero.
[[nodiscard]] std::expected<void, IoError> write_all(ByteWriter& writer, std::span<const char> bytes);

}  // namespace kiv::platform
