/*
 * Implements an in-memory duplex pipe from two one-way directions, each shared by one reader and
 * one writer. State changes are made under the direction's mutex, and its signals are raised after
 * the mutex is released. A side that finds no bytes or no room waits for its signal and then
 * checks the state again. The capacity holds a fast writer back until the reader catches up.
 */
#include "kiv/net/pipe.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <deque>
#include <mutex>

#include "kiv/net/notify.hpp"

namespace kiv::net {

asio::awaitable<bool> Notify::wait() {
  // Closing is checked before and after the receive, because it can happen while the coroutine is
  // suspended. as_tuple delivers a channel error as a value, so that it becomes false instead of
  // an exception.
  if (closed()) co_return false;
  auto [ec, token] = co_await channel_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec && token && !closed();
}

namespace detail {

// One direction of a pipe: the bytes in flight and how each side ended.
struct PipeDirection {
  PipeDirection(const asio::any_io_executor& executor, std::size_t cap)
      : cap(cap), readable(executor), writable(executor) {}

  const std::size_t cap;
  std::mutex lock;  // guards everything up to the signals
  std::deque<Bytes> chunks;
  std::size_t front_offset = 0;  // bytes of the first chunk already read
  // Unread bytes in all chunks, not counting the front_offset bytes already taken. The writer
  // computes its room from it.
  std::size_t held = 0;
  bool finished = false;
  // Never set together with finished: whichever comes first decides how the direction ends.
  std::optional<NetError> reset;
  bool reader_gone = false;

  Notify readable;  // bytes, an end or a reset arrived
  Notify writable;  // room was made, or the reader went away
};

}  // namespace detail

namespace {

NetError cancelled() { return NetError{NetError::Kind::Cancelled, 0, {}}; }

}  // namespace

// ---- reader ---------------------------------------------------------------------------

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::move(other.dir_);
  }
  return *this;
}

PipeReader::~PipeReader() { release(); }

void PipeReader::release() {
  if (!dir_) return;
  {
    std::lock_guard guard(dir_->lock);
    dir_->reader_gone = true;
    dir_->chunks.clear();
    dir_->held = 0;
  }
  // Wakes a writer waiting for room, which then sees reader_gone and fails with StreamStopped.
  // This must precede dir_.reset(), which may destroy the direction.
  dir_->writable.notify();
  dir_.reset();
}

asio::awaitable<Result<std::optional<Bytes>>> PipeReader::read(std::size_t max) {
  auto& d = *dir_;
  for (;;) {
    {
      std::unique_lock guard(d.lock);
      // Buffered bytes go out before a reset or an end is reported. With chunks of 5 and 4 bytes,
      // read(7) takes 5 and 2, leaving front_offset and held both at 2. An empty optional means
      // the writer finished.
      if (d.held > 0) {
        Bytes out;
        out.reserve(std::min(max, d.held));
        while (out.size() < max && !d.chunks.empty()) {
          auto& front = d.chunks.front();
          const std::size_t n = std::min(max - out.size(), front.size() - d.front_offset);
          const auto from = front.begin() + static_cast<std::ptrdiff_t>(d.front_offset);
          out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
          d.front_offset += n;
          if (d.front_offset == front.size()) {
            d.chunks.pop_front();
            d.front_offset = 0;
          }
        }
        d.held -= out.size();
        guard.unlock();
        d.writable.notify();
        co_return std::optional<Bytes>(std::move(out));
      }
      if (d.reset) co_return std::unexpected(*d.reset);
      if (d.finished) co_return std::optional<Bytes>();
    }
    // Waits with the lock released, since the writer needs it to add bytes.
    if (!co_await d.readable.wait()) co_return std::unexpected(cancelled());
  }
}

// ---- writer ---------------------------------------------------------------------------

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  if (this != &other) {
    release();
    dir_ = std::move(other.dir_);
  }
  return *this;
}

PipeWriter::~PipeWriter() { release(); }

void PipeWriter::release() {
  if (!dir_) return;
  // Has no effect after a finished write, so only a writer dropped before finishing shows up as a
  // reset.
  reset(0);
  dir_.reset();
}

void PipeWriter::reset(std::uint64_t code) {
  if (!dir_) return;
  {
    std::lock_guard guard(dir_->lock);
    if (dir_->finished || dir_->reset) return;
    dir_->reset = NetError{NetError::Kind::StreamReset, code, {}};
  }
  dir_->readable.notify();
}

// Queues the data piece by piece as room appears: with a capacity of 4 and a reader that drains it
// each time, 10 bytes go in as 4, 4 and 2. Empty data with finish marks the end without waiting
// for room. On an error, leading bytes may already have been queued.
asio::awaitable<Result<void>> PipeWriter::write(Bytes data, bool finish) {
  auto& d = *dir_;
  std::size_t offset = 0;
  for (;;) {
    bool put = false;
    {
      std::lock_guard guard(d.lock);
      if (d.finished || d.reset) co_return std::unexpected(NetError{NetError::Kind::StreamFinished, 0, {}});
      if (d.reader_gone) co_return std::unexpected(NetError{NetError::Kind::StreamStopped, 0, {}});
      const std::size_t room = d.cap - std::min(d.cap, d.held);
      const std::size_t n = std::min(room, data.size() - offset);
      if (n > 0) {
        const auto from = data.begin() + static_cast<std::ptrdiff_t>(offset);
        d.chunks.emplace_back(from, from + static_cast<std::ptrdiff_t>(n));
        d.held += n;
        offset += n;
        put = true;
      }
      // Set under the same lock as the last bytes, so the reader cannot see them without also
      // seeing the end.
      if (offset == data.size() && finish) d.finished = true;
    }
    if (put || (offset == data.size() && finish)) d.readable.notify();
    if (offset == data.size()) co_return Result<void>{};
    if (!co_await d.writable.wait()) co_return std::unexpected(cancelled());
  }
}

std::pair<PipeEnd, PipeEnd> make_duplex_pipe(const asio::any_io_executor& executor, std::size_t buffer) {
  // The capacity applies to each direction separately. Each end reads from the direction the other
  // end writes to.
  auto a_to_b = std::make_shared<detail::PipeDirection>(executor, buffer);
  auto b_to_a = std::make_shared<detail::PipeDirection>(executor, buffer);
  PipeEnd a{PipeReader(b_to_a), PipeWriter(a_to_b)};
  PipeEnd b{PipeReader(a_to_b), PipeWriter(b_to_a)};
  return {std::move(a), std::move(b)};
}

}  // namespace kiv::net
