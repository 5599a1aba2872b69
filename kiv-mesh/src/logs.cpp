#include "kiv/mesh/logs.hpp"

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/ipc/trace.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/output_frame.hpp"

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

StreamTraceCounters& stream_trace_counters() {
  static StreamTraceCounters counters;
  return counters;
}

// ---- stream log -----------------------------------------------------------------------

StreamLog::StreamLog(std::uint64_t stream_id, std::size_t cap) : stream_id_(stream_id), cap_(cap) {}

void StreamLog::append(std::string_view bytes) {
  if (finished_) return;
  const std::uint64_t seq = next_seq_++;
  chunks_.push_back({seq, std::string(bytes)});
  if (retentive_cap_ == 0) {
    while (chunks_.size() > cap_) chunks_.pop_front();
  }
  const bool tracing = ipc::wedge_trace_enabled();
  if (!subscriber_) {
    if (tracing) log::raw(fmt::format("WEDGE_TRACE c3-DROP: stream={} append seq={} but NO subscriber yet", stream_id_, seq));
    return;
  }
  const bool ok = subscriber_->push(data_frame(stream_id_, seq, bytes));
  if (tracing) {
    const auto count = stream_trace_counters().live_sends.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count == 1 || count % 256 == 0 || !ok) {
      log::raw(fmt::format("WEDGE_TRACE c3: stream={} live-send seq={} count={} write_ok={}", stream_id_, seq, count,
                           ok));
    }
  }
}

Frame StreamLog::eof_frame() const {
  return frame_of(ipc::net_stream_eof_envelope(stream_id_, next_seq_, end_error_));
}

void StreamLog::finish(std::optional<std::string> error) {
  if (finished_) return;
  finished_ = true;
  finished_at_ = std::chrono::steady_clock::now();
  end_error_ = std::move(error);
  if (subscriber_) {
    push(*subscriber_, eof_frame());
    end_taken_ = true;
  }
}

void StreamLog::subscribe(std::shared_ptr<ClientSink> sink, std::uint64_t from_seq) {
  subscriber_ = std::move(sink);
  if (!subscriber_) return;
  ever_subscribed_ = true;
  for (const auto& chunk : chunks_) {
    if (chunk.seq >= from_seq) push(*subscriber_, data_frame(stream_id_, chunk.seq, chunk.bytes));
  }
  if (finished_) {
    push(*subscriber_, eof_frame());
    end_taken_ = true;
  }
}

bool StreamLog::detach(const ipc::ConnWriter& conn) {
  if (!subscriber_ || !same_subscriber(*subscriber_, conn)) return false;
  subscriber_.reset();
  return true;
}

Drained StreamLog::drain() {
  Drained out{{}, finished_, end_error_};
  std::size_t total = 0;
  for (const auto& chunk : chunks_) total += chunk.bytes.size();
  out.bytes.reserve(total);
  for (const auto& chunk : chunks_) out.bytes += chunk.bytes;
  chunks_.clear();
  ever_subscribed_ = true;  // its owner reads it
  if (finished_) end_taken_ = true;
  return out;
}

bool StreamLog::has_room(const std::function<void()>& wake) {
  if (retentive_cap_ > 0 && chunks_.size() >= retentive_cap_) return false;
  return !subscriber_ || subscriber_->ready_or_wake(stream_id_, wake);
}

// ---- presence log ---------------------------------------------------------------------

void PresenceLog::emit(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex) {
  ipc::NetPresenceEvent event{next_seq_++, std::string(kind), conn_id, std::string(remote_id_hex)};
  if (subscriber_) push(*subscriber_, frame_of(ipc::presence_envelope(event)));
  events_.push_back(std::move(event));
  while (events_.size() > cap_) events_.pop_front();
}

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
