/*
 * Keeps stream bytes and presence events in numbered order and replays them to a client's sink. An
 * appended chunk is charged to its log and to the shared connection and peer accounts, then pushed
 * while the subscriber is ready. Chunks already passed by the push position are given up when a
 * budget is short, and that release wakes logs waiting on the same account. A reader asks
 * `has_room` before it reads more. Only the byte accounts lock; callers serialise access to the
 * logs.
 */
#include "kiv/mesh/logs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kiv/base/log.hpp"
#include "kiv/ipc/trace.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/output_frame.hpp"
#include "kiv/net/endpoint.hpp"

namespace kiv::mesh {
namespace {

// The frame of an event record; these records always encode, so a failure
// is a bug of ours and gives no frame.
Frame frame_of(const ipc::Envelope& envelope) {
  auto frame = ipc::encode_frame(envelope);
  if (!frame) return nullptr;
  return std::make_shared<const std::string>(std::move(*frame));
}

Frame data_frame(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes) {
  return std::make_shared<const std::string>(ipc::encode_stream_data_frame(stream_id, seq, bytes));
}

void push(ClientSink& sink, Frame frame) {
  if (frame) (void)sink.push(std::move(frame));
}

}  // namespace

bool ClientSink::push_chunk(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes) {
  return push(data_frame(stream_id, seq, bytes));
}

// An end record that does not encode counts as pushed and gives true.
bool ClientSink::push_end(std::uint64_t stream_id, std::uint64_t next_seq, const std::optional<std::string>& error) {
  auto frame = frame_of(ipc::net_stream_eof_envelope(stream_id, next_seq, error));
  return frame ? push(std::move(frame)) : true;
}

StreamTraceCounters& stream_trace_counters() {
  static StreamTraceCounters counters;
  return counters;
}

// ---- byte accounts ---------------------------------------------------------------------

void ByteAccount::add(std::size_t n) {
  std::lock_guard guard(lock_);
  held_ += n;
}

// Waiters are taken out under the lock and called after it, so a wake may use this account again.
// Each wake fires once; a log that still finds no room must register anew.
void ByteAccount::release(std::size_t n) {
  std::map<std::uint64_t, std::function<void()>> waiters;
  {
    std::lock_guard guard(lock_);
    // Clamped, as the unsigned count would wrap below zero.
    held_ -= std::min(n, held_);
    waiters.swap(waiters_);
  }
  for (auto& [key, wake] : waiters) wake();
}

// The reserve counts as if held: with limit 100, reserve 20 and 70 held, 10 more still fit and 11
// do not.
bool ByteAccount::full(std::size_t more) const {
  std::lock_guard guard(lock_);
  return held_ + reserve_ + more > limit_;
}

// The check and the registration share one lock, so no release can slip between them and leave the
// waiter asleep. A second wake under the same key replaces the first.
bool ByteAccount::full_or_wake(std::size_t more, std::uint64_t key, std::function<void()> wake) {
  std::lock_guard guard(lock_);
  if (held_ + reserve_ + more <= limit_) return false;
  waiters_.insert_or_assign(key, std::move(wake));
  return true;
}

std::size_t ByteAccount::held() const {
  std::lock_guard guard(lock_);
  return held_;
}

// ---- stream log -----------------------------------------------------------------------

StreamLog::StreamLog(std::uint64_t stream_id, std::size_t cap, LogBudget budget)
    : stream_id_(stream_id), cap_(cap), budget_(std::move(budget)) {}

// Gives back what is still held; otherwise the shared accounts would stay charged for a log that
// is gone.
StreamLog::~StreamLog() {
  if (budget_.conn) budget_.conn->release(held_bytes_);
  if (budget_.peer) budget_.peer->release(held_bytes_);
}

// Needs a non-empty ring. The releases may run other logs' wakes before this returns.
void StreamLog::pop_front() {
  const std::size_t n = chunks_.front().bytes.size();
  chunks_.pop_front();
  held_bytes_ -= n;
  if (budget_.conn) budget_.conn->release(n);
  if (budget_.peer) budget_.peer->release(n);
}

// With `more` at 0 this asks whether the log is past a limit now; otherwise it counts one further
// chunk. At `cap_` 4 with 4 chunks held, 0 passes the count check and 1 does not.
bool StreamLog::needs_room(std::size_t more) const {
  if (retentive_cap_ == 0 && chunks_.size() + (more > 0 ? 1 : 0) > cap_) return true;
  if (held_bytes_ + budget_.window + more > budget_.limit) return true;
  if (budget_.conn && budget_.conn->full(more)) return true;
  return budget_.peer && budget_.peer->full(more);
}

// Gives up only chunks before `next_push_`, oldest first, so unpushed bytes are kept even if room
// is still short afterwards.
void StreamLog::make_room(std::size_t more) {
  // A retentive log gives up nothing but to `drain`.
  if (retentive_cap_ > 0) return;
  while (!chunks_.empty() && chunks_.front().seq < next_push_ && needs_room(more)) pop_front();
}

// Takes the bytes even past a budget, so the limits hold only if the reader asked `has_room`
// first. Without a subscriber the chunk waits in the ring.
void StreamLog::append(std::string_view bytes) {
  if (finished_) return;
  const std::uint64_t seq = next_seq_++;
  chunks_.push_back({seq, std::string(bytes)});
  held_bytes_ += bytes.size();
  if (budget_.conn) budget_.conn->add(bytes.size());
  if (budget_.peer) budget_.peer->add(bytes.size());
  const bool tracing = ipc::wedge_trace_enabled();
  if (!subscriber_) {
    if (tracing) log::raw(fmt::format("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet", stream_id_, seq));
    return;
  }
  flush();
  if (tracing) {
    // True once `flush` has passed this chunk, even if the sink refused it; false means the
    // subscriber was not ready.
    const bool ok = next_push_ > seq;
    const auto count = stream_trace_counters().live_sends.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count == 1 || count % 256 == 0 || !ok) {
      log::raw(fmt::format("WEDGE_TRACE c3: stream={} live-send seq={} count={} write_ok={}", stream_id_, seq, count,
                           ok));
    }
  }
}

