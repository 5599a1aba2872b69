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
//   - Budgets (`LogBudget`): the bytes a log holds count against its own
//     budget (with what the stream's transport may hold on top of it), its
//     connection's and its peer's (`ByteAccount`). Past a budget, or past
//     `cap` chunks, the oldest chunks already pushed to the subscriber make
//     room; when none was, the read pump stops reading, so the transport's
//     flow control holds the sender. Nothing is dropped that no subscriber
//     got.
//   - Ordinary (retentive cap 0): keeps what it got for late subscribers
//     within those bounds.
//   - Retentive: keeps every chunk until `drain` takes them all, and tells
//     the read pump to stop reading while it holds its retentive cap.
//   - It ends once: `finish` with no error for the peer's clean end, or with
//     the error's text for a reset or a lost connection. The subscriber gets
//     one "net-stream-eof" (carrying `error` for the latter) after every
//     chunk, live or on subscribe.
//   - Chunks go to the subscriber in seq order as its queue has room
//     (`flush`; a replay goes out as the queue drains, never all at once),
//     and the read pump waits while the queue is full, so chunks are never
//     dropped for a subscriber.
//
// `PresenceLog`: "connected" and "disconnected" events of mesh connections,
// the last `cap` kept.
//
// Subscribing replaces the previous subscriber (it gets no frame about it,
// only a `superseded` call); `detach` clears the subscriber only when it is
// the given connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/ipc/net_msg.hpp"
#include "kiv/mesh/sink.hpp"

namespace kiv::mesh {

inline constexpr std::size_t STREAM_LOG_CAP = 4096;
inline constexpr std::size_t PRESENCE_CAP = 4096;

// The bytes the host holds for peers that no local client has taken yet,
// and what a client's outbox holds; the host's defaults, tests shorten them.
struct ByteBudgets {
  // One stream's log, with what its transport may hold on top (its window).
  std::size_t per_log = 4u << 20;
  // The logs of one connection, with its transport's window.
  std::size_t per_conn = 16u << 20;
  // The logs of every connection of one peer id.
  std::size_t per_peer = 64u << 20;
  // Frames queued for one client (sink.hpp).
  std::size_t outbox = 8u << 20;
};

// Bytes held against one budget, shared by the logs it covers (a
// connection's, a peer's). `reserve` is what the transport may hold on top
// of the logs. Safe from any thread.
class ByteAccount {
 public:
  ByteAccount(std::size_t limit, std::size_t reserve = 0) : limit_(limit), reserve_(reserve) {}
  ByteAccount(const ByteAccount&) = delete;
  ByteAccount& operator=(const ByteAccount&) = delete;

  void add(std::size_t n);
  // Wakes every waiter (outside the account's lock).
  void release(std::size_t n);
  // Whether `more` bytes would go past the budget; if so `wake` is kept
  // under `key` (replacing what the key held) for the next release.
  bool full_or_wake(std::size_t more, std::uint64_t key, std::function<void()> wake);
  bool full(std::size_t more) const;
  std::size_t held() const;

 private:
  const std::size_t limit_;
  const std::size_t reserve_;
  mutable std::mutex lock_;
  std::size_t held_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiters_;
};

// What one log's bytes count against.
struct LogBudget {
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  std::size_t window = 0;  // what the stream's transport may hold on top of the log
  std::shared_ptr<ByteAccount> conn;
  std::shared_ptr<ByteAccount> peer;
};

// Why the read pump may not read now.
enum class Hold {
  none,        // it may read
  retentive,   // a retentive log holds its cap
  subscriber,  // the subscriber's queue is full
  budget,      // a byte budget or the chunk cap, with nothing pushed to give way
};

// Everything a retentive log held, taken at once.
struct Drained {
  std::string bytes;
  bool finished = false;
  std::optional<std::string> error;  // how the stream ended, when not cleanly
  friend bool operator==(const Drained&, const Drained&) = default;
};

class StreamLog {
 public:
  StreamLog(std::uint64_t stream_id, std::size_t cap = STREAM_LOG_CAP, LogBudget budget = {});
  // Gives back what it holds to its accounts.
  ~StreamLog();
  StreamLog(const StreamLog&) = delete;
  StreamLog& operator=(const StreamLog&) = delete;

  // Called (without this log's lock) when the subscriber's queue has room
  // again: the owner flushes the log and wakes the read pump.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }

  // Numbers and keeps one chunk and pushes it to the subscriber when its
  // queue has room. Nothing is appended once the log has finished.
  void append(std::string_view bytes);
  // Pushes the subscriber what it has not got yet, in order, while its
  // queue has room, and the end once every chunk went.
  void flush();
  // Ends the log (the first call only) and pushes the end to the subscriber.
  void finish(std::optional<std::string> error = std::nullopt);
  void subscribe(std::shared_ptr<ClientSink> sink, std::uint64_t from_seq);
  // True when it cleared the subscriber.
  bool detach(const ipc::ConnWriter& conn);
  // Gives the stream back from `sink`, an in-process reader that looked at
  // its start and leaves the rest to a client: when `sink` is the
  // subscriber, it is cleared, and what it was pushed counts as never
  // taken (a later subscriber from 0 gets every chunk still held, the
  // budgets do not drop them, and an unanswered stream is reset as one
  // nobody read). True when it was the subscriber.
  bool release(const ClientSink& sink);
  // A cap of 0 makes the log ordinary again.
  void set_retentive(std::size_t cap) { retentive_cap_ = cap; }
  // Takes every held chunk, in seq order; next_seq stays.
  Drained drain();

  // Whether the read pump may read the next chunk, after the oldest pushed
  // chunks made what room they can. Held by the subscriber, `wake` is left
  // with it; held by a connection's or peer's budget, with that account
  // (under this log's stream id).
  Hold has_room(const std::function<void()>& wake);
  // Drops the oldest pushed chunks while a budget or the cap needs room for
  // `more` bytes (one more chunk when `more` is not 0).
  void make_room(std::size_t more = 65536);

  std::uint64_t stream_id() const { return stream_id_; }
  std::uint64_t next_seq() const { return next_seq_; }
  bool finished() const { return finished_; }
  const std::optional<std::string>& end_error() const { return end_error_; }
  std::size_t held() const { return chunks_.size(); }
  std::size_t held_bytes() const { return held_bytes_; }
  const LogBudget& budget() const { return budget_; }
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
  // Whether `more` bytes (one more chunk unless 0) would go past the cap or
  // a budget.
  bool needs_room(std::size_t more) const;
  void pop_front();

  const std::uint64_t stream_id_;
  const std::size_t cap_;
  const LogBudget budget_;
  std::deque<Chunk> chunks_;
  std::size_t held_bytes_ = 0;
  std::uint64_t next_seq_ = 0;
  std::shared_ptr<ClientSink> subscriber_;
  // The seq of the next chunk for the subscriber: the ones below it were
  // pushed and may make room.
  std::uint64_t next_push_ = 0;
  bool eof_pushed_ = false;
  std::function<void()> wake_;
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
