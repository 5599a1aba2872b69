// The network host's shared state and the pieces its sources share: the
// runtime, the endpoint, the connection and stream tables, the op tables,
// the presence log and the clients' outboxes. Private to src/mesh.
//
// Lifetime: every task of the host refers to its `Core` by plain pointer.
// `shutdown` closes the endpoint and every wait, joins the runtime's
// threads and destroys the io_context (and with it every task that had not
// ended) while everything else of the core still exists.
//
// Locks, in the only orders they nest: tunnel lock -> loopback lock ->
// conns; tunnel lock -> streams; streams -> a log -> an outbox's queue;
// presence -> an outbox's queue. `conns` and `presence` are never held
// together. No lock is held across a wait on the network but a stream's
// send lock, which is an asynchronous lock held across its awaited write.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kiv/mesh/nethost.hpp"
#include "kiv/net/endpoint_asio.hpp"
#include "kiv/net/notify.hpp"
#include "kiv/net/pipe.hpp"

namespace kiv::mesh {

using asio::awaitable;
using asio::use_awaitable;

// An asynchronous lock: one token in a channel. A waiting `lock` is
// cancelled through the awaiting coroutine's slot.
class AsyncLock {
 public:
  explicit AsyncLock(const asio::any_io_executor& executor) : tokens_(executor, 1) {
    (void)tokens_.try_send(asio::error_code{}, true);
  }
  awaitable<bool> lock() {
    auto [ec, token] = co_await tokens_.async_receive(asio::experimental::as_tuple(use_awaitable));
    co_return !ec && token;
  }
  void unlock() { (void)tokens_.try_send(asio::error_code{}, true); }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> tokens_;
};

// The sending side of a stream: a QUIC stream or the write end of a pipe.
using SendHalf = std::variant<net::Stream, net::PipeWriter>;
// The receiving side, which only the read pump uses.
using RecvSide = std::variant<net::Stream, net::PipeReader>;

struct SendState {
  SendState(const asio::any_io_executor& executor, SendHalf half) : half(std::move(half)), lock(executor) {}
  SendHalf half;
  AsyncLock lock;  // held across one send, so sends on a stream never interleave
  // Set (under `lock`) when a send was cut short and the side was reset.
  bool cut = false;
  // Set (under `lock`) once a send has finished the side: a later send is
  // refused without touching the transport, and is no cut.
  bool finished = false;
  // A local client sent on it (read by the unanswered-stream check).
  std::atomic<bool> used{false};
  // This side's direction ended: finished, cut or reset.
  std::atomic<bool> ended{false};
};

// A log with its lock, shared by the stream table and the read pump.
struct LogCell {
  LogCell(std::uint64_t stream_id, LogBudget budget) : log(stream_id, STREAM_LOG_CAP, std::move(budget)) {}
  std::mutex lock;
  StreamLog log;
};

struct StreamEntry {
  std::string remote_id_hex;
  std::uint64_t conn_id = 0;
  bool initiated_locally = false;
  std::shared_ptr<const trust::Admitted> admitted;
  std::shared_ptr<LogCell> log;
  std::shared_ptr<net::Notify> room;  // wakes the read pump: room in the log or its subscriber
  std::shared_ptr<SendState> send;
};

struct ConnRow {
  std::string remote_id_hex;
  std::optional<net::Connection> conn;  // none for the loopback row
  std::shared_ptr<const trust::Admitted> admitted;
  // What its streams' logs hold, against its budget and its peer's.
  std::shared_ptr<ByteAccount> account;
  std::shared_ptr<ByteAccount> peer_account;
};

// Posts work onto the runtime from threads outside it (a client's outbox
// writer) until the runtime stops; afterwards the work is dropped.
class Poster {
 public:
  explicit Poster(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void post(std::function<void()> work) {
    std::lock_guard guard(lock_);
    if (executor_) asio::post(*executor_, std::move(work));
  }
  void stop() {
    std::lock_guard guard(lock_);
    executor_.reset();
  }

 private:
  std::mutex lock_;
  std::optional<asio::any_io_executor> executor_;
};

struct NetHost::Core {
  explicit Core(NetHostConfig& config);

