// A session's input path: one bounded queue of chunks per session and one
// writer thread that alone writes them to the session's pseudo-terminal.
//
// Producers (the connection threads that serve "input", the inject worker)
// only ever try to put a chunk into the queue; they never wait for the
// program. The queue is bounded twice: at most its depth in chunks, and at
// most `INPUT_QUEUE_BYTES` bytes waiting, except that an empty queue always
// takes one chunk (so any paste a frame can carry still goes). A chunk the
// queue refuses is dropped and the endpoint's perch record shows
// `input_backpressure` until the next chunk is accepted: the flag changes by
// atomic swap, so each transition is stamped once, by the one producer whose
// swap saw the old value, however many race. The writer takes the chunks in
// the order the queue accepted them and writes each whole under the
// terminal's writer lock, so chunks never interleave; a write error is
// skipped and the next chunk is written.
//
// The writer also writes the answers the terminal's output reader could not
// write at once (kiv/term/pty.hpp): before its next chunk, or as soon as it
// is told of them when it has nothing to write, so the reader never waits
// on the input side.
//
// The writer thread holds the terminal's input side, not the terminal: when
// the session's last holder lets the terminal go, the console closes and a
// write that was blocked on a program that never reads returns. The thread
// is not joined; it ends once every `InputWriter` reference is gone and what
// was queued has been written (or has failed).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/channel.hpp"
#include "kiv/broker/dispatch.hpp"

namespace kiv::term {
class PtySurface;
class SurfaceWriter;
}  // namespace kiv::term

namespace kiv::broker {

inline constexpr std::uint64_t DEFAULT_INPUT_QUEUE_DEPTH = 4096;
// The bytes that may wait in one session's queue (an empty queue takes one
// chunk of any size).
inline constexpr std::uint64_t INPUT_QUEUE_BYTES = 16 * 1024 * 1024;
inline constexpr std::string_view INPUT_QUEUE_DEPTH_ENV = "KIV_INPUT_QUEUE_DEPTH";
inline constexpr std::string_view INPUT_QUEUE_FULL = "input queue full";
inline constexpr std::string_view INPUT_QUEUE_CLOSED = "input queue closed";

// The depth a value of KIV_INPUT_QUEUE_DEPTH gives: an unsigned decimal with
// an optional leading "+", no white space, greater than 0; anything else
// (and no value) gives 4096.
std::uint64_t parse_input_queue_depth(std::optional<std::string_view> value);
// The depth from the environment, read anew at each call.
std::uint64_t input_queue_depth();

class InputWriter {
 public:
  // Records a backpressure transition for the endpoint (true: chunks are
  // being dropped; false: accepted again). Runs on the producer's thread.
  using Stamp = std::function<void(const std::string& endpoint, bool backpressured)>;

  // Reads the depth and starts the writer thread over `pty`'s input. Fails
  // only when no thread can be started.
  [[nodiscard]] static std::expected<std::shared_ptr<InputWriter>, std::string> start(const term::PtySurface& pty,
                                                                                      std::string endpoint);
  // The same over any terminal input, with the depth, the stamp and the
  // byte bound given.
  [[nodiscard]] static std::expected<std::shared_ptr<InputWriter>, std::string> start(
      std::shared_ptr<term::SurfaceWriter> terminal, std::string endpoint, std::uint64_t depth, Stamp stamp,
      std::uint64_t max_bytes = INPUT_QUEUE_BYTES);

  // Offers one chunk without waiting: `accepted`, `full` (the queue holds its
  // depth, or the chunk would take a queue that is not empty past its bytes;
  // dropped, flag set) or `closed` (the writer has ended; dropped, nothing
  // stamped).
  channel::Offer offer(std::string chunk);
  // True when the chunk was accepted.
  bool enqueue(std::string chunk) { return offer(std::move(chunk)) == channel::Offer::accepted; }

  bool backpressured() const { return backpressured_.load(std::memory_order_acquire); }
  const std::string& endpoint() const { return endpoint_; }
  // Bytes waiting in the queue (not the chunk being written).
  std::uint64_t queued_bytes() const;

  struct Queue;
  ~InputWriter();
  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

 private:
  InputWriter(std::shared_ptr<Queue> queue, std::string endpoint, Stamp stamp)
      : queue_(std::move(queue)), endpoint_(std::move(endpoint)), stamp_(std::move(stamp)) {}
  void stamp(bool backpressured);

  const std::shared_ptr<Queue> queue_;
  const std::string endpoint_;
  const Stamp stamp_;
  std::atomic<bool> backpressured_{false};
};

// The perch stamp: sets or clears `input_backpressure` in the endpoint's perch
// record, ignoring failures. An empty endpoint, or one that names no perch
// folder of its own, is left alone.
void stamp_perch_backpressure(const std::string& endpoint, bool backpressured);

// Input writer threads still running, process-wide (for tests and diagnostics).
std::size_t running_input_writers();

// "input": tells the translation program, if any, that the operator typed
// (`TranslationChild::ping`, which never waits) and queues the bytes for the
// session's program. With an `op_id` the
// bytes are queued at most once per (session, op id) and, with `ack`, an
// "applied" event tells the requester whether this request queued them. A
// chunk the full queue drops fails the request with "input queue full" and
// its op id stays unapplied, so a retry can land.
HandlerResult handle_input(BrokerState& state, ipc::InputCommand& request, const ipc::ConnHandle& conn);

}  // namespace kiv::broker