void StreamLog::flush() {
  if (!subscriber_) return;
  while (next_push_ < next_seq_) {
    // Chunks below the ring's front were pushed before they left it.
    if (chunks_.empty()) {
      next_push_ = next_seq_;
      break;
    }
    next_push_ = std::max(next_push_, chunks_.front().seq);
    if (!subscriber_->ready_or_wake(stream_id_, wake_ ? wake_ : std::function<void()>([] {}))) return;
    // Held sequence numbers have no gaps, so the difference is the index: front 10 and
    // `next_push_` 12 give index 2.
    const auto& chunk = chunks_[static_cast<std::size_t>(next_push_ - chunks_.front().seq)];
    // A push to a client whose writer ended is lost like a failed write:
    // the subscriber stays, and the chunk counts as pushed.
    (void)subscriber_->push_chunk(stream_id_, chunk.seq, chunk.bytes);
    ++next_push_;
  }
  // What went out gives way at once where the log is past a budget.
  make_room(0);
  // Reached only when no chunk is held back, so the end follows the last byte and goes out once
  // per subscription.
  if (finished_ && !eof_pushed_) {
    (void)subscriber_->push_end(stream_id_, next_seq_, end_error_);
    eof_pushed_ = true;
    end_taken_ = true;
  }
}

void StreamLog::finish(std::optional<std::string> error) {
  if (finished_) return;
  finished_ = true;
  finished_at_ = std::chrono::steady_clock::now();
  end_error_ = std::move(error);
  flush();
}

