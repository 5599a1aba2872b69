/*
 * Gives error kinds their text, supplies the fallback behaviour for writers that cannot write
 * without waiting, and finishes transfers that a single read or write may leave short. The two
 * transfer loops rely only on the reader's or writer's own call, so they work the same over every
 * stream type.
 */
#include "kiv/platform/stream.hpp"

namespace kiv::platform {

std::string_view to_string(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::not_found: return "entity not found";
    case IoErrorKind::permission_denied: return "permission denied";
    case IoErrorKind::connection_refused: return "connection refused";
    case IoErrorKind::connection_reset: return "connection reset";
    case IoErrorKind::connection_aborted: return "connection aborted";
    case IoErrorKind::not_connected: return "not connected";
    case IoErrorKind::addr_in_use: return "address in use";
    case IoErrorKind::addr_not_available: return "address not available";
    case IoErrorKind::broken_pipe: return "broken pipe";
    case IoErrorKind::already_exists: return "entity already exists";
    case IoErrorKind::would_block: return "operation would block";
    case IoErrorKind::invalid_input: return "invalid input parameter";
    case IoErrorKind::invalid_data: return "invalid data";
    case IoErrorKind::timed_out: return "timed out";
    case IoErrorKind::write_zero: return "write zero";
    case IoErrorKind::interrupted: return "operation interrupted";
    case IoErrorKind::unexpected_eof: return "unexpected end of file";
    case IoErrorKind::other: return "other error";
  }
  // Reached only by a value outside the enumerators; without a default label the compiler can warn
  // when a new kind lacks its text.
  return "other error";
}

// Fails rather than falling back to write, which might block.
std::expected<std::size_t, IoError> ByteWriter::write_now(std::span<const char>) {
  return std::unexpected(IoError::make(IoErrorKind::would_block, "this stream cannot be written without waiting"));
}

// Returns at once and ignores the deadline. Together with the default write_now, a caller that
// simply retries on would_block would spin.
std::expected<bool, IoError> ByteWriter::wait_writable(std::chrono::steady_clock::time_point) { return true; }

// An empty buffer succeeds without touching the reader. On failure the bytes already read stay in
// the buffer, but their count is not reported.
std::expected<void, IoError> read_exact(ByteReader& reader, std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = reader.read(buffer.subspan(done));
    if (!n) {
      if (n.error().kind == IoErrorKind::interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    // Zero means the stream ended; with room still left in the buffer that is an error, even if
    // nothing was read before.
    if (*n == 0) {
      return std::unexpected(IoError::make(IoErrorKind::unexpected_eof, "failed to fill whole buffer"));
    }
    done += *n;
  }
  return {};
}

// When this fails, an unknown part of the bytes may already have been written, so repeating the
// call could send them twice.
std::expected<void, IoError> write_all(ByteWriter& writer, std::span<const char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = writer.write(bytes.subspan(done));
    if (!n) {
      if (n.error().kind == IoErrorKind::interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    // A writer that keeps accepting nothing would otherwise hold this loop for ever.
    if (*n == 0) {
      return std::unexpected(IoError::make(IoErrorKind::write_zero, "failed to write whole buffer"));
    }
    done += *n;
  }
  return {};
}

}  // namespace kiv::platform
