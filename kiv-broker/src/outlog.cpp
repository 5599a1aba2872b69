#include "kiv/broker/outlog.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/ipc/trace.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/output_frame.hpp"
#include "detached.hpp"

namespace kiv::broker {

using channel::Offer;
namespace {

using std::memory_order_acq_rel;
using std::memory_order_acquire;
using std::memory_order_relaxed;
using std::memory_order_release;

std::atomic<std::size_t> running_writers{0};

template <class Body>
void start_writer(Body body) {
  // The sink stays without a writer when no thread starts: its queue's
  // receiving end is gone, so the next offer evicts it.
  if (!start_detached(running_writers, std::move(body))) log::line(ipc::BROKER_TAG, "no thread for a session sink");
}

// A catalogue event as a shared frame; building one cannot fail.
Frame frame_of(const ipc::Envelope& envelope, std::string_view record_name) {
  auto frame = ipc::encode_frame(envelope);
  if (!frame) ipc::serialize_fault(record_name);
  return std::make_shared<const std::string>(std::move(*frame));
}

std::uint64_t appends_so_far() { return ipc::drain_appends.load(memory_order_relaxed); }

// A resize for a viewer that is behind: its "size" frame goes before chunk
// `next`. A later size before the same chunk replaces it (nothing was
// drawn at the earlier one), so a viewer holds at most one per chunk it
// still needs, however often the terminal is resized.
void behind_resize(SinkLag& lag, std::uint64_t next, const Frame& frame) {
  if (!lag.sizes.empty() && lag.sizes.back().first == next) {
    lag.sizes.back().second = frame;
  } else {
    lag.sizes.emplace_back(next, frame);
  }
}

// The line every chunk gets, made on the logger's thread.
std::string append_line(const std::array<std::uint64_t, 3>& args) {
  return fmt::format("WEDGE_TRACE: OutputLog::append: session={} seq={} len={} (PTY output reaching the ring)",
                     args[0], args[1], args[2]);
}

}  // namespace

OutputLog::OutputLog(std::uint64_t session_id, std::string endpoint, std::uint16_t rows, std::uint16_t cols,
                     OutputLimits limits, std::shared_ptr<PerchMirror> mirror)
    : session_id_(session_id),
      endpoint_(std::move(endpoint)),
      limits_(limits),
      mirror_(std::move(mirror)),
      ring_(std::make_shared<OutputRing>(limits.ring_cap)),
      controller_epoch_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      rows_(rows),
      cols_(cols),
      delivered_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

OutputLog::~OutputLog() {
  // The program's output is complete: a sink that is behind is owed the
  // rest of it, as one that kept up has it in its queue.
  std::lock_guard ring(ring_->lock);
  if (controller_) controller_->lag->log_ended = true;
  for (auto& viewer : viewers_) viewer.second.lag->log_ended = true;
}

// ---- the drain ----------------------------------------------------------------------

std::optional<std::uint64_t> OutputLog::append(std::span<const char> bytes, TraceLines& trace) {
  const bool tracing = ipc::wedge_trace_enabled();
  const std::uint64_t seq = ring_->next_seq;
  trace.session = session_id_;
  trace.seq = seq;
  trace.len = bytes.size();
  trace.appended = true;

  // One frame for the ring and every sink.
  auto frame = std::make_shared<const std::string>(
      ipc::encode_output_frame(session_id_, seq, std::string_view(bytes.data(), bytes.size())));
  std::vector<ViewerSink> evicted;  // dropped once the ring's lock is released
  std::unique_lock ring(ring_->lock);
  ring_->entries.push_back(RingEntry{seq, frame});
  while (ring_->entries.size() > ring_->cap) ring_->entries.pop_front();
  ring_->next_seq = seq + 1;

  if (!viewers_.empty()) {
    offer_to_viewers(frame, seq, evicted);
    if (!evicted.empty()) {
      if (tracing) {
        const auto total = ipc::total_evicted.fetch_add(evicted.size(), memory_order_relaxed) + evicted.size();
        trace.add(fmt::format("WEDGE_TRACE c1-EVICT: dropped {} viewer(s) at seq {}; total_evicted={} (drain_appends={})",
                              evicted.size(), seq, total, appends_so_far()));
      }
      publish_viewer_count();
    }
  }

  const auto epoch = controller_epoch_->load(memory_order_acquire);
  if (!controller_) return std::nullopt;
  auto& lag = *controller_->lag;
  if (!lag.behind) {
    switch (controller_->sender.try_send(ControllerFrame::output(std::move(frame), seq))) {
      case Offer::accepted:
        if (tracing) {
          const auto ok = ipc::controller_accepted.fetch_add(1, memory_order_relaxed) + 1;
          if (ok % 2000 == 0) {
            trace.add(fmt::format("WEDGE_TRACE v5 ctrl: ok={} drop={} (drain_appends={})", ok,
                                  ipc::controller_dropped.load(memory_order_relaxed), appends_so_far()));
          }
        }
        return std::nullopt;
      case Offer::closed:
        return epoch;  // its writer has ended
      case Offer::full:
        // Its writer reads this chunk and the next ones from the ring.
        lag.behind = true;
        lag.resume = seq;
        break;
    }
  } else if (lag.resume < ring_->oldest() || controller_->sender.closed()) {
    return epoch;  // it can no longer be served in order, or its writer has ended
  }
  if (tracing) {
    const auto dropped = ipc::controller_dropped.fetch_add(1, memory_order_relaxed) + 1;
    if (dropped == 1 || dropped % 2000 == 0) {
      trace.add(fmt::format("WEDGE_TRACE v5 ctrl-DROP: drop={} (controller behind ring; drain NOT blocked; drain_appends={})",
                            dropped, appends_so_far()));
    }
  }
  return std::nullopt;
}

void OutputLog::offer_to_viewers(const Frame& frame, std::optional<std::uint64_t> seq,
                                 std::vector<ViewerSink>& evicted) {
  const auto oldest = ring_->oldest();
  const auto next = ring_->next_seq;
  for (auto it = viewers_.begin(); it != viewers_.end();) {
    auto& sink = it->second;
    auto& lag = *sink.lag;
    bool keep = true;
    if (lag.behind) {
      if (!seq) behind_resize(lag, next, frame);
      // Past the ring, or its writer has ended.
      keep = lag.resume >= oldest && !sink.sender.closed();
    } else {
      switch (sink.sender.try_send(frame)) {
        case Offer::accepted:
          break;
        case Offer::full:
          // The chunk (or the chunk after the resize) is where its writer
          // reads on from the ring.
          lag.behind = true;
          lag.resume = seq.value_or(next);
          if (!seq) behind_resize(lag, next, frame);
          keep = lag.resume >= oldest;
          break;
        case Offer::closed:
          keep = false;  // its writer has ended
          break;
      }
    }
    if (keep) {
      ++it;
      continue;
    }
    // Out of the map and flagged (with the ring's lock held, so a writer
    // that finds its chunk gone also finds the flag); dropped by the caller
    // after the lock, so its writer finds the flag once the queue reports
    // closed.
    sink.evicted->store(true, memory_order_release);
    evicted.push_back(std::move(sink));
    it = viewers_.erase(it);
  }
}

void OutputLog::evict_controller_at(std::uint64_t epoch) {
  if (controller_epoch_->load(memory_order_acquire) == epoch) detach_controller();
}

void broker_on_pty_output(SessionLog& log, std::span<const char> bytes) {
  TraceLines trace;
  std::optional<std::uint64_t> evict;
  {
    if (ipc::wedge_trace_enabled()) {
      const auto asked = std::chrono::steady_clock::now();
      auto access = log.lock();
      const auto wait = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - asked).count());
      const auto appends = ipc::drain_appends.fetch_add(1, memory_order_relaxed) + 1;
      const auto total = ipc::acquire_wait_total_us.fetch_add(wait, memory_order_relaxed) + wait;
      auto max = ipc::acquire_wait_max_us.load(memory_order_relaxed);
      while (wait > max && !ipc::acquire_wait_max_us.compare_exchange_weak(max, wait, memory_order_relaxed)) {
      }
      if (appends % 2000 == 0) {
        trace.add(fmt::format("WEDGE_TRACE drain appends={} acquire_wait_total_us={} acquire_wait_max_us={}", appends,
                              total, std::max(max, wait)));
      }
      evict = access->append(bytes, trace);
    } else {
      evict = log.lock()->append(bytes, trace);
    }
  }
  // A controller attached between the two holds has a newer epoch and stays.
  if (evict) log.lock()->evict_controller_at(*evict);
  if (trace.appended) log::deferred(append_line, {trace.session, trace.seq, trace.len});
  for (const auto& line : trace.lines) log::raw(line);
}

