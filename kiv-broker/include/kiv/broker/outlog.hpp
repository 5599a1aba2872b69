// A session's output log: the numbered ring of its program's output, and the
// controller and viewer sinks that carry each chunk to the attached clients.
//
// The PTY reader hands every chunk to `broker_on_pty_output`. The log gives
// it the session's next sequence number, serialises its "output" frame once
// (kiv/ipc/output_frame.hpp), keeps the frame in a ring of the last
// `ring_cap` chunks and offers the same immutable bytes to the controller
// sink and to every viewer sink. This path, the drain, never waits for a
// client: each offer is a non-blocking send into the sink's bounded queue,
// and each sink has a writer thread of its own that writes its backlog and
// then its queue to the client's connection.
//   - A sink whose queue is full is not dropped for it: a moment of
//     scheduling delay fills a viewer's 256 frames in milliseconds. It stops
//     taking copies and is "behind": once its writer has written what is
//     queued, it reads the chunks it missed from the ring, in order, and
//     takes copies again when it has caught up. Nothing is lost and nothing
//     comes twice.
//   - A sink is evicted only when it can no longer be served in order: the
//     ring has dropped a chunk it still needs, or its writer has ended. A
//     viewer's writer then ends the stream with "viewer_evicted"; a
//     controller is dropped silently.
//
// The log is used under its own lock (`SessionLog`), which the session
// table's lock may be held around, never the reverse. Under it only
// non-blocking things happen: queue offers, the start of a writer thread,
// and the hand-over of `driven_by` and `viewer_count` to the perch mirror.
// A connection's writer lock is never taken under it; diagnostic lines are
// written after it is released. The ring has a lock of its own, taken
// inside the log's (by the drain) or alone (by a writer that is behind), so
// a writer catching up never waits for a subscribe or a perch hand-over,
// and the drain waits for a writer only while it copies a batch of
// references.
//
// Two counters outlive every sink: the controller epoch (raised at each
// controller attach; a writer of an older epoch puts none of its backlog on
// the wire after the attach that superseded it) and the delivered cursor
// (how far the controller connections have been served, given to clients
// as `resume_seq`). Both only ever grow.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kiv/base/channel.hpp"
#include "kiv/ipc/conn.hpp"
#include "kiv/broker/perch_mirror.hpp"
#include "kiv/ipc/attach_msg.hpp"

namespace kiv::broker {

// One whole frame (length prefix and body), shared by the ring and every
// sink that carries it; never changed once made.
using Frame = std::shared_ptr<const std::string>;

inline constexpr std::size_t RING_CAP = 4096;
inline constexpr std::size_t CONTROLLER_QUEUE_DEPTH = 4096;
inline constexpr std::size_t VIEWER_QUEUE_DEPTH = 256;
inline constexpr std::size_t MAX_VIEWERS = 32;
// The most frames a writer that is behind copies from the ring at once.
inline constexpr std::size_t CATCH_UP_BATCH = 256;

// The bounds of every session's log; the broker's are the constants above.
struct OutputLimits {
  std::size_t ring_cap = RING_CAP;
  std::size_t controller_queue = CONTROLLER_QUEUE_DEPTH;
  std::size_t viewer_queue = VIEWER_QUEUE_DEPTH;
  std::size_t max_viewers = MAX_VIEWERS;
};

// An item of a controller's queue: an "output" frame with its seq, or an
// event without one ("displaced").
struct ControllerFrame {
  Frame frame;
  std::optional<std::uint64_t> seq;

  static ControllerFrame output(Frame frame, std::uint64_t seq) { return {std::move(frame), seq}; }
  static ControllerFrame event(Frame frame) { return {std::move(frame), std::nullopt}; }
};

struct RingEntry {
  std::uint64_t seq = 0;
  Frame frame;
};

// The numbered chunks a log keeps, shared by the log and its sinks' writers.
// Only the drain changes `entries` and `next_seq`, under the log's lock and
// this one; whoever holds the log's lock may read them without this one.
struct OutputRing {
  explicit OutputRing(std::size_t cap) : cap(cap) {}
  // Guards `entries`, `next_seq` and the `SinkLag` of every sink of the log;
  // held for no I/O and no wait.
  std::mutex lock;
  const std::size_t cap;
  std::deque<RingEntry> entries;  // consecutive seqs, oldest first
  std::uint64_t next_seq = 0;     // the seq the next chunk receives