  // ---- runtime ---------------------------------------------------------------------
  std::optional<asio::io_context> ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::mutex workers_lock;
  std::condition_variable workers_done;
  int workers_running = 0;
  std::atomic<bool> stopping{false};

  asio::any_io_executor executor() { return ctx->get_executor(); }
  std::shared_ptr<Poster> poster;
  // Starts the two named worker threads.
  [[nodiscard]] std::expected<void, IoError> start_workers();
  // See the top of this file. Idempotent.
  void shutdown();

  // ---- endpoint and trust ------------------------------------------------------------
  net::Endpoint endpoint;
  const proto::NodePublicKey own_key;
  const std::string own_hex;
  const std::shared_ptr<trust::SubnetSecretSource> secrets_source;
  // Where proven accepted peers' addresses go (empty: nowhere).
  const std::filesystem::path peer_addrs_file;
  mutable std::mutex hooks_lock;
  std::optional<trust::SeedProofHooks> seed_hooks;
  std::optional<trust::SeedProofHooks> hooks_copy() const;
  // The secrets for one exchange (none without a source).
  std::optional<std::vector<trust::SubnetSecret>> current_secrets() const;

  // ---- tables ------------------------------------------------------------------------
  mutable std::mutex presence_lock;
  PresenceLog presence;

  std::atomic<std::uint64_t> next_conn_id{1};
  mutable std::mutex conns_lock;
  std::map<std::uint64_t, ConnRow> conns;

  std::atomic<std::uint64_t> next_stream_id{1};
  mutable std::mutex streams_lock;
  std::map<std::uint64_t, StreamEntry> streams;

  mutable std::mutex dial_ops_lock;
  std::unordered_map<std::uint64_t, std::uint64_t> dial_ops;
  mutable std::mutex open_ops_lock;
  std::unordered_map<std::uint64_t, std::uint64_t> open_ops;

  std::mutex loopback_lock;
  std::optional<std::uint64_t> loopback;
  std::mutex tunnel_lock;

  std::atomic<std::uint64_t> op_bound_ms{static_cast<std::uint64_t>(DEFAULT_OP_BOUND.count())};
  std::chrono::milliseconds op_bound() const {
    return std::chrono::milliseconds(op_bound_ms.load(std::memory_order_relaxed));
  }

  // ---- budgets ---------------------------------------------------------------------
  const ByteBudgets budgets;
  std::mutex peers_lock;
  std::map<std::string, std::weak_ptr<ByteAccount>> peers;
  // The account shared by every connection of the peer `remote_id_hex`.
  std::shared_ptr<ByteAccount> peer_account(const std::string& remote_id_hex);
  // Makes what room the logs of `conn_id` (or of its peer, when `whole_peer`)
  // can give by dropping chunks their subscribers already got.
  void make_room(std::uint64_t conn_id, const std::string& remote_id_hex, bool whole_peer);

  std::mutex sinks_lock;
  std::map<const ipc::ConnWriter*, std::shared_ptr<ClientOutbox>> sinks;
  // The client's outbox, started at its first subscription.
  [[nodiscard]] std::expected<std::shared_ptr<ClientOutbox>, IoError> sink_for(const ipc::ConnHandle& conn);

  // ---- pairing (pairhost.cpp) ---------------------------------------------------------
  // Null without pairing. Kept until the core goes: its tasks refer to it.
  std::unique_ptr<PairHost> pair_host;

  // ---- connections (nethost.cpp) ----------------------------------------------------
  Dialed register_conn(const net::Connection& conn, trust::Admitted admitted);
  awaitable<void> accept_loop();
  awaitable<void> handle_incoming(net::Incoming incoming);
  // Stores a proven accepted peer's address in the peer address file.
  void record_observed_addr(const net::Connection& conn);
  awaitable<void> watch_conn(net::Connection conn, std::uint64_t conn_id, std::string remote_id_hex);
  // Drops the closed connection's streams and the op ids that name them.
  void forget_conn(std::uint64_t conn_id);