// ---- subscriptions ------------------------------------------------------------------

ipc::SubscribeOutcome OutputLog::subscribe(const ipc::ConnHandle& conn, std::uint64_t from_seq, ipc::AttachIntent intent,
                                           const std::optional<std::string>& by) {
  const auto as_viewer = [&]() -> ipc::SubscribeOutcome {
    // Every viewer counts against the cap, also a control request that is
    // answered with a viewer's place.
    if (viewers_.size() >= limits_.max_viewers) return ipc::BusyControlled{std::string(ipc::VIEWER_CAP_REACHED)};
    attach_viewer(conn, from_seq);
    publish_viewer_count();
    return ipc::Viewer{};
  };
  if (intent == ipc::AttachIntent::Viewer) return as_viewer();
  if (!controller_ || controller_->by == by) {
    attach_controller(conn, by, from_seq);
    return ipc::Controller{};
  }
  if (!by) return as_viewer();
  if (!controller_->by) {
    attach_controller(conn, by, from_seq);
    return ipc::Controller{};
  }
  if (intent == ipc::AttachIntent::Take) {
    // The last frame of the displaced controller's stream, when its queue
    // has room; attaching drops its sink and so closes the queue behind it.
    (void)controller_->sender.try_send(
        ControllerFrame::event(frame_of(ipc::displaced_envelope(session_id_, *by), ipc::DisplacedEvent::NAME)));
    attach_controller(conn, by, from_seq);
    return ipc::TookControl{};
  }
  return ipc::BusyControlled{*controller_->by};
}

