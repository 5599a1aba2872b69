// Streams of the network host: registration, the stream acceptor of a
// connection, the read pump, opening (with the loopback pair and tunnel
// pairs), sending, subscriptions and the retentive logs' drain.
#include <fmt/format.h>

#include <chrono>

#include "core.hpp"
#include "kiv/base/log.hpp"
#include "kiv/ipc/trace.hpp"
#include "kiv/net/host_trace.hpp"

namespace kiv::mesh {
namespace {

IoError no_such_stream(std::uint64_t id) {
  return IoError::make(platform::IoErrorKind::not_found, fmt::format("no such stream {}", id));
}

IoError no_such_conn(std::uint64_t id) {
  return IoError::make(platform::IoErrorKind::not_found, fmt::format("no such conn {}", id));
}

std::string cut_text(std::uint64_t stream_id) {
  return fmt::format("stream {} was reset after a send that did not complete; it takes no more data", stream_id);
}

std::uint64_t micros_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

// The read pump's read of one chunk, whichever kind of stream it is.
awaitable<net::Result<std::optional<net::Bytes>>> read_chunk(const net::Endpoint& ep, RecvSide& recv) {
  if (auto* quic = std::get_if<net::Stream>(&recv)) co_return co_await net::async_read(ep, *quic, use_awaitable);
  co_return co_await std::get<net::PipeReader>(recv).read(net::kMaxReadChunk);
}

void reset_side(SendHalf& half) {
  if (auto* quic = std::get_if<net::Stream>(&half)) {
    quic->reset(0);
  } else {
    std::get<net::PipeWriter>(half).reset(0);
  }
}

// Releases a send lock however the send ends (a cancelled send included).
struct SendLockGuard {
  AsyncLock* lock = nullptr;
  ~SendLockGuard() {
    if (lock) lock->unlock();
  }
};

// Marks a send cut short unless it completed: the sending side is reset, so
// the peer sees an error instead of a clean end after part of the bytes.
// Only a send that went to the transport is guarded; one refused before
// that (the side already finished) marks nothing.
struct CutGuard {
  SendState& send;
  bool completed = false;
  // In write this guard is declared after SendLockGuard, so it is destroyed first and changes the
  // state while the send lock is still held. Setting ended as well lets reap_rows_now drop the row
  // once the log is done too.
  ~CutGuard() {
    if (completed || send.cut) return;
    send.cut = true;
    send.ended.store(true, std::memory_order_release);
    reset_side(send.half);
  }
};

}  // namespace

// ---- registration and the read pump --------------------------------------------------

std::uint64_t NetHost::Core::register_stream(std::uint64_t conn_id, const std::string& remote_id_hex,
                                             std::shared_ptr<const trust::Admitted> admitted, SendHalf send,
                                             RecvSide recv, bool initiated_locally, bool routed) {
  const std::uint64_t id = next_stream_id.fetch_add(1, std::memory_order_relaxed);
  const bool loopback = std::holds_alternative<net::PipeReader>(recv);
  // A second handle to the same set: admitted itself is moved into the row below, and the hook
  // call after that still needs the list.
  const auto subnets = admitted;
  LogBudget budget;
  budget.limit = budgets.per_log;
  // What the transport may hold of this stream on top of its log.
  budget.window = std::holds_alternative<net::Stream>(recv) ? net::kStreamReceiveWindow : net::PIPE_BUFFER;
  {
    // The accounts are shared by the streams of a connection and of a peer. If the connection is
    // no longer in the map, the log gets a budget without them.
    std::lock_guard guard(conns_lock);
    if (auto it = conns.find(conn_id); it != conns.end()) {
      budget.conn = it->second.account;
      budget.peer = it->second.peer_account;
    }
  }
  auto log = std::make_shared<LogCell>(id, std::move(budget));
  auto room = std::make_shared<net::Notify>(executor());
  // The subscriber's queue has room again: what waits for it goes out (on
  // the runtime, so the outbox's thread never waits for a log), and the
  // pump looks again.
  log->log.set_wake([poster = poster, weak_log = std::weak_ptr<LogCell>(log),
                     weak_room = std::weak_ptr<net::Notify>(room)] {
    // Both pointers are weak because the log holds this callback itself. A strong pointer to its
    // own cell would form a cycle, and the log would never be freed.
    poster->post([weak_log, weak_room] {
      if (auto cell = weak_log.lock()) {
        std::lock_guard guard(cell->lock);
        cell->log.flush();
      }
      if (auto r = weak_room.lock()) r->notify();
    });
  });
  // Loopback streams are left out here, so the reset after the grace period applies to QUIC
  // streams opened by the peer.
  const bool peer_opened_quic = !initiated_locally && std::holds_alternative<net::Stream>(send);
  auto send_state = std::make_shared<SendState>(executor(), std::move(send));
  {
    std::lock_guard guard(streams_lock);
    streams.emplace(id, StreamEntry{remote_id_hex, conn_id, initiated_locally, std::move(admitted), log, room,
                                    send_state});
  }
  // A connection that closed while this stream was being opened has already
  // had its streams dropped: this one goes the same way (its pump still
  // reads what arrived and ends).
  bool conn_gone = false;
  {
    // This check has to come after the row is inserted. A check made only before it would leave a
    // gap in which the connection closes and the new row stays behind.
    std::lock_guard guard(conns_lock);
    conn_gone = !conns.contains(conn_id);
  }
  if (conn_gone) {
    std::lock_guard guard(streams_lock);
    streams.erase(id);
  }
  // Its reader here subscribes before the pump reads the first byte.
  if (!initiated_locally && routed && !conn_gone) {
    // The hook is copied under its lock and called with no lock held, so it can call
    // subscribe_stream_in_process, which takes streams_lock and the log's lock.
    PeerStreamHook hook;
    {
      std::lock_guard guard(peer_hook_lock);
      hook = peer_hook;
    }
    if (hook) {
      hook(PeerStream{id, conn_id, remote_id_hex, std::vector<std::string>(subnets->begin(), subnets->end()),
                      loopback});
    }
  }
  // The pump takes over the receiving side and shares the log, the notifier and the send state. It
  // therefore goes on reading even if the row has been erased from the map.
  asio::co_spawn(*ctx,
                 read_pump(std::move(recv), std::move(log), std::move(room), std::move(send_state), peer_opened_quic,
                           conn_id, remote_id_hex),
                 asio::detached);
  return id;
}

awaitable<void> NetHost::Core::accept_streams(net::Connection conn, std::uint64_t conn_id, std::string remote_id_hex,
                                              std::shared_ptr<const trust::Admitted> admitted) {
  // Runs until the first accept that fails. Both halves are built from the same stream value, and
  // the row is registered as opened by the peer.
  for (;;) {
    auto stream = co_await net::async_accept_bi(endpoint, conn, use_awaitable);
    if (!stream) co_return;
    register_stream(conn_id, remote_id_hex, admitted, SendHalf(*stream), RecvSide(*stream), false);
  }
}

awaitable<void> NetHost::Core::read_pump(RecvSide recv, std::shared_ptr<LogCell> cell,
                                         std::shared_ptr<net::Notify> room, std::shared_ptr<SendState> send,
                                         bool peer_opened, std::uint64_t conn_id, std::string remote_id_hex) {
  const bool tracing = ipc::wedge_trace_enabled();
  const std::function<void()> wake = [weak_room = std::weak_ptr<net::Notify>(room)] {
    if (auto r = weak_room.lock()) r->notify();
  };
  // Stays empty when the peer ends the stream cleanly; any text here makes the log finish with an
  // error.
  std::optional<std::string> end_error;
  try {
    for (bool reading = true; reading;) {
      // Room first: a retentive log at its cap, a subscriber whose queue is
      // full, or a byte budget with nothing delivered to give way holds the
      // pump here, and the transport's flow control holds the peer.
      bool held_by_budget = false;
      for (;;) {
        Hold hold = Hold::none;
        {
          // Flushing first sends on what waited for the subscriber, so has_room judges the state
          // after that. The wake callback goes in with the question, and both steps happen under
          // one lock.
          std::lock_guard guard(cell->lock);
          cell->log.flush();
          hold = cell->log.has_room(wake);
        }
        if (hold == Hold::none) break;
        // Making room is tried once for each chunk to be read. If the second look still says
        // budget, the flag is set and the pump falls through to the wait instead of looping
        // without a pause. The cell's lock is already released here, which it must be, because
        // make_room takes streams_lock and then the lock of each matching log, this one included.
        if (hold == Hold::budget && !held_by_budget) {
          held_by_budget = true;
          net::host_trace().note(net::kTracePumpHeld, remote_id_hex);
          // Other logs of the connection and of the peer may hold chunks
          // their subscribers already got: they give way first.
          make_room(conn_id, remote_id_hex, true);
          continue;
        }
        // Being woken is no promise of room: the loop goes round and asks the log again. A false
        // result ends the pump with an error, so readers can tell this from a clean end.
        if (!co_await room->wait()) {
          end_error = "the network host stopped";
          reading = false;
          break;
        }
      }
      if (!reading) break;
      auto chunk = co_await read_chunk(endpoint, recv);
      if (!chunk) {
        end_error = chunk.error().message();
        break;
      }
      // A chunk read has three outcomes: an error, handled above, an empty optional for a clean
      // end, and bytes to append.
      if (!*chunk) break;
      const auto& bytes = **chunk;
      const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (!tracing) {
        std::lock_guard guard(cell->lock);
        cell->log.append(view);
        continue;
      }
      const auto asked = std::chrono::steady_clock::now();
      // The same append as above, with the wait for the lock measured. The time is taken right
      // after the lock is acquired, so it leaves out the append itself.
      std::lock_guard guard(cell->lock);
      const auto waited = micros_since(asked);
      auto& counters = stream_trace_counters();
      counters.appends.fetch_add(1, std::memory_order_relaxed);
      counters.append_wait_total_us.fetch_add(waited, std::memory_order_relaxed);
      auto max = counters.append_wait_max_us.load(std::memory_order_relaxed);
      // Raises the maximum without a lock. A failed exchange loads the current value into max, so
      // the loop ends as soon as another pump has stored something at least as large. With waited
      // at 40 and max read as 25, another pump storing 60 makes the exchange fail, max becomes 60,
      // and 40 is dropped.
      while (waited > max && !counters.append_wait_max_us.compare_exchange_weak(max, waited)) {
      }
      cell->log.append(view);
    }
  } catch (const std::exception& e) {
    end_error = e.what();
  }
  {
    // A clean end, a read error, a stop of the host and a caught exception all come through here,
    // so subscribers learn that nothing more follows.
    std::lock_guard guard(cell->lock);
    cell->log.finish(std::move(end_error));
  }
  // Started on the timer strand because sleep_for, which it calls first, touches the set of timers
  // without a lock.
  if (peer_opened && !stopping.load(std::memory_order_acquire)) {
    asio::co_spawn(*timer_strand, reset_if_unanswered(std::move(cell), std::move(send)), asio::detached);
  }
}

awaitable<void> NetHost::Core::reset_if_unanswered(std::shared_ptr<LogCell> cell, std::shared_ptr<SendState> send) {
  if (!co_await sleep_for(stream_timings.unanswered_grace)) co_return;
  {
    std::lock_guard guard(cell->lock);
    // One subscription at any time counts as an answer, even if that reader has left since.
    if (cell->log.ever_subscribed()) co_return;
  }
  // If the side was used, the exchange is not reached and ended stays as it was. Otherwise the
  // exchange decides between this and stop_stream: whichever of them sees false is the one that
  // resets the stream.
  if (send->used.load(std::memory_order_acquire) || send->ended.exchange(true)) co_return;
  // Nobody here answers it: our side ends, the stream closes, and the peer
  // may open another in its place.
  if (auto* quic = std::get_if<net::Stream>(&send->half)) quic->reset(UNANSWERED_STREAM_CODE);
}

awaitable<void> NetHost::Core::reap_rows() {
  for (;;) {
    // One pass each second until the host stops. A row that becomes ready just after a pass
    // therefore stays about a second longer.
    const bool woke = co_await sleep_for(std::chrono::seconds(1));
    if (!woke) break;
    reap_rows_now();
    // Counts of the host trace that no later event followed are written
    // once their minute is up.
    net::host_trace().flush();
  }
  co_return;
}

// Gives true only if the whole time passed and the host is not stopping, so callers leave on
// false. The timer lives in this coroutine, and its address is in the set only during the wait. A
// cancelled wait comes back as an error code instead of an exception, so the address is removed in
// that case too.
awaitable<bool> NetHost::Core::sleep_for(std::chrono::milliseconds d) {
  // Every step on the timer strand (the coroutine runs there).
  if (stopping.load(std::memory_order_acquire)) co_return false;
  asio::steady_timer timer(*timer_strand, d);
  timers.insert(&timer);
  auto wait = timer.async_wait(asio::experimental::as_tuple(use_awaitable));
  auto [ec] = co_await std::move(wait);
  timers.erase(&timer);
  const bool woke = !ec && !stopping.load(std::memory_order_acquire);
  co_return woke;
}

// Asks the logs of one connection, or of the whole peer, to give way. If a peer has connections 3
// and 5, a call for 3 with whole_peer reaches the logs of both, and without it only those of 3.
// The locks go streams_lock first, then one log at a time, as in reap_rows_now and streams, so a
// caller must hold neither.
void NetHost::Core::make_room(std::uint64_t conn_id, const std::string& remote_id_hex, bool whole_peer) {
  std::lock_guard guard(streams_lock);
  for (auto& [id, entry] : streams) {
    if (entry.conn_id != conn_id && !(whole_peer && entry.remote_id_hex == remote_id_hex)) continue;
    std::lock_guard log_guard(entry.log->lock);
    entry.log->log.make_room();
  }
}

void NetHost::Core::reap_rows_now() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> gone;
  std::vector<StreamEntry> dropped;  // released after the lock
  {
    std::lock_guard guard(streams_lock);
    for (auto it = streams.begin(); it != streams.end();) {
      bool done = false;
      // A row goes only when both directions are over. Our sending side must have ended and the
      // log must be finished; then either a reader has taken the end, or the linger time has
      // passed since the log finished. The linger leaves a late reader time to fetch the end.
      if (it->second.send->ended.load(std::memory_order_acquire)) {
        std::lock_guard log_guard(it->second.log->lock);
        const auto& log = it->second.log->log;
        done = log.finished() && (log.end_taken() || now - log.finished_at() >= stream_timings.finished_row_linger);
      }
      if (done) {
        gone.push_back(it->first);
        dropped.push_back(std::move(it->second));
        it = streams.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The second part of an entry in open_ops is a stream id, so entries that lead to a dropped row
  // go with it. This happens after streams_lock is released, so the two locks are not held
  // together.
  if (!gone.empty()) {
    std::lock_guard guard(open_ops_lock);
    std::erase_if(open_ops, [&](const auto& op) { return std::ranges::find(gone, op.second) != gone.end(); });
  }
}

// ---- opening -------------------------------------------------------------------------

std::uint64_t NetHost::Core::open_loopback_pair(std::uint64_t conn_id, const std::string& remote_id_hex,
                                                bool routed) {
  auto [operator_end, peer_end] = net::make_duplex_pipe(executor());
  // Both rows share one empty set, so loopback streams are listed without subnets.
  auto none = std::make_shared<const trust::Admitted>();
  // The peer row first: with nothing registered in between, it has the id
  // just below the operator row's.
  (void)register_stream(conn_id, remote_id_hex, none, SendHalf(std::move(peer_end.writer)),
                        RecvSide(std::move(peer_end.reader)), false, routed);
  // If the counter stands at 7 and nothing else registers, the peer row gets 7 and this one 8, and
  // 8 is returned. When routed is set, the hook for the peer row has been called before this row
  // exists.
  return register_stream(conn_id, remote_id_hex, none, SendHalf(std::move(operator_end.writer)),
                         RecvSide(std::move(operator_end.reader)), true);
}

std::expected<std::uint64_t, IoError> NetHost::open_stream(std::uint64_t conn_id) {
  Core* core = core_.get();
  std::optional<net::Connection> conn;
  std::string remote_hex;
  std::shared_ptr<const trust::Admitted> admitted;
  {
    // Everything the open needs is copied out under the lock, so conns_lock is not held while the
    // peer is waited for.
    std::lock_guard guard(core->conns_lock);
    auto it = core->conns.find(conn_id);
    if (it == core->conns.end()) return std::unexpected(no_such_conn(conn_id));
    remote_hex = it->second.remote_id_hex;
    admitted = it->second.admitted;
    conn = it->second.conn;
  }
  // The loopback connection: in-process, so not bounded.
  if (!conn) return core->open_loopback_pair(conn_id, remote_hex);
  // An open waits only for the peer's stream credit: past the bound, that
  // is what it says.
  const auto bound_text = op_bound_text(core->op_bound());
  auto opened = bounded_block_on<std::uint64_t>(
      *core, [core, conn = *conn, conn_id, remote_hex, admitted]() -> awaitable<std::expected<std::uint64_t, IoError>> {
        auto stream = co_await net::async_open_bi(core->endpoint, conn, use_awaitable);
        if (!stream) co_return std::unexpected(other_error(stream.error().message()));
        // If the caller gave up while the open was under way, no row is registered, since nobody
        // would learn its id.
        if (co_await cancelled()) co_return std::unexpected(other_error("stream open abandoned"));
        co_return core->register_stream(conn_id, remote_hex, admitted, SendHalf(*stream), RecvSide(*stream), true);
      });
  // The timeout is recognised by its text alone. This text and the one bounded_block_on reports
  // must stay the same, or callers get the general message instead of the one about stream credit.
  if (!opened && opened.error().message == bound_text) {
    return std::unexpected(other_error(fmt::format("no stream credit from the peer on conn {}", conn_id)));
  }
  return opened;
}

std::expected<TunnelPair, IoError> NetHost::open_tunnel_pair() {
  // open_loopback_pair returns only the operator's id, so the peer's is found by comparing the
  // rows before and after. The lock keeps two tunnels from being opened at once, where one could
  // take the other's new row for its own.
  std::lock_guard tunnel(core_->tunnel_lock);
  const auto loopback = dial_loopback();
  // Takes streams_lock itself, so it must not be called with that lock held.
  auto peer_rows = [&] {
    std::vector<std::uint64_t> ids;
    std::lock_guard guard(core_->streams_lock);
    for (const auto& [id, entry] : core_->streams) {
      if (entry.conn_id == loopback.conn_id && !entry.initiated_locally) ids.push_back(id);
    }
    return ids;
  };
  const auto before = peer_rows();
  // Both ends belong to the tunnel: no reader here takes the peer row.
  const auto opened = core_->open_loopback_pair(loopback.conn_id, loopback.remote_id_hex, false);
  for (auto id : peer_rows()) {
    // With peer rows 4 before and 4 and 9 after, 9 is the new one, and the pair is the returned
    // operator id together with 9.
    if (std::ranges::find(before, id) == before.end()) return TunnelPair{opened, id};
  }
  // Reached when no new peer row is left, for example because the loopback connection was gone
  // from the map and register_stream erased the row again.
  return std::unexpected(other_error(std::string(LOOPBACK_PEER_MISSING)));
}

// ---- sending -------------------------------------------------------------------------

awaitable<std::expected<void, IoError>> NetHost::Core::write(std::shared_ptr<SendState> send, std::uint64_t stream_id,
                                                             net::Bytes data, bool finish) {
  // Sends on one stream go one after another, so the bytes of two callers do not mix. The checks
  // below come after the lock because an earlier send may have cut or finished the side while this
  // one waited.
  if (!co_await send->lock.lock()) co_return std::unexpected(other_error("send abandoned"));
  SendLockGuard locked{&send->lock};
  if (send->cut) co_return std::unexpected(other_error(cut_text(stream_id)));
  // Refused before any byte went anywhere: nothing is cut.
  if (send->finished) co_return std::unexpected(other_error(net::NetError{net::NetError::Kind::StreamFinished, 0, {}}.message()));
  // An empty send without finish succeeds and does not count as use. It still comes after the two
  // checks, so a cut or finished stream reports its error even for no bytes.
  if (data.empty() && !finish) co_return std::expected<void, IoError>{};
  // From here reset_if_unanswered counts the stream as answered; if the side has already ended,
  // the next check refuses the send.
  send->used.store(true, std::memory_order_release);
  if (send->ended.load(std::memory_order_acquire)) {
    co_return std::unexpected(other_error(fmt::format("stream {} was reset: nobody here answered it", stream_id)));
  }
  // Every way out from here on that does not set completed cuts the stream, a cancelled coroutine
  // included, because part of the data may already be with the transport.
  CutGuard guard{*send};
  if (auto* quic = std::get_if<net::Stream>(&send->half)) {
    auto write = net::async_write(endpoint, *quic, std::move(data), finish, use_awaitable);
    auto written = co_await std::move(write);
    if (!written) co_return std::unexpected(other_error(written.error().message()));
  } else {
    auto write = std::get<net::PipeWriter>(send->half).write(std::move(data), finish);
    auto written = co_await std::move(write);
    if (!written) {
      co_return std::unexpected(IoError::make(platform::IoErrorKind::broken_pipe, written.error().message()));
    }
  }
  guard.completed = true;
  if (finish) {
    // The two flags have different readers. finished is read under the send lock and gives later
    // sends the error for a finished stream, while ended is atomic so that reap_rows_now can look
    // without that lock.
    send->finished = true;
    send->ended.store(true, std::memory_order_release);
  }
  co_return std::expected<void, IoError>{};
}

std::expected<void, IoError> NetHost::send(std::uint64_t stream_id, std::string_view bytes, bool finish) {
  std::shared_ptr<SendState> send;
  {
    std::lock_guard guard(core_->streams_lock);
    auto it = core_->streams.find(stream_id);
    if (it == core_->streams.end()) return std::unexpected(no_such_stream(stream_id));
    // The shared pointer keeps the send state alive if the row is reaped while the send runs.
    send = it->second.send;
  }
  // The coroutine needs bytes of its own, because the view refers to memory of the caller.
  net::Bytes data(bytes.begin(), bytes.end());
  Core* core = core_.get();
  return bounded_block_on<void>(*core, [core, send, stream_id, data = std::move(data), finish]() mutable {
    return core->write(send, stream_id, std::move(data), finish);
  });
}

// ---- readers in this process ---------------------------------------------------------

void NetHost::set_peer_stream_hook(PeerStreamHook hook) {
  // register_stream reads the hook once for each new stream, so a new hook is not told of streams
  // registered before it was set.
  std::lock_guard guard(core_->peer_hook_lock);
  core_->peer_hook = std::move(hook);
}

std::expected<void, IoError> NetHost::subscribe_stream_in_process(std::uint64_t stream_id,
                                                                  std::shared_ptr<ClientSink> sink,
                                                                  std::uint64_t from_seq) {
  std::shared_ptr<LogCell> cell;
  std::shared_ptr<net::Notify> room;
  {
    std::lock_guard guard(core_->streams_lock);
    auto it = core_->streams.find(stream_id);
    if (it == core_->streams.end()) return std::unexpected(no_such_stream(stream_id));
    cell = it->second.log;
    room = it->second.room;
  }
  {
    std::lock_guard guard(cell->lock);
    cell->log.subscribe(std::move(sink), from_seq);
  }
  // The pump may be held because the log had no room, and a new subscriber can change that. The
  // notifier was copied out with the cell, so it stays valid even if the row has gone meanwhile.
  room->notify();
  return {};
}

void NetHost::release_stream(std::uint64_t stream_id, const ClientSink& sink) {
  std::shared_ptr<LogCell> cell;
  std::shared_ptr<net::Notify> room;
  {
    std::lock_guard guard(core_->streams_lock);
    auto it = core_->streams.find(stream_id);
    // A missing row is no error here: it may have been reaped before the reader let go.
    if (it == core_->streams.end()) return;
    cell = it->second.log;
    room = it->second.room;
  }
  bool released = false;
  {
    std::lock_guard guard(cell->lock);
    released = cell->log.release(sink);
  }
  // A pump held by the reader's queue looks again.
  if (released) room->notify();
}

void NetHost::stop_stream(std::uint64_t stream_id) {
  std::shared_ptr<SendState> send;
  {
    std::lock_guard guard(core_->streams_lock);
    auto it = core_->streams.find(stream_id);
    if (it == core_->streams.end()) return;
    send = it->second.send;
  }
  // Our side ends here; a send that comes later finds it ended and fails.
  send->used.store(true, std::memory_order_release);
  // The exchange tells whether our side had already ended, by a finish, a cut or a reset. Then
  // only the peer's direction is stopped, since a reset at this point could discard bytes of a
  // finished send that are still on their way.
  if (send->ended.exchange(true)) {
    if (auto* quic = std::get_if<net::Stream>(&send->half)) quic->stop(REFUSED_STREAM_CODE);
    return;
  }
  if (auto* quic = std::get_if<net::Stream>(&send->half)) {
    // A QUIC stream has two directions: reset ends what we send, and stop asks the peer to send no
    // more.
    quic->reset(REFUSED_STREAM_CODE);
    quic->stop(REFUSED_STREAM_CODE);
  } else {
    // Only the writer is within reach here, because the pipe's reader belongs to the pump.
    std::get<net::PipeWriter>(send->half).reset(REFUSED_STREAM_CODE);
  }
}

// ---- subscriptions and listing -------------------------------------------------------

std::expected<void, IoError> NetHost::subscribe_stream(std::uint64_t stream_id, const ipc::ConnHandle& conn,
                                                       std::uint64_t from_seq) {
  const bool tracing = ipc::wedge_trace_enabled();
  const auto asked = std::chrono::steady_clock::now();
  std::shared_ptr<LogCell> cell;
  std::shared_ptr<net::Notify> room;
  {
    std::lock_guard guard(core_->streams_lock);
    auto it = core_->streams.find(stream_id);
    if (it == core_->streams.end()) return std::unexpected(no_such_stream(stream_id));
    cell = it->second.log;
    room = it->second.room;
  }
  if (tracing) {
    const auto& counters = stream_trace_counters();
    log::raw(fmt::format("WEDGE_TRACE subscribe_stream stream={} streams_lock_wait_us={} drain_appends={} stream_appends={}",
                         stream_id, micros_since(asked), ipc::drain_appends.load(std::memory_order_relaxed),
                         counters.appends.load(std::memory_order_relaxed)));
  }
  auto sink = core_->sink_for(conn);
  // The sink is obtained before the log is touched, so a failure here leaves an existing
  // subscriber in place.
  if (!sink) return std::unexpected(std::move(sink.error()));
  const auto locking = std::chrono::steady_clock::now();
  std::uint64_t lock_wait = 0;
  std::uint64_t attach = 0;
  {
    std::lock_guard guard(cell->lock);
    // The times are taken under the lock but written out after it is released, so that logging
    // does not hold up the pump's appends.
    lock_wait = micros_since(locking);
    const auto attaching = std::chrono::steady_clock::now();
    cell->log.subscribe(std::move(*sink), from_seq);
    attach = micros_since(attaching);
  }
  // A pump that waited for the previous subscriber's queue looks again.
  room->notify();
  if (tracing) {
    const auto& counters = stream_trace_counters();
    log::raw(fmt::format("WEDGE_TRACE subscribe_stream stream={} streamlog_log_lock_wait_us={} attach_us={} "
                         "stream_append_wait_total_us={} stream_append_wait_max_us={}",
                         stream_id, lock_wait, attach, counters.append_wait_total_us.load(std::memory_order_relaxed),
                         counters.append_wait_max_us.load(std::memory_order_relaxed)));
  }
  return {};
}

void NetHost::unsubscribe_stream(std::uint64_t stream_id, const ipc::ConnWriter& conn) {
  std::shared_ptr<LogCell> cell;
  std::shared_ptr<net::Notify> room;
  {
    std::lock_guard guard(core_->streams_lock);
    auto it = core_->streams.find(stream_id);
    if (it == core_->streams.end()) return;
    cell = it->second.log;
    room = it->second.room;
  }
  bool detached = false;
  {
    std::lock_guard guard(cell->lock);
    detached = cell->log.detach(conn);
  }
  // The pump is woken only if something was detached; otherwise its situation has not changed.
  if (detached) room->notify();
}

std::vector<ipc::NetStreamInfo> NetHost::streams() const {
  std::vector<ipc::NetStreamInfo> out;
  // streams_lock is held for the whole listing and each log is locked in turn. One row is
  // consistent in itself, but two rows may show slightly different moments.
  std::lock_guard guard(core_->streams_lock);
  out.reserve(core_->streams.size());
  for (const auto& [id, entry] : core_->streams) {
    std::lock_guard log_guard(entry.log->lock);
    const auto& log = entry.log->log;
    out.push_back(ipc::NetStreamInfo{id, entry.conn_id, entry.remote_id_hex, log.next_seq(), log.finished(),
                                     entry.initiated_locally,
                                     std::vector<std::string>(entry.admitted->begin(), entry.admitted->end())});
  }
  return out;
}

void NetHost::set_retentive(std::uint64_t stream_id, std::size_t cap) {
  std::shared_ptr<net::Notify> room;
  {
    std::lock_guard guard(core_->streams_lock);
    auto it = core_->streams.find(stream_id);
    if (it == core_->streams.end()) return;
    std::lock_guard log_guard(it->second.log->lock);
    it->second.log->log.set_retentive(cap);
    room = it->second.room;
  }
  // A pump held at the old cap has to look again, as the new one may leave room.
  room->notify();
}

std::optional<Drained> NetHost::drain_stream(std::uint64_t stream_id) {
  std::shared_ptr<LogCell> cell;
  std::shared_ptr<net::Notify> room;
  {
    std::lock_guard guard(core_->streams_lock);
    auto it = core_->streams.find(stream_id);
    // An empty optional means there is no such stream, which differs from a Drained that carries
    // nothing.
    if (it == core_->streams.end()) return std::nullopt;
    cell = it->second.log;
    room = it->second.room;
  }
  Drained drained;
  {
    std::lock_guard guard(cell->lock);
    drained = cell->log.drain();
  }
  // Draining may have brought a retentive log below its cap, so the pump checks for room again.
  room->notify();
  return drained;
}

// An empty optional stands for an unknown stream, and zero for a known one whose log holds
// nothing.
std::optional<std::size_t> NetHost::held_chunks(std::uint64_t stream_id) const {
  std::lock_guard guard(core_->streams_lock);
  auto it = core_->streams.find(stream_id);
  if (it == core_->streams.end()) return std::nullopt;
  std::lock_guard log_guard(it->second.log->lock);
  return it->second.log->log.held();
}

}  // namespace kiv::mesh
