// An in-memory duplex pipe: two connected ends, each with a reading and a
// writing half, and a buffer of `PIPE_BUFFER` bytes in each direction. What
// one end writes, the other end reads, in order. It stands in for a stream
// of a connection where both ends live in this process, and behaves like
// one:
//   - a read gives the next 1 to `max` bytes, nothing once the writer has
//     finished and everything was read, or `StreamReset` once the writer has
//     reset its side (bytes written before the reset are read first);
//   - a write waits while the buffer is full, so a reader that stops
//     reading stalls the writer; it completes when every byte is in the
//     buffer. A write cancelled while it waits has put part of its bytes in;
//   - a writer dropped before it finished resets its side (the reader sees
//     an error, never a clean end); a reader dropped makes later writes fail
//     with `StreamStopped`;
//   - writing after finishing fails with `StreamFinished`.
// Each half belongs to one task at a time; the two halves of a direction may
// be used from any two threads. Reads and writes are cancelled through the
// awaiting coroutine's cancellation slot (`Cancelled`).
//
// This header includes Asio.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "kiv/net/endpoint.hpp"

namespace kiv::net {

inline constexpr std::size_t PIPE_BUFFER = 65536;

namespace detail {
struct PipeDirection;
}

class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(std::shared_ptr<detail::PipeDirection> dir) : dir_(std::move(dir)) {}
  PipeReader(PipeReader&&) noexcept = default;
  PipeReader& operator=(PipeReader&& other) noexcept;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader();

  asio::awaitable<Result<std::optional<Bytes>>> read(std::size_t max = kMaxReadChunk);

 private:
  void release();
  std::shared_ptr<detail::PipeDirection> dir_;
};

class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(std::shared_ptr<detail::PipeDirection> dir) : dir_(std::move(dir)) {}
  PipeWriter(PipeWriter&&) noexcept = default;
  PipeWriter& operator=(PipeWriter&& other) noexcept;
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;
  ~PipeWriter();

  // Puts all of `data` into the pipe, then ends this side when `finish` is set.
  asio::awaitable<Result<void>> write(Bytes data, bool finish);
  // Abandons this side with `code`, unless it has already ended. Any thread.
  void reset(std::uint64_t code);

 private:
  void release();
  std::shared_ptr<detail::PipeDirection> dir_;
};

struct PipeEnd {
  PipeReader reader;
  PipeWriter writer;
};

// Two connected ends whose waits run on `executor`.
std::pair<PipeEnd, PipeEnd> make_duplex_pipe(const asio::any_io_executor& executor,
                                             std::size_t buffer = PIPE_BUFFER);

}  // namespace kiv::net