std::uint64_t OutputLog::next_controller_epoch() {
  controller_.reset();
  return controller_epoch_->fetch_add(1, memory_order_acq_rel) + 1;
}

std::vector<RingEntry> OutputLog::backlog_from(std::uint64_t from_seq) const {
  // Only the drain changes the ring, and it holds the log's lock too.
  const auto& entries = ring_->entries;
  if (entries.empty() || from_seq >= ring_->next_seq) return {};
  const auto first = entries.front().seq;
  const auto skip = from_seq > first ? from_seq - first : 0;
  return {entries.begin() + static_cast<std::ptrdiff_t>(skip), entries.end()};
}

void OutputLog::attach_controller(const ipc::ConnHandle& conn, std::optional<std::string> by, std::uint64_t from_seq) {
  const auto epoch = next_controller_epoch();
  auto backlog = backlog_from(from_seq);
  auto [sender, receiver] = channel::bounded<ControllerFrame>(limits_.controller_queue);
  auto lag = std::make_shared<SinkLag>();
  start_writer([conn, backlog = std::move(backlog), receiver = std::move(receiver), delivered = delivered_, epoch,
                current = controller_epoch_, behind = WriterRing{ring_, lag}]() mutable {
    controller_writer(conn, std::move(backlog), std::move(receiver), std::move(delivered), epoch, std::move(current),
                      std::move(behind));
  });
  controller_ = ControllerSink{std::move(sender), std::move(by), conn, std::move(lag)};
  publish_driven_by();
}

std::uint64_t OutputLog::install_controller(ControllerSink sink) {
  const auto epoch = next_controller_epoch();
  controller_ = std::move(sink);
  publish_driven_by();
  return epoch;
}

void OutputLog::attach_viewer(const ipc::ConnHandle& conn, std::uint64_t from_seq) {
  std::vector<Frame> backlog;
  const auto entries = backlog_from(from_seq);
  backlog.reserve(entries.size() + 1);
  backlog.push_back(frame_of(ipc::size_envelope(session_id_, rows_, cols_), ipc::SizeEvent::NAME));
  for (const auto& entry : entries) backlog.push_back(entry.frame);
  auto [sender, receiver] = channel::bounded<Frame>(limits_.viewer_queue);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  auto lag = std::make_shared<SinkLag>();
  start_writer([conn, id = session_id_, backlog = std::move(backlog), receiver = std::move(receiver), evicted,
                behind = WriterRing{ring_, lag}]() mutable {
    viewer_writer_loop(conn, id, std::move(backlog), std::move(receiver), evicted, std::move(behind));
  });
  add_viewer(ViewerSink{std::move(sender), conn, std::move(evicted), std::move(lag)});
}