  // ---- streams (streams.cpp) ----------------------------------------------------------
  // `routed`: a peer-opened stream goes to the peer-stream hook (not the
  // peer rows of tunnel pairs).
  std::uint64_t register_stream(std::uint64_t conn_id, const std::string& remote_id_hex,
                                std::shared_ptr<const trust::Admitted> admitted, SendHalf send, RecvSide recv,
                                bool initiated_locally, bool routed = true);
  mutable std::mutex peer_hook_lock;
  PeerStreamHook peer_hook;
  awaitable<void> accept_streams(net::Connection conn, std::uint64_t conn_id, std::string remote_id_hex,
                                 std::shared_ptr<const trust::Admitted> admitted);
  awaitable<void> read_pump(RecvSide recv, std::shared_ptr<LogCell> log, std::shared_ptr<net::Notify> room,
                            std::shared_ptr<SendState> send, bool peer_opened, std::uint64_t conn_id,
                            std::string remote_id_hex);
  // Resets a peer-opened stream nobody answered, after the grace.
  awaitable<void> reset_if_unanswered(std::shared_ptr<LogCell> log, std::shared_ptr<SendState> send);
  // Drops the rows of ended streams (see nethost.hpp), every second.
  awaitable<void> reap_rows();
  void reap_rows_now();
  StreamTimings stream_timings;
  // The host's own timers (graces, the reaper) run on this strand and are
  // listed here, so that a shutdown cancels them instead of waiting.
  std::optional<asio::strand<asio::io_context::executor_type>> timer_strand;
  std::set<asio::steady_timer*> timers;
  // Waits `d` on the timer strand; false when cancelled by a shutdown.
  awaitable<bool> sleep_for(std::chrono::milliseconds d);
  std::uint64_t open_loopback_pair(std::uint64_t conn_id, const std::string& remote_id_hex, bool routed = true);
  awaitable<std::expected<void, IoError>> write(std::shared_ptr<SendState> send, std::uint64_t stream_id,
                                                net::Bytes data, bool finish);
};

// An I/O error of kind other.
inline IoError other_error(std::string text) { return IoError::make(platform::IoErrorKind::other, std::move(text)); }

// Runs `make_op()` on the host's runtime and blocks the caller until it
// completes or the op bound (read once, now) elapses; past the bound the
// operation is cancelled and the result is the bound's error. An operation
// that throws (a cancelled coroutine does) reports it as an error.
template <class T, class MakeOp>
std::expected<T, IoError> bounded_block_on(NetHost::Core& core, MakeOp make_op) {
  using Result = std::expected<T, IoError>;
  if (core.stopping.load(std::memory_order_acquire)) return std::unexpected(other_error("network host stopped"));
  const auto bound = core.op_bound();
  auto guarded = [](MakeOp make) -> awaitable<Result> {
    try {
      co_return co_await make();
    } catch (const std::exception& e) {
      co_return std::unexpected(other_error(e.what()));
    }
  };
  auto race = [&core, bound, guarded, make_op = std::move(make_op)]() mutable -> awaitable<Result> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    auto op = guarded(std::move(make_op));  // a named awaitable: see seedproof_exchange.cpp
    auto first = co_await (std::move(op) || timer.async_wait(asio::experimental::as_tuple(use_awaitable)));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
    co_return std::unexpected(other_error(op_bound_text(bound)));
  };
  // On a strand of its own: Asio's cancellation signals are not
  // thread-safe, and the two branches of the race must not run at once on
  // the runtime's two threads.
  auto done = asio::co_spawn(asio::make_strand(*core.ctx), race(), asio::use_future);
  try {
    return done.get();
  } catch (const std::exception& e) {
    return std::unexpected(other_error(e.what()));
  }
}

// True when the running coroutine has been asked to stop (its bound elapsed).
inline awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace kiv::mesh
