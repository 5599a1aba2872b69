// The network host's two numbered logs: what a peer sent on one stream, and
// which mesh connections came and went. Each keeps what it holds in memory,
// numbers every entry from 0, and hands each entry to its one subscriber as
// it comes; a subscriber first gets what the log still holds from the seq it
// asks for. A log is always used under its own lock (the host's), and under
// it only non-blocking things happen: frames are pushed into the
// subscriber's queue (kiv/mesh/sink.hpp), never written to a socket,
// so live entries and a replay can never interleave or reorder.
//
// `StreamLog`: chunks of at most 65,536 bytes, as the read pump took them.
//   - Ordinary (retentive cap 0): keeps the last `cap` chunks for late
//     subscribers, dropping the oldest.
//   - Retentive: keeps every chunk until `drain` takes them all, and tells
//     the read pump to stop reading while it holds its retentive cap.
//   - It ends once: `finish` with no error for the peer's clean end, or with
//     the error's text for a reset or a lost connection. The subscriber gets
//     one "net-stream-eof" (carrying `error` for the latter) after every
//     chunk, live or on subscribe.
//   - A subscriber whose queue is full is waited for: `has_room` tells the
//     read pump to wait, so chunks are never dropped for a subscriber.
//
// `PresenceLog`: "connected" and "disconnected" events of mesh connections,
// the last `cap` kept.
//
// Subscribing replaces the previous subscriber (it gets no frame about it);
// `detach` clears the subscriber only when it is the given connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/ipc/net_msg.hpp"
#include "kiv/mesh/sink.hpp"

namespace kiv::mesh {

inline constexpr std::size_t STREAM_LOG_CAP = 4096;
inline constexpr std::size_t PRESENCE_CAP = 4096;

// Everything a retentive log held, taken at once.
struct Drained {
  std::string bytes;
  bool finished = false;
  std::optional<std::string> error;  // how the stream ended, when not cleanly
  friend bool operator==(const Drained&, const Drained&) = default;
};

class StreamLog {
 public:
  StreamLog(std::uint64_t stream_id, std::size_t cap = STREAM_LOG_CAP);

  // Numbers and keeps one chunk and pushes it to the subscriber. Nothing is
  // appended once the log has finished.
  void append(std::string_view bytes);
  // Ends the log (the first call only) and pushes the end to the subscriber.
  void finish(std::optional<std::string> error = std::nullopt);
  void subscribe(std::shared_ptr<ClientSink> sink, std::uint64_t from_seq);
  // True when it cleared the subscriber.
  bool detach(const ipc::ConnWriter& conn);
  // A cap of 0 makes the log ordinary again.
  void set_retentive(std::size_t cap) { retentive_cap_ = cap; }
  // Takes every held chunk, in seq order; next_seq stays.
  Drained drain();

  // Whether the read pump may read the next chunk: false while a retentive
  // log holds its cap, or while the subscriber's queue is full (then `wake`
  // is left with the subscriber, under this log's stream id).
  bool has_room(const std::function<void()>& wake);

  std::uint64_t stream_id() const { return stream_id_; }
  std::uint64_t next_seq() const { return next_seq_; }
  bool finished() const { return finished_; }
  const std::optional<std::string>& end_error() const { return end_error_; }
  std::size_t held() const { return chunks_.size(); }
  std::size_t retentive_cap() const { return retentive_cap_; }
  bool has_subscriber() const { return subscriber_ != nullptr; }
  // Whether a client ever subscribed, and whether the end reached one (or
  // a drain took it): a finished stream whose end was taken can go.
  bool ever_subscribed() const { return ever_subscribed_; }
  bool end_taken() const { return end_taken_; }
  std::chrono::steady_clock::time_point finished_at() const { return finished_at_; }

 private:
  struct Chunk {
    std::uint64_t seq;
    std::string bytes;
  };
  Frame eof_frame() const;

  const std::uint64_t stream_id_;
  const std::size_t cap_;
  std::deque<Chunk> chunks_;
  std::uint64_t next_seq_ = 0;
  std::shared_ptr<ClientSink> subscriber_;
  std::size_t retentive_cap_ = 0;
  bool finished_ = false;
  std::optional<std::string> end_error_;
  bool ever_subscribed_ = false;
  bool end_taken_ = false;
  std::chrono::steady_clock::time_point finished_at_{};
};

class PresenceLog {
 public:
  explicit PresenceLog(std::size_t cap = PRESENCE_CAP) : cap_(cap) {}

  void emit(std::string_view kind, std::uint64_t conn_id, std::string_view remote_id_hex);
  void subscribe(std::shared_ptr<ClientSink> sink, std::uint64_t from_seq);
  bool detach(const ipc::ConnWriter& conn);

  const std::deque<ipc::NetPresenceEvent>& events() const { return events_; }
  std::uint64_t next_seq() const { return next_seq_; }
  bool has_subscriber() const { return subscriber_ != nullptr; }

 private:
  const std::size_t cap_;
  std::deque<ipc::NetPresenceEvent> events_;
  std::uint64_t next_seq_ = 0;
  std::shared_ptr<ClientSink> subscriber_;
};

// Wedge-trace counters of the stream path, process-wide (relaxed; moved only
// while tracing is on).
struct StreamTraceCounters {
  std::atomic<std::uint64_t> appends{0};
  std::atomic<std::uint64_t> append_wait_total_us{0};
  std::atomic<std::uint64_t> append_wait_max_us{0};
  std::atomic<std::uint64_t> live_sends{0};
};
StreamTraceCounters& stream_trace_counters();

}  // namespace kiv::mesh