std::uint64_t OutputLog::add_viewer(ViewerSink sink) {
  const auto id = next_viewer_id_++;
  viewers_.emplace_back(id, std::move(sink));
  return id;
}

void OutputLog::detach_controller() {
  if (!controller_) return;
  controller_.reset();
  publish_driven_by();
}

void OutputLog::detach_conn(const ipc::ConnWriter& conn) {
  if (controller_ && controller_->conn.get() == &conn) detach_controller();
  // Dropped without the flag: their writers end without a marker.
  const auto removed = std::erase_if(viewers_, [&](const auto& viewer) { return viewer.second.conn.get() == &conn; });
  if (removed > 0) publish_viewer_count();
}

void OutputLog::apply_resize(std::uint16_t rows, std::uint16_t cols) {
  rows_ = rows;
  cols_ = cols;
  if (viewers_.empty()) return;
  std::vector<ViewerSink> evicted;  // dropped once the ring's lock is released
  {
    std::lock_guard ring(ring_->lock);
    offer_to_viewers(frame_of(ipc::size_envelope(session_id_, rows, cols), ipc::SizeEvent::NAME), std::nullopt,
                     evicted);
  }
  if (!evicted.empty()) publish_viewer_count();
}

// ---- what others read ---------------------------------------------------------------

std::vector<ipc::ConnHandle> OutputLog::exit_sinks() const {
  std::vector<ipc::ConnHandle> out;
  out.reserve(viewers_.size() + 1);
  if (controller_) out.push_back(controller_->conn);
  for (const auto& viewer : viewers_) out.push_back(viewer.second.conn);
  return out;
}

bool OutputLog::is_controller(const ipc::ConnWriter& conn) const { return controller_ && controller_->conn.get() == &conn; }

std::optional<std::string> OutputLog::controller_by() const {
  if (!controller_) return std::nullopt;
  return controller_->by;
}

std::uint64_t OutputLog::delivered_cursor() const { return delivered_->load(memory_order_acquire); }

void OutputLog::publish_driven_by() {
  if (!mirror_ || endpoint_.empty()) return;
  mirror_->driven_by(endpoint_, controller_by());
}

void OutputLog::publish_viewer_count() {
  if (!mirror_ || endpoint_.empty()) return;
  const auto count = std::min<std::size_t>(viewers_.size(), std::numeric_limits<std::uint32_t>::max());
  mirror_->viewer_count(endpoint_, static_cast<std::uint32_t>(count));
}

// ---- the delivered cursor -----------------------------------------------------------

void advance_delivered(std::atomic<std::uint64_t>& delivered, std::uint64_t seq) {
  auto current = delivered.load(memory_order_acquire);
  for (;;) {
    const auto next = next_delivered(current, seq, true);
    if (next == current) return;
    if (delivered.compare_exchange_weak(current, next, memory_order_acq_rel, memory_order_acquire)) return;
  }
}

void advance_contiguous(std::atomic<std::uint64_t>& delivered, std::uint64_t seq) {
  if (seq == UINT64_MAX) return;
  auto expected = seq;
  (void)delivered.compare_exchange_strong(expected, seq + 1, memory_order_acq_rel, memory_order_acquire);
}

// ---- sink writers -------------------------------------------------------------------

