// A session's input path: one bounded queue of chunks per session and one
// writer thread that alone writes them to the session's pseudo-terminal.
//
// Producers (the connection threads that serve "input", the inject worker)
// only ever try to put a chunk into the queue; they never wait for the
// program. A chunk the full queue refuses is dropped and the endpoint's perch
// record shows `input_backpressure` until the next chunk is accepted: the
// flag changes by atomic swap, so each transition is stamped once, by the one
// producer whose swap saw the old value, however many race. The writer takes
// the chunks in the order the queue accepted them and writes each whole under
// the terminal's writer lock, so chunks never interleave; a write error is
// skipped and the next chunk is written.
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
  // The same over any terminal input, with the depth and the stamp given.
  [[nodiscard]] static std::expected<std::shared_ptr<InputWriter>, std::string> start(
      std::shared_ptr<term::SurfaceWriter> terminal, std::string endpoint, std::uint64_t depth, Stamp stamp);

  // Offers one chunk without waiting: `accepted`, `full` (dropped, flag set)
  // or `closed` (the writer has ended; dropped, nothing stamped).
  channel::Offer offer(std::string chunk);
  // True when the chunk was accepted.
  bool enqueue(std::string chunk) { return offer(std::move(chunk)) == channel::Offer::accepted; }

  bool backpressured() const { return backpressured_.load(std::memory_order_acquire); }
  const std::string& endpoint() const { return endpoint_; }

  InputWriter(const InputWriter&) = delete;
  InputWriter& operator=(const InputWriter&) = delete;

 private:
  InputWriter(channel::Sender<std::string> sender, std::string endpoint, Stamp stamp)
      : sender_(std::move(sender)), endpoint_(std::move(endpoint)), stamp_(std::move(stamp)) {}
  void stamp(bool backpressured);

  channel::Sender<std::string> sender_;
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

// "input": queues the bytes for the session's program. With an `op_id` the
// bytes are queued at most once per (session, op id) and, with `ack`, an
// "applied" event tells the requester whether this request queued them. A
// chunk the full queue drops fails the request with "input queue full" and
// its op id stays unapplied, so a retry can land.
HandlerResult handle_input(BrokerState& state, ipc::InputCommand& request, const ipc::ConnHandle& conn);

}  // namespace kiv::broker