  // The oldest seq still held (`next_seq` when none is).
  std::uint64_t oldest() const { return entries.empty() ? next_seq : entries.front().seq; }
};

// Where a sink stands against the ring; guarded by the ring's lock. While
// `behind` the drain sends the sink nothing: its writer reads the chunks
// from `resume` on from the ring once its queue is drained.
struct SinkLag {
  bool behind = false;
  std::uint64_t resume = 0;  // the first chunk it still needs
  // A viewer's "size" frames of resizes while it was behind, each with the
  // seq of the first chunk that comes after it.
  std::deque<std::pair<std::uint64_t, Frame>> sizes;
  // The session's log has ended with the sink still attached: its writer
  // reads on to the end of the ring, which holds all the output there is.
  bool log_ended = false;
};

struct ControllerSink {
  channel::Sender<ControllerFrame> sender;  // the only sender: dropping the sink closes the queue
  std::optional<std::string> by;        // the label it attached with
  ipc::ConnHandle conn;  // compared by identity
  std::shared_ptr<SinkLag> lag = std::make_shared<SinkLag>();
};

struct ViewerSink {
  channel::Sender<Frame> sender;
  ipc::ConnHandle conn;
  // Set (release) only by an eviction, before the sink is dropped; its
  // writer reads it (acquire) once the queue reports closed.
  std::shared_ptr<std::atomic<bool>> evicted;
  std::shared_ptr<SinkLag> lag = std::make_shared<SinkLag>();
};

// What an append leaves to be logged once the lock is released: the line
// every chunk gets, as numbers (the logger's thread makes its text), and
// any other diagnostic lines.
struct TraceLines {
  std::uint64_t session = 0, seq = 0, len = 0;
  bool appended = false;
  std::vector<std::string> lines;
  void add(std::string line) { lines.push_back(std::move(line)); }
};

class OutputLog {
 public:
  // `mirror` may be null (no perch record is written).
  OutputLog(std::uint64_t session_id, std::string endpoint, std::uint16_t rows, std::uint16_t cols,
            OutputLimits limits = {}, std::shared_ptr<PerchMirror> mirror = nullptr);
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;
  // Lets the writers of sinks that are behind finish from the ring.
  ~OutputLog();

  // ---- the drain ----------------------------------------------------------------

  // Numbers, keeps and offers one chunk. Answers the controller epoch at
  // which the controller must be evicted, if it must. Never blocks or fails.
  std::optional<std::uint64_t> append(std::span<const char> bytes, TraceLines& trace);

  // Detaches the controller only while `epoch` is still the current one, so
  // a controller attached since the append that asked for it stays.
  void evict_controller_at(std::uint64_t epoch);

  // ---- subscriptions ------------------------------------------------------------

  // Settles a "subscribe" and attaches the requester accordingly.
  ipc::SubscribeOutcome subscribe(const ipc::ConnHandle& conn, std::uint64_t from_seq, ipc::AttachIntent intent,
                                  const std::optional<std::string>& by);
  // Replaces the controller: a new epoch, the backlog from `from_seq`, a
  // queue and its writer thread; then `driven_by` follows.
  void attach_controller(const ipc::ConnHandle& conn, std::optional<std::string> by, std::uint64_t from_seq);
  // Adds a viewer: the current size, the backlog from `from_seq`, then its
  // queue, on a writer thread of its own. The caller publishes the count.
  void attach_viewer(const ipc::ConnHandle& conn, std::uint64_t from_seq);
  // Drops the controller sink, if any, and clears `driven_by`.
  void detach_controller();
  // Removes every sink of `conn` (without "viewer_evicted").
  void detach_conn(const ipc::ConnWriter& conn);

  // The size every later viewer gets first; a "size" frame goes to each
  // viewer now, and a viewer that cannot take it is evicted.
  void apply_resize(std::uint16_t rows, std::uint16_t cols);

  // ---- what others read ---------------------------------------------------------

  // The controller's connection, then each viewer's, in viewer order.
  std::vector<ipc::ConnHandle> exit_sinks() const;
  bool is_controller(const ipc::ConnWriter& conn) const;
  std::optional<std::string> controller_by() const;
  // `delivered`, read with acquire ordering.
  std::uint64_t delivered_cursor() const;

  std::uint64_t session_id() const { return session_id_; }
  const std::string& endpoint() const { return endpoint_; }
  std::uint64_t next_seq() const { return ring_->next_seq; }
  const std::deque<RingEntry>& ring() const { return ring_->entries; }
  // For the writers of sinks installed by hand.
  const std::shared_ptr<OutputRing>& shared_ring() const { return ring_; }
  std::uint64_t controller_epoch() const { return controller_epoch_->load(std::memory_order_acquire); }
  bool has_controller() const { return controller_.has_value(); }
  std::size_t viewer_count() const { return viewers_.size(); }
  std::pair<std::uint16_t, std::uint16_t> size() const { return {rows_, cols_}; }
  const OutputLimits& limits() const { return limits_; }

  // ---- sinks without writer threads (whoever installs one drains it) -------

  // Replaces the controller with `sink` under a new epoch, which it answers;
  // `driven_by` follows.
  std::uint64_t install_controller(ControllerSink sink);
  // Adds `sink` as a viewer and answers its id.
  std::uint64_t add_viewer(ViewerSink sink);

  void publish_driven_by();
  void publish_viewer_count();