namespace {

template <class Item>
RingRead read_behind_of(OutputRing& ring, SinkLag& lag, const channel::Receiver<Item>& queue, std::size_t most,
                        std::vector<ControllerFrame>& out) {
  std::lock_guard guard(ring.lock);
  // Checked under the ring's lock: a sink dropped before a chunk was
  // appended is seen as gone by a writer that could see that chunk.
  if (queue.senders_gone() && !lag.log_ended) return RingRead::gone;
  if (!lag.behind) return RingRead::caught_up;
  const auto oldest = ring.oldest();
  if (lag.resume < oldest) return RingRead::lost;
  const auto sizes_before = [&](std::uint64_t seq) {
    while (!lag.sizes.empty() && lag.sizes.front().first <= seq) {
      out.push_back(ControllerFrame::event(std::move(lag.sizes.front().second)));
      lag.sizes.pop_front();
    }
  };
  for (std::size_t taken = 0; taken < most && lag.resume < ring.next_seq; ++taken) {
    sizes_before(lag.resume);
    out.push_back(ControllerFrame::output(ring.entries[lag.resume - oldest].frame, lag.resume));
    ++lag.resume;
  }
  if (lag.resume < ring.next_seq) return RingRead::more;
  sizes_before(ring.next_seq);
  lag.behind = false;
  return RingRead::caught_up;
}

// Writes what the sink missed, batch by batch, until it has caught up
// (true) or cannot go on (false: a failed write, the sink gone or past the
// ring). `written` is called after each frame that went out.
template <class Item, class Written>
bool catch_up(const ipc::ConnHandle& conn, const channel::Receiver<Item>& queue, const WriterRing& behind,
              Written written) {
  std::vector<ControllerFrame> batch;
  batch.reserve(CATCH_UP_BATCH);
  for (;;) {
    batch.clear();
    const auto read = read_behind(*behind.ring, *behind.lag, queue, CATCH_UP_BATCH, batch);
    for (const auto& item : batch) {
      if (!conn->send_frame(*item.frame)) return false;
      written(item);
    }
    if (read == RingRead::caught_up) return true;
    if (read != RingRead::more) return false;
  }
}

}  // namespace

RingRead read_behind(OutputRing& ring, SinkLag& lag, const channel::Receiver<Frame>& queue, std::size_t most,
                     std::vector<ControllerFrame>& out) {
  return read_behind_of(ring, lag, queue, most, out);
}

RingRead read_behind(OutputRing& ring, SinkLag& lag, const channel::Receiver<ControllerFrame>& queue,
                     std::size_t most, std::vector<ControllerFrame>& out) {
  return read_behind_of(ring, lag, queue, most, out);
}

void controller_writer(const ipc::ConnHandle& conn, std::vector<RingEntry> backlog, channel::Receiver<ControllerFrame> queue,
                       std::shared_ptr<std::atomic<std::uint64_t>> delivered, std::uint64_t epoch,
                       std::shared_ptr<const std::atomic<std::uint64_t>> controller_epoch, WriterRing behind) {
  for (const auto& entry : backlog) {
    if (conn->send_frame_at_epoch(*entry.frame, *controller_epoch, epoch) != ipc::ConnWriter::Gated::written) return;
    advance_delivered(*delivered, entry.seq);
  }
  backlog = {};  // the ring may drop these chunks now
  const auto advance = [&](const ControllerFrame& item) {
    if (item.seq) advance_contiguous(*delivered, *item.seq);
  };
  for (;;) {
    auto next = queue.recv_or_refusal();
    if (next.value) {
      if (!conn->send_frame(*next.value->frame)) return;
      advance(*next.value);
      continue;
    }
    // Closed and drained; or drained after a refusal: read on from the ring.
    if (!next.refused || !catch_up(conn, queue, behind, advance)) return;
  }
}

void viewer_writer_loop(const ipc::ConnHandle& conn, std::uint64_t session_id, std::vector<Frame> backlog,
                        channel::Receiver<Frame> queue, std::shared_ptr<const std::atomic<bool>> evicted,
                        WriterRing behind) {
  for (const auto& frame : backlog) {
    if (!conn->send_frame(*frame)) return;
  }
  backlog = {};
  for (;;) {
    auto next = queue.recv_or_refusal();
    if (next.value) {
      if (!conn->send_frame(**next.value)) return;
      continue;
    }
    if (!next.refused || !catch_up(conn, queue, behind, [](const ControllerFrame&) {})) break;
  }
  // Only an eviction ends the stream with a marker: a viewer that left, or a
  // session that ended, must not be told to come back. (A failed write ends
  // here too; the marker then fails as well.)
  if (evicted->load(memory_order_acquire)) {
    (void)conn->send_frame(*frame_of(ipc::evicted_envelope(session_id), ipc::ViewerEvictedEvent::NAME));
  }
}

std::size_t running_sink_writers() { return running_writers.load(memory_order_relaxed); }

}  // namespace kiv::broker
