#include "kiv/broker/outlog.hpp"

#include <algorithm>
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

}  // namespace

OutputLog::OutputLog(std::uint64_t session_id, std::string endpoint, std::uint16_t rows, std::uint16_t cols,
                     OutputLimits limits, std::shared_ptr<PerchMirror> mirror, SteadyClock now)
    : session_id_(session_id),
      endpoint_(std::move(endpoint)),
      limits_(limits),
      mirror_(std::move(mirror)),
      now_(std::move(now)),
      controller_epoch_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      rows_(rows),
      cols_(cols),
      delivered_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

// ---- the drain ----------------------------------------------------------------------

std::optional<std::uint64_t> OutputLog::append(std::span<const char> bytes, TraceLines& trace) {
  const bool tracing = ipc::wedge_trace_enabled();
  const std::uint64_t seq = next_seq_++;
  trace.add(fmt::format("WEDGE_TRACE: OutputLog::append: session={} seq={} len={} (PTY output reaching the ring)",
                        session_id_, seq, bytes.size()));

  // One frame for the ring and every sink.
  auto frame = std::make_shared<const std::string>(
      ipc::encode_output_frame(session_id_, seq, std::string_view(bytes.data(), bytes.size())));
  ring_.push_back(RingEntry{seq, frame});
  while (ring_.size() > limits_.ring_cap) ring_.pop_front();

  if (!viewers_.empty()) {
    if (const auto evicted = offer_to_viewers(frame); evicted > 0) {
      if (tracing) {
        const auto total = ipc::total_evicted.fetch_add(evicted, memory_order_relaxed) + evicted;
        trace.add(fmt::format("WEDGE_TRACE c1-EVICT: dropped {} viewer(s) at seq {}; total_evicted={} (drain_appends={})",
                              evicted, seq, total, appends_so_far()));
      }
      publish_viewer_count();
    }
  }

  const auto now = now_();
  const auto epoch = controller_epoch_->load(memory_order_acquire);
  if (!controller_) return std::nullopt;
  switch (controller_->sender.try_send(ControllerFrame::output(std::move(frame), seq))) {
    case Offer::accepted: {
      controller_->last_accepted = now;
      if (tracing) {
        const auto ok = ipc::controller_accepted.fetch_add(1, memory_order_relaxed) + 1;
        if (ok % 2000 == 0) {
          trace.add(fmt::format("WEDGE_TRACE v5 ctrl: ok={} drop={} (drain_appends={})", ok,
                                ipc::controller_dropped.load(memory_order_relaxed), appends_so_far()));
        }
      }
      return std::nullopt;
    }
    case Offer::closed:
      return epoch;  // its writer has ended
    case Offer::full:
      break;
  }
  // Measured from the last chunk it took, and only when a chunk arrives.
  const auto idle = now > controller_->last_accepted ? now - controller_->last_accepted
                                                      : std::chrono::steady_clock::duration::zero();
  if (idle >= limits_.controller_deadline) return epoch;
  if (tracing) {
    const auto dropped = ipc::controller_dropped.fetch_add(1, memory_order_relaxed) + 1;
    if (dropped == 1 || dropped % 2000 == 0) {
      trace.add(fmt::format("WEDGE_TRACE v5 ctrl-DROP: drop={} (controller behind ring; drain NOT blocked; drain_appends={})",
                            dropped, appends_so_far()));
    }
  }
  return std::nullopt;
}

std::size_t OutputLog::offer_to_viewers(const Frame& frame) {
  std::size_t evicted = 0;
  for (auto it = viewers_.begin(); it != viewers_.end();) {
    if (it->second.sender.try_send(frame) == Offer::accepted) {
      ++it;
      continue;
    }
    // Full, or its writer has ended: out of the map, flagged, then dropped,
    // so its writer finds the flag once the queue reports closed.
    ViewerSink sink = std::move(it->second);
    it = viewers_.erase(it);
    sink.evicted->store(true, memory_order_release);
    ++evicted;
  }
  return evicted;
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
  if (ring_.empty() || from_seq >= next_seq_) return {};
  const auto first = ring_.front().seq;
  const auto skip = from_seq > first ? from_seq - first : 0;
  return {ring_.begin() + static_cast<std::ptrdiff_t>(skip), ring_.end()};
}

void OutputLog::attach_controller(const ipc::ConnHandle& conn, std::optional<std::string> by, std::uint64_t from_seq) {
  const auto epoch = next_controller_epoch();
  auto backlog = backlog_from(from_seq);
  auto [sender, receiver] = channel::bounded<ControllerFrame>(limits_.controller_queue);
  start_writer([conn, backlog = std::move(backlog), receiver = std::move(receiver), delivered = delivered_, epoch,
                current = controller_epoch_]() mutable {
    controller_writer(conn, std::move(backlog), std::move(receiver), std::move(delivered), epoch, std::move(current));
  });
  controller_ = ControllerSink{std::move(sender), std::move(by), now_(), conn};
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
  start_writer([conn, id = session_id_, backlog = std::move(backlog), receiver = std::move(receiver),
                evicted]() mutable { viewer_writer_loop(conn, id, std::move(backlog), std::move(receiver), evicted); });
  add_viewer(ViewerSink{std::move(sender), conn, std::move(evicted)});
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
  if (offer_to_viewers(frame_of(ipc::size_envelope(session_id_, rows, cols), ipc::SizeEvent::NAME)) > 0) {
    publish_viewer_count();
  }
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

void controller_writer(const ipc::ConnHandle& conn, std::vector<RingEntry> backlog, channel::Receiver<ControllerFrame> queue,
                       std::shared_ptr<std::atomic<std::uint64_t>> delivered, std::uint64_t epoch,
                       std::shared_ptr<const std::atomic<std::uint64_t>> controller_epoch) {
  for (const auto& entry : backlog) {
    if (conn->send_frame_at_epoch(*entry.frame, *controller_epoch, epoch) != ipc::ConnWriter::Gated::written) return;
    advance_delivered(*delivered, entry.seq);
  }
  backlog = {};  // the ring may drop these chunks now
  while (auto item = queue.recv()) {
    if (!conn->send_frame(*item->frame)) return;
    if (item->seq) advance_contiguous(*delivered, *item->seq);
  }
}

void viewer_writer_loop(const ipc::ConnHandle& conn, std::uint64_t session_id, std::vector<Frame> backlog,
                        channel::Receiver<Frame> queue, std::shared_ptr<const std::atomic<bool>> evicted) {
  for (const auto& frame : backlog) {
    if (!conn->send_frame(*frame)) return;
  }
  backlog = {};
  while (auto frame = queue.recv()) {
    if (!conn->send_frame(**frame)) return;
  }
  // Only an eviction ends the stream with a marker: a viewer that left, or a
  // session that ended, must not be told to come back.
  if (evicted->load(memory_order_acquire)) {
    (void)conn->send_frame(*frame_of(ipc::evicted_envelope(session_id), ipc::ViewerEvictedEvent::NAME));
  }
}

std::size_t running_sink_writers() { return running_writers.load(memory_order_relaxed); }

}  // namespace kiv::broker