 private:
  // Drops the current controller sink and raises the epoch; the new value.
  std::uint64_t next_controller_epoch();
  std::vector<RingEntry> backlog_from(std::uint64_t from_seq) const;
  // With the ring's lock held: offers `frame` (a chunk `seq`, or a "size"
  // frame when `seq` is absent) to every viewer that is not behind, marks
  // those whose queue is full as behind, and takes out those that can no
  // longer be served in order, flagged as evicted, into `evicted`.
  void offer_to_viewers(const Frame& frame, std::optional<std::uint64_t> seq, std::vector<ViewerSink>& evicted);

  const std::uint64_t session_id_;
  const std::string endpoint_;
  const OutputLimits limits_;
  const std::shared_ptr<PerchMirror> mirror_;

  std::shared_ptr<OutputRing> ring_;
  std::optional<ControllerSink> controller_;
  std::shared_ptr<std::atomic<std::uint64_t>> controller_epoch_;
  std::vector<std::pair<std::uint64_t, ViewerSink>> viewers_;  // by ascending viewer id
  std::uint64_t next_viewer_id_ = 0;
  std::uint16_t rows_;
  std::uint16_t cols_;
  std::shared_ptr<std::atomic<std::uint64_t>> delivered_;
};

// A value behind its own lock: `lock()` answers an access that holds it.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Access {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Access(std::mutex& lock, T& value) : guard_(lock), value_(&value) {}
    std::unique_lock<std::mutex> guard_;
    T* value_;
  };

  Access lock() { return Access(lock_, value_); }

 private:
  std::mutex lock_;
  T value_;
};

// A session's log with its lock, shared by the session record, the PTY
// reader's hook and the exit waiter.
using SessionLog = Guarded<OutputLog>;

// The output hook: the PTY reader's thread calls it with each chunk, in order.
void broker_on_pty_output(SessionLog& log, std::span<const char> bytes);

// ---- the delivered cursor ----------------------------------------------------------

// The cursor after a frame of `seq` was (ok) or was not written: the larger
// of `cursor` and seq + 1 when ok, else `cursor`.
constexpr std::uint64_t next_delivered(std::uint64_t cursor, std::uint64_t seq, bool ok) {
  if (!ok || seq == UINT64_MAX) return cursor;
  return cursor > seq + 1 ? cursor : seq + 1;
}
// After a backlog frame: `next_delivered` with ok, atomically; never down.
void advance_delivered(std::atomic<std::uint64_t>& delivered, std::uint64_t seq);
// After a live frame: from seq to seq + 1 only, so a chunk the controller
// missed holds the cursor at that chunk.
void advance_contiguous(std::atomic<std::uint64_t>& delivered, std::uint64_t seq);

// ---- sink writers -----------------------------------------------------------------

// What a writer that is behind found in the ring.
enum class RingRead {
  caught_up,  // nothing more is missing: the sink takes copies again
  more,       // a full batch was taken and more is missing
  gone,       // the sink has left the log (its queue's senders are gone)
              // before the log ended
  lost,       // the ring no longer holds the next chunk the sink needs
};

// For a writer whose queue reported a refusal (and again while this answers
// `more`): under the ring's lock, appends to `out` up to `most` of the
// frames the sink missed, in order, a viewer's "size" frames in their place
// (without a seq). Whoever drains a sink's queue calls it.
RingRead read_behind(OutputRing& ring, SinkLag& lag, const channel::Receiver<Frame>& queue, std::size_t most,
                     std::vector<ControllerFrame>& out);
RingRead read_behind(OutputRing& ring, SinkLag& lag, const channel::Receiver<ControllerFrame>& queue,
                     std::size_t most, std::vector<ControllerFrame>& out);

// What a sink's writer reads besides its queue.
struct WriterRing {
  std::shared_ptr<OutputRing> ring;
  std::shared_ptr<SinkLag> lag;
};

// A controller's writer: its backlog, each frame only while `epoch` is still
// the current controller epoch, then its queue, and what it missed from the
// ring whenever it fell behind, until the queue is closed and empty. It ends
// at the first failed write, or when the ring has dropped a chunk it needs,
// and writes nothing of its own.
void controller_writer(const ipc::ConnHandle& conn, std::vector<RingEntry> backlog,
                       channel::Receiver<ControllerFrame> queue, std::shared_ptr<std::atomic<std::uint64_t>> delivered,
                       std::uint64_t epoch, std::shared_ptr<const std::atomic<std::uint64_t>> controller_epoch,
                       WriterRing behind);
// A viewer's writer: its backlog, then its queue and what it missed from the
// ring whenever it fell behind; once its sink has left the log, one
// "viewer_evicted" when `evicted` is set, else nothing. It ends at the first
// failed write.
void viewer_writer_loop(const ipc::ConnHandle& conn, std::uint64_t session_id, std::vector<Frame> backlog,
                        channel::Receiver<Frame> queue, std::shared_ptr<const std::atomic<bool>> evicted,
                        WriterRing behind);

// Sink writer threads still running, process-wide (for tests and diagnostics).
std::size_t running_sink_writers();

}  // namespace kiv::broker