void StreamLog::subscribe(std::shared_ptr<ClientSink> sink, std::uint64_t from_seq) {
  if (subscriber_ && subscriber_ != sink) subscriber_->superseded();
  subscriber_ = std::move(sink);
  if (!subscriber_) return;
  ever_subscribed_ = true;
  eof_pushed_ = false;
  // From the oldest held chunk at the earliest; live chunks are not
  // filtered by `from_seq`.
  const std::uint64_t oldest = chunks_.empty() ? next_seq_ : chunks_.front().seq;
  // With chunks 5 to 7 held and `next_seq_` 8, a `from_seq` of 2 starts at 5, 6 at 6, and 20 at 8.
  next_push_ = std::min(std::max(from_seq, oldest), next_seq_);
  flush();
}

bool StreamLog::detach(const ipc::ConnWriter& conn) {
  if (!subscriber_ || !same_subscriber(*subscriber_, conn)) return false;
  subscriber_.reset();
  return true;
}

// Unlike `detach`, this rewinds to the oldest held chunk and clears the end marks, as if nobody
// had subscribed.
bool StreamLog::release(const ClientSink& sink) {
  if (subscriber_.get() != &sink) return false;
  subscriber_.reset();
  next_push_ = chunks_.empty() ? next_seq_ : chunks_.front().seq;
  eof_pushed_ = false;
  end_taken_ = false;
  ever_subscribed_ = false;
  return true;
}

Drained StreamLog::drain() {
  Drained out{{}, finished_, end_error_};
  out.bytes.reserve(held_bytes_);
  for (const auto& chunk : chunks_) out.bytes += chunk.bytes;
  while (!chunks_.empty()) pop_front();
  next_push_ = std::max(next_push_, next_seq_);
  ever_subscribed_ = true;  // its owner reads it
  if (finished_) end_taken_ = true;
  return out;
}

// Names the first reason to pause the reader. Retentive and own-budget holds register no wake
// here; the subscriber and shared accounts do. Room is measured for a whole read chunk, since the
// size of the next read is not known yet.
Hold StreamLog::has_room(const std::function<void()>& wake) {
  if (retentive_cap_ > 0 && chunks_.size() >= retentive_cap_) return Hold::retentive;
  if (subscriber_ && !subscriber_->ready_or_wake(stream_id_, wake_ ? wake_ : wake)) return Hold::subscriber;
  constexpr std::size_t chunk = net::kMaxReadChunk;
  make_room(chunk);
  if (retentive_cap_ == 0 && chunks_.size() >= cap_) return Hold::budget;
  if (held_bytes_ + budget_.window + chunk > budget_.limit) return Hold::budget;
  // The shared budgets keep the wake-up: room comes back when another log
  // of the connection or peer gives bytes up.
  if (budget_.conn && budget_.conn->full_or_wake(chunk, stream_id_, wake)) return Hold::budget;
  if (budget_.peer && budget_.peer->full_or_wake(chunk, stream_id_, wake)) return Hold::budget;
  return Hold::none;
}

// ---- presence log ---------------------------------------------------------------------

void PresenceLog::emit(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex) {
  ipc::NetPresenceEvent event{next_seq_++, std::string(kind), conn_id, std::string(remote_id_hex)};
  // Encoded before the event is moved into the ring.
  if (subscriber_) push(*subscriber_, frame_of(ipc::presence_envelope(event)));
  events_.push_back(std::move(event));
  while (events_.size() > cap_) events_.pop_front();
}

// Replays only events still in the ring; older ones are lost to a late subscriber.
void PresenceLog::subscribe(std::shared_ptr<ClientSink> sink, std::uint64_t from_seq) {
  subscriber_ = std::move(sink);
  if (!subscriber_) return;
  for (const auto& event : events_) {
    if (event.seq >= from_seq) push(*subscriber_, frame_of(ipc::presence_envelope(event)));
  }
}

bool PresenceLog::detach(const ipc::ConnWriter& conn) {
  if (!subscriber_ || !same_subscriber(*subscriber_, conn)) return false;
  subscriber_.reset();
  return true;
}

}  // namespace kiv::mesh
