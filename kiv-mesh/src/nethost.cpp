// The network host: start and shutdown, connection registration, the
// incoming-connection path, the connection watcher, presence, dialling, the
// loopback connection and the op tables. Streams are in streams.cpp.
#include <fmt/format.h>

#include "core.hpp"
#include "kiv/base/log.hpp"
#include "kiv/net/host_trace.hpp"
#include "kiv/trust/seedproof_exchange.hpp"
#include "kiv/platform/thread.hpp"
#include "kiv/store/peeraddrs.hpp"

namespace kiv::mesh {
namespace {

// How long a shutdown waits for the runtime's tasks to end on their own
// once the endpoint and every wait are closed, before it stops the runtime.
constexpr std::chrono::seconds SHUTDOWN_SETTLE{5};

net::MeshBind mesh_bind(const BindMode& bind) {
  switch (bind.kind) {
    case BindMode::Kind::Default:
      return net::MeshBind::default_sockets();
    case BindMode::Kind::LoopbackOnly:
      return net::MeshBind::loopback();
    case BindMode::Kind::FixedPort:
      return net::MeshBind::fixed_port(bind.port);
  }
  return net::MeshBind::default_sockets();
}

// An address that cannot be written as JSON becomes null, so callers need no catch of their own.
json::Json addr_json(const net::EndpointAddr& addr) {
  try {
    return net::endpoint_addr_to_json(addr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The text of an address's first path, for trace lines.
std::string first_path_text(const net::EndpointAddr& addr) {
  if (addr.addrs.empty()) return "?";
  if (auto* ip = std::get_if<net::IpAddr>(&addr.addrs[0])) return ip->addr;
  if (auto* relay = std::get_if<net::RelayAddr>(&addr.addrs[0])) return relay->url;
  return "?";
}

}  // namespace

// Writes the bound in its shortest form: 250 ms gives "250ms", 2000 gives "2s", 1500 gives "1.5s",
// and zero or less gives "0ns".
std::string op_bound_text(std::chrono::milliseconds bound) {
  const auto ms = bound.count();
  std::string written;
  if (ms <= 0) {
    written = "0ns";
  } else if (ms < 1000) {
    written = fmt::format("{}ms", ms);
  } else {
    written = fmt::format("{}", ms / 1000);
    if (const auto fraction = ms % 1000; fraction != 0) {
      // Padded to three digits so leading zeros survive: 1050 ms has fraction 50, written "050",
      // trimmed to "05", giving "1.05s". The trim stops because the fraction is not zero.
      std::string digits = fmt::format("{:03}", fraction);
      while (digits.back() == '0') digits.pop_back();
      written += "." + digits;
    }
    written += "s";
  }
  return fmt::format("broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer error",
                     written);
}

// ---- core ----------------------------------------------------------------------------

NetHost::Core::Core(NetHostConfig& config)
    : own_key(config.identity.public_key()),
      own_hex(proto::public_key_hex(config.identity.public_key())),
      secrets_source(std::move(config.secrets_source)),
      peer_addrs_file(config.peer_addrs_file),
      seed_hooks(std::move(config.seed_hooks)),
      budgets(config.budgets),
      stream_timings(config.streams) {
  ctx.emplace(2);
  // Keeps `run` from returning while the runtime has no task; `shutdown` drops it to let the
  // workers end.
  work.emplace(ctx->get_executor());
  timer_strand.emplace(asio::make_strand(*ctx));
  poster = std::make_shared<Poster>(ctx->get_executor());
}

// Starts the two threads that run every task of the host. If the second cannot start, the first is
// left running, and the caller must call `shutdown` to end it.
std::expected<void, IoError> NetHost::Core::start_workers() {
  try {
    for (int i = 0; i < 2; ++i) {
      {
        std::lock_guard guard(workers_lock);
        // Counted before the thread exists, so a shutdown cannot see zero while a worker has yet
        // to begin.
        ++workers_running;
      }
      workers.emplace_back([this] {
        platform::set_current_thread_name(NET_THREAD_NAME);
        try {
          ctx->run();
        } catch (const std::exception& e) {
          // The exception ends this worker only; it still counts itself out below, so shutdown
          // does not wait for it in vain.
          log::linef("NET_HOST", "a runtime thread ended on an exception: {}", e.what());
        }
        std::lock_guard guard(workers_lock);
        --workers_running;
        workers_done.notify_all();
      });
    }
  } catch (const std::system_error& e) {
    {
      std::lock_guard guard(workers_lock);
      // Takes back the count of the thread that failed to start.
      --workers_running;
    }
    return std::unexpected(other_error(fmt::format("cannot start the network runtime: {}", e.what())));
  }
  return {};
}

// Each exchange works on its own copy, so `set_seed_hooks` can replace the hooks while one is
// running.
std::optional<trust::SeedProofHooks> NetHost::Core::hooks_copy() const {
  std::lock_guard guard(hooks_lock);
  return seed_hooks;
}

// No value means that no proof is asked for, which differs from a source that returns an empty
// list.
std::optional<std::vector<trust::SubnetSecret>> NetHost::Core::current_secrets() const {
  if (!secrets_source) return std::nullopt;
  return secrets_source->secrets();
}

// Callers for the same client connection share one outbox. The lock is held across its creation,
// so two callers at once cannot start two writers for it.
std::expected<std::shared_ptr<ClientOutbox>, IoError> NetHost::Core::sink_for(const ipc::ConnHandle& conn) {
  std::lock_guard guard(sinks_lock);
  if (auto it = sinks.find(conn.get()); it != sinks.end()) return it->second;
  try {
    auto outbox = std::make_shared<ClientOutbox>(conn, budgets.outbox);
    sinks.emplace(conn.get(), outbox);
    return outbox;
  } catch (const std::system_error& e) {
    return std::unexpected(other_error(fmt::format("no writer thread for this client: {}", e.what())));
  }
}

// Closes what tasks wait on, lets the workers run dry, then stops and joins them, and only then
// drops the handles and the io_context. Only the first call does the work; a later one returns at
// once, even while the first is still under way.
void NetHost::Core::shutdown() {
  if (stopping.exchange(true, std::memory_order_acq_rel)) return;
  if (pair_host) pair_host->stop();
  if (endpoint) endpoint.close();
  // Posted to the timers' strand, so the cancels do not run alongside that strand's own tasks.
  asio::post(*timer_strand, [this] {
    for (auto* timer : timers) timer->cancel();
  });
  // Every wait of a read pump ends: its room, and the far end of a loopback pipe.
  {
    std::lock_guard guard(streams_lock);
    for (auto& [id, entry] : streams) {
      entry.room->close();
      if (auto* pipe = std::get_if<net::PipeWriter>(&entry.send->half)) pipe->reset(0);
    }
  }
  std::map<const ipc::ConnWriter*, std::shared_ptr<ClientOutbox>> outboxes;
  {
    std::lock_guard guard(sinks_lock);
    // Swapped out so that closing them happens without `sinks_lock`. The references are kept until
    // the end of the shutdown.
    outboxes.swap(sinks);
  }
  for (auto& [writer, outbox] : outboxes) outbox->close();

  // From here `run` returns by itself as soon as no task is left.
  work.reset();
  {
    std::unique_lock guard(workers_lock);
    // Waits until both workers have counted themselves out, for at most `SHUTDOWN_SETTLE`.
    if (!workers_done.wait_for(guard, SHUTDOWN_SETTLE, [&] { return workers_running == 0; })) {
      log::line("NET_HOST", "runtime tasks still running at shutdown; stopping them");
    }
  }
  // Makes `run` return even with tasks left, so the joins below do not wait for those tasks to
  // finish.
  ctx->stop();
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
  // Handles are dropped while the io_context still exists, then the
  // io_context takes every task that had not ended with it.
  {
    std::lock_guard guard(streams_lock);
    streams.clear();
  }
  {
    std::lock_guard guard(conns_lock);
    conns.clear();
  }
  // Assigning an empty endpoint drops the handle here, before the io_context it was bound on is
  // destroyed.
  endpoint = net::Endpoint();
  if (pair_host) pair_host->release_endpoints();
  timer_strand.reset();
  // The poster was built on the io_context's executor, so it stops before the reset below.
  poster->stop();
  ctx.reset();
  outboxes.clear();
}

// Connections to the same peer share one account, so opening more of them does not raise the
// peer's budget. The map holds weak references; the rows in `conns` keep the account alive.
std::shared_ptr<ByteAccount> NetHost::Core::peer_account(const std::string& remote_id_hex) {
  std::lock_guard guard(peers_lock);
  // Peers whose every connection went are forgotten as others come.
  std::erase_if(peers, [](const auto& peer) { return peer.second.expired(); });
  auto& slot = peers[remote_id_hex];
  auto account = slot.lock();
  // Either the peer is new, and the lookup just made an empty slot, or its last holder let go
  // after the sweep above.
  if (!account) {
    account = std::make_shared<ByteAccount>(budgets.per_peer);
    slot = account;
  }
  return account;
}

// ---- start -----------------------------------------------------------------------------

std::expected<std::shared_ptr<NetHost>, IoError> NetHost::start(NetHostConfig config) {
  // The core moves the secrets source and seed hooks out of `config`, so code below must read them
  // from `core`.
  auto core = std::make_shared<Core>(config);
  net::BindOptions options;
  options.secret = config.identity.secret_bytes();
  options.alpns = {std::string(net::kMeshAlpn), std::string(PAIR_ALPN)};
  options.relay = config.relay;
  options.skip_local_discovery = config.no_local_discovery;
  options.bind = mesh_bind(config.bind);
  options.timings = config.timings;
  // With a seed proof to pass, a peer is unproven until it has.
  options.admission = core->secrets_source != nullptr;
  // Meet endpoints bind as the main one does, but never on its fixed port.
  net::BindOptions meet_options = options;
  meet_options.secret = {};  // each meet endpoint has the identity of its rendezvous
  if (config.bind.kind == BindMode::Kind::FixedPort) meet_options.bind = net::MeshBind::default_sockets();
  // Bound before the workers start, so a failed bind has no threads to end.
  auto endpoint = net::bind_endpoint(*core->ctx, std::move(options));
  if (!endpoint) return std::unexpected(other_error(endpoint.error().message()));
  core->endpoint = std::move(*endpoint);
  if (config.pairing) {
    // The pair host takes the core's endpoint, so it is built only after that endpoint is in
    // place.
    core->pair_host = std::make_unique<PairHost>(*core->ctx, core->endpoint, std::move(meet_options),
                                                 std::move(*config.pairing));
  }
  if (auto started = core->start_workers(); !started) {
    // Closes the bound endpoint and joins a worker that may already be running.
    core->shutdown();
    return std::unexpected(started.error());
  }
  asio::co_spawn(*core->ctx, core->accept_loop(), asio::detached);
  asio::co_spawn(*core->timer_strand, core->reap_rows(), asio::detached);
  if (core->pair_host) core->pair_host->spawn_meet_holder();
  // From here the destructor of `NetHost` is what shuts the core down.
  return std::shared_ptr<NetHost>(new NetHost(std::move(core)));
}

NetHost::~NetHost() { core_->shutdown(); }

// ---- connections -----------------------------------------------------------------------

Dialed NetHost::Core::register_conn(const net::Connection& conn, trust::Admitted admitted) {
  // Makes the connection visible: row first, then the presence event, then its two tasks. The
  // order matters for a connection that is already closed, since the watcher then finds a row to
  // erase and its disconnect event follows the connect event.
  const std::string remote_hex = conn.remote_id_hex();
  const std::uint64_t id = next_conn_id.fetch_add(1, std::memory_order_relaxed);
  auto shared_admitted = std::make_shared<const trust::Admitted>(std::move(admitted));
  // The receive window is set aside in the account, so bytes the peer may send before being held
  // back already count against the connection's budget.
  auto account = std::make_shared<ByteAccount>(budgets.per_conn, net::kConnReceiveWindow);
  auto peer = peer_account(remote_hex);
  {
    std::lock_guard guard(conns_lock);
    conns.emplace(id, ConnRow{remote_hex, conn, shared_admitted, std::move(account), std::move(peer)});
  }
  {
    std::lock_guard guard(presence_lock);
    presence.emit(ipc::PRESENCE_CONNECTED, id, remote_hex);
  }
  asio::co_spawn(*ctx, watch_conn(conn, id, remote_hex), asio::detached);
  asio::co_spawn(*ctx, accept_streams(conn, id, remote_hex, shared_admitted), asio::detached);
  return {id, remote_hex};
}

awaitable<void> NetHost::Core::watch_conn(net::Connection conn, std::uint64_t conn_id, std::string remote_id_hex) {
  (void)co_await net::async_closed(endpoint, conn, use_awaitable);
  {
    // The row goes before the event is sent, so a client that hears of the disconnect no longer
    // finds the connection by its id.
    std::lock_guard guard(conns_lock);
    conns.erase(conn_id);
  }
  {
    std::lock_guard guard(presence_lock);
    presence.emit(ipc::PRESENCE_DISCONNECTED, conn_id, remote_id_hex);
  }
  forget_conn(conn_id);
}

// Drops the streams and op records of a closed connection. The three locks are taken one after
// another, not nested, so this sets no lock order between those tables.
void NetHost::Core::forget_conn(std::uint64_t conn_id) {
  std::vector<std::uint64_t> gone;
  // Moved out of the map so that the entries' destructors run at the end of the function.
  std::vector<StreamEntry> dropped;  // released after the lock
  {
    std::lock_guard guard(streams_lock);
    for (auto it = streams.begin(); it != streams.end();) {
      if (it->second.conn_id == conn_id) {
        gone.push_back(it->first);
        dropped.push_back(std::move(it->second));
        it = streams.erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    std::lock_guard guard(dial_ops_lock);
    std::erase_if(dial_ops, [&](const auto& op) { return op.second == conn_id; });
  }
  if (!gone.empty()) {
    std::lock_guard guard(open_ops_lock);
    // These records name streams, not connections, so they are matched through the ids gathered
    // above: if streams 3 and 4 went, the ops that opened 3 and 4 go too.
    std::erase_if(open_ops, [&](const auto& op) { return std::ranges::find(gone, op.second) != gone.end(); });
  }
}

awaitable<void> NetHost::Core::accept_loop() {
  for (;;) {
    auto incoming = co_await net::async_accept_incoming(endpoint, use_awaitable);
    // No value from the endpoint ends the loop for good.
    if (!incoming) co_return;
    // A strand per connection: its exchange races the bound (see bounded_block_on).
    asio::co_spawn(asio::make_strand(*ctx), handle_incoming(std::move(*incoming)), asio::detached);
  }
}

awaitable<void> NetHost::Core::handle_incoming(net::Incoming incoming) {
  using namespace asio::experimental::awaitable_operators;
  // Takes one incoming connection through handshake, proof and admission to registration. A
  // failure at any step returns before `register_conn`, so no row and no presence event appear for
  // it.
  auto conn = co_await net::async_accept(endpoint, incoming, use_awaitable);
  if (!conn) co_return;
  // Pairing is split off by protocol before the proof, so a pairing connection needs no subnet
  // secret and gets no row in `conns`.
  if (conn->alpn() == PAIR_ALPN) {
    // Without pairing, dropping it closes it.
    if (pair_host) co_await pair_host->serve_pairing(std::move(*conn));
    co_return;
  }
  auto secrets = current_secrets();
  if (!secrets) {
    // Without a secrets source the peer is registered with an empty admission record, and its
    // address is not recorded.
    register_conn(*conn, {});
    co_return;
  }
  // The dialler's exchange runs under its dial bound; this side's under the
  // same bound, so a peer that goes silent mid-exchange costs one bound.
  asio::steady_timer timer(co_await asio::this_coro::executor, op_bound());
  auto exchange = trust::serve_seed_proof(endpoint, *conn, own_key, trust::ProofRole::Acceptor, std::move(*secrets),
                                          hooks_copy(), addr_json(endpoint.addr()));
  // The first side to finish cancels the other. The timer reports through a tuple, so its
  // cancellation is a result and not an exception.
  auto proved = co_await (std::move(exchange) || timer.async_wait(asio::experimental::as_tuple(use_awaitable)));
  // Index 1 means the timer won; index 0 without a value means the exchange ended but the proof
  // failed. Both are traced alike.
  if (proved.index() != 0 || !std::get<0>(proved)) {
    net::host_trace().note(net::kTraceProofFailed, first_path_text(incoming.remote_addr()));
    co_return;
  }
  // The endpoint was bound with admission on, so the proven peer must be admitted before its
  // connection is registered and its streams are accepted.
  auto admitted = co_await net::async_admit(endpoint, *conn, use_awaitable);
  if (!admitted) co_return;
  register_conn(*conn, std::move(*std::get<0>(proved)));
  record_observed_addr(*conn);
}

void NetHost::Core::record_observed_addr(const net::Connection& conn) {
  // A peer that proved its membership is found again where it came from: a
  // node whose relayed address changed is reachable again once it dials.
  if (peer_addrs_file.empty()) return;
  auto addr = conn.remote_addr();
  if (addr.addrs.empty()) return;
  // A failed write is only logged; the connection stays registered.
  auto put = store::peer_addrs_put(peer_addrs_file, conn.remote_id_hex(), addr_json(addr));
  if (!put) log::linef("NET_HOST", "peer address of {} not recorded: {}", conn.remote_id_hex(), put.error().message);
}

// ---- status ----------------------------------------------------------------------------

std::size_t NetHost::conn_count() const {
  // Counts the loopback connection too once it has been dialled, as it has a row in the same map.
  std::lock_guard guard(core_->conns_lock);
  return core_->conns.size();
}

std::string NetHost::node_id_hex() const { return core_->own_hex; }

std::optional<std::string> NetHost::remote_id_hex(std::uint64_t conn_id) const {
  std::lock_guard guard(core_->conns_lock);
  auto it = core_->conns.find(conn_id);
  if (it == core_->conns.end()) return std::nullopt;
  return it->second.remote_id_hex;
}

std::optional<trust::Admitted> NetHost::conn_admitted(std::uint64_t conn_id) const {
  std::lock_guard guard(core_->conns_lock);
  auto it = core_->conns.find(conn_id);
  if (it == core_->conns.end()) return std::nullopt;
  // Copied while the lock is held, so the result stays valid after the row is erased.
  return *it->second.admitted;
}

json::Json NetHost::dialable_addr() const { return addr_json(core_->endpoint.addr()); }

net::EndpointAddr NetHost::endpoint_addr() const { return core_->endpoint.addr(); }

json::Json NetHost::remote_addr(std::uint64_t conn_id) const {
  // The handle is copied out so that the address is asked for without `conns_lock`. Unknown ids,
  // the loopback row and a connection with no known path all give null.
  net::Connection conn;
  {
    std::lock_guard guard(core_->conns_lock);
    auto it = core_->conns.find(conn_id);
    if (it == core_->conns.end() || !it->second.conn) return nullptr;
    conn = *it->second.conn;
  }
  auto addr = conn.remote_addr();
  if (addr.addrs.empty()) return nullptr;
  return addr_json(addr);
}

// ---- presence --------------------------------------------------------------------------

std::expected<void, IoError> NetHost::subscribe_presence(const ipc::ConnHandle& conn, std::uint64_t from_seq) {
  // The sink is fetched first, so `sinks_lock` and `presence_lock` are not held together. The log
  // has one subscriber, and a new one replaces it without notice.
  auto sink = core_->sink_for(conn);
  if (!sink) return std::unexpected(std::move(sink.error()));
  std::lock_guard guard(core_->presence_lock);
  core_->presence.subscribe(std::move(*sink), from_seq);
  return {};
}

void NetHost::unsubscribe_presence(const ipc::ConnWriter& conn) {
  std::lock_guard guard(core_->presence_lock);
  (void)core_->presence.detach(conn);
}

// Forgets the client's outbox and then closes it outside the lock. The map is keyed by the
// writer's address, so a stale entry would hand the old outbox to a later writer at that address.
// A client without an outbox is ignored.
void NetHost::release_client(const ipc::ConnWriter& conn) {
  std::shared_ptr<ClientOutbox> outbox;
  {
    std::lock_guard guard(core_->sinks_lock);
    auto it = core_->sinks.find(&conn);
    if (it == core_->sinks.end()) return;
    outbox = std::move(it->second);
    core_->sinks.erase(it);
  }
  outbox->close();
}

// Exchanges already running keep the hooks they copied; later ones see the new set.
void NetHost::set_seed_hooks(std::optional<trust::SeedProofHooks> hooks) {
  std::lock_guard guard(core_->hooks_lock);
  core_->seed_hooks = std::move(hooks);
}

// ---- pairing ---------------------------------------------------------------------------

bool NetHost::pairing_enabled() const { return core_->pair_host != nullptr; }

PairHost* NetHost::pair_host() const { return core_->pair_host.get(); }

// Blocks the calling thread until the join ends, so a call from a runtime worker would tie up one
// of the two threads.
std::expected<std::string, JoinFail> NetHost::pair_join(const std::string& subnet, const std::string& code,
                                                        const std::optional<net::EndpointAddr>& responder) {
  if (!core_->pair_host) return std::unexpected(JoinFail::other("pairing is not served by this network host"));
  if (core_->stopping.load(std::memory_order_acquire)) return std::unexpected(JoinFail::other("network host stopped"));
  // On a strand of its own: the join races its limits with `||`.
  auto done = asio::co_spawn(asio::make_strand(*core_->ctx), core_->pair_host->join_subnet(subnet, code, responder),
                             asio::use_future);
  try {
    // If the io_context is destroyed with the join unfinished, the future throws a broken promise,
    // which is reported below as a stopped host.
    return done.get();
  } catch (const std::exception&) {
    return std::unexpected(JoinFail::other("network host stopped"));
  }
}

// ---- bounded operations ----------------------------------------------------------------

std::chrono::milliseconds NetHost::op_bound() const { return core_->op_bound(); }

void NetHost::set_op_bound(std::chrono::milliseconds bound) {
  // A negative bound is stored as 0, since the unsigned value would otherwise become huge.
  core_->op_bound_ms.store(static_cast<std::uint64_t>(std::max<std::int64_t>(bound.count(), 0)),
                           std::memory_order_relaxed);
}

// Connects, proves membership when secrets are configured, gets admitted and registers, in that
// order. The lambda owns copies of the address and hooks, since the coroutine reads them after
// suspending.
std::expected<Dialed, IoError> NetHost::dial(const net::EndpointAddr& addr) {
  Core* core = core_.get();
  return bounded_block_on<Dialed>(*core, [core, addr, hooks = core->hooks_copy()]() -> awaitable<std::expected<Dialed, IoError>> {
    auto connect = net::async_dial_mesh(core->endpoint, addr, use_awaitable);
    auto conn = co_await std::move(connect);
    if (!conn) co_return std::unexpected(other_error(conn.error().message()));
    trust::Admitted admitted;
    if (auto secrets = core->current_secrets()) {
      auto exchange = trust::serve_seed_proof(core->endpoint, *conn, core->own_key, trust::ProofRole::Dialer,
                                              std::move(*secrets), hooks, addr_json(core->endpoint.addr()));
      auto proved = co_await std::move(exchange);
      if (!proved) co_return std::unexpected(other_error(std::string(SEED_PROOF_FAILED)));
      admitted = std::move(*proved);
      auto raise = net::async_admit(core->endpoint, *conn, use_awaitable);
      // The proof passed but the endpoint would not admit the connection, so the caller gets an
      // error distinct from a failed proof.
      if (!co_await std::move(raise)) co_return std::unexpected(other_error("connect failed: too many connections"));
    }
    // Cut by the bound at the last moment: the caller hears of the bound,
    // so the connection must not stay behind, registered and unreported.
    if (co_await cancelled()) co_return std::unexpected(other_error("dial abandoned"));
    co_return core->register_conn(*conn, std::move(admitted));
  });
}

// Makes the host's connection to itself on first use and returns the same id afterwards. The lock
// is held throughout, so two first calls cannot create two rows. No presence event is sent and no
// watcher started, so the row stays until shutdown.
Dialed NetHost::dial_loopback() {
  std::lock_guard slot(core_->loopback_lock);
  if (core_->loopback) return {*core_->loopback, core_->own_hex};
  const std::uint64_t id = core_->next_conn_id.fetch_add(1, std::memory_order_relaxed);
  // Its pairs' pipes hold what they hold per stream: no connection window.
  auto account = std::make_shared<ByteAccount>(core_->budgets.per_conn);
  auto peer = core_->peer_account(core_->own_hex);
  {
    std::lock_guard guard(core_->conns_lock);
    // The empty connection marks the row as loopback; code that uses `conn` must check it first.
    core_->conns.emplace(id, ConnRow{core_->own_hex, std::nullopt, std::make_shared<const trust::Admitted>(),
                                     std::move(account), std::move(peer)});
  }
  core_->loopback = id;
  return {id, core_->own_hex};
}

void NetHost::record_dial_op(std::uint64_t op_id, std::uint64_t conn_id) {
  std::lock_guard guard(core_->dial_ops_lock);
  // A repeated op id takes the newer connection.
  core_->dial_ops.insert_or_assign(op_id, conn_id);
}

std::optional<std::uint64_t> NetHost::conn_for_dial_op(std::uint64_t op_id) const {
  std::lock_guard guard(core_->dial_ops_lock);
  // Gives nothing for an unknown op, and also once the connection has closed, because
  // `forget_conn` removes its records.
  auto it = core_->dial_ops.find(op_id);
  if (it == core_->dial_ops.end()) return std::nullopt;
  return it->second;
}

void NetHost::record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id) {
  std::lock_guard guard(core_->open_ops_lock);
  // A repeated op id takes the newer stream. The record goes when the stream's connection is
  // forgotten, if the stream is still in the table then.
  core_->open_ops.insert_or_assign(op_id, stream_id);
}

std::optional<std::uint64_t> NetHost::stream_for_open_op(std::uint64_t op_id) const {
  std::lock_guard guard(core_->open_ops_lock);
  auto it = core_->open_ops.find(op_id);
  if (it == core_->open_ops.end()) return std::nullopt;
  return it->second;
}

}  // namespace kiv::mesh
