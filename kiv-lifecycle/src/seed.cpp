#include "kiv/lifecycle/seed.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "kiv/ipc/names.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::lifecycle {

// What the accept loop shares with its connection threads, which may
// outlive the loop (and the server object) while their peers stay connected.
struct SeedServerState {
  std::shared_ptr<SeedMap> table;
  std::string name;
  std::atomic<bool> stop{false};
  // The server's listener while the server lives, so a stop can wake its
  // accept loop; cleared (under the lock) when the server goes.
  std::mutex listener_lock;
  ipc::Listener* listener = nullptr;
};

namespace {

using ipc::Envelope;
using ipc::IoErrorKind;

// Raises the stop flag, then wakes the accept loop through its listener, so
// the stop takes effect whatever became of the socket file. The loop may be
// gone already.
void raise_stop(SeedServerState& state) {
  state.stop.store(true, std::memory_order_seq_cst);
  std::lock_guard guard(state.listener_lock);
  if (state.listener != nullptr) state.listener->interrupt();
}

[[nodiscard]] bool reply(ipc::Connection& connection, std::string_view kind, json::Json payload) {
  return ipc::write_frame(connection, Envelope::make(std::string(kind), std::move(payload))).has_value();
}

// Serves one connection until the peer goes, a frame cannot be read, a seed
// payload does not decode, a reply cannot be written or a stop was taken.
// Whatever ends it is reported nowhere.
void handle_seed_connection(ipc::Connection connection, const std::shared_ptr<SeedServerState>& state) {
  if (!ipc::recv_hello(connection, ipc::Role::Brain)) return;
  for (;;) {
    auto frame = ipc::read_frame(connection);
    if (!frame) return;
    const std::string& kind = frame->kind;
    if (kind == kSeedPutKind) {
      auto seed = json::decode<Seed>(frame->payload);
      if (!seed) return;
      state->table->put(*seed);
      if (!reply(connection, kSeedResultKind, SeedResult{std::move(*seed)}.to_json())) return;
    } else if (kind == kSeedTakeKind) {
      auto request = TakeReq::from_json(frame->payload);
      if (!request) return;
      auto taken = state->table->take(request->parent_pid);
      if (!reply(connection, kSeedResultKind, SeedResult{std::move(taken)}.to_json())) return;
    } else if (kind == kStopKind) {
      // An acknowledgement that cannot be written leaves the daemon running.
      if (!reply(connection, kStoppingKind, nullptr)) return;
      raise_stop(*state);
      return;
    } else if (kind == kPingKind) {
      if (!reply(connection, kPongKind, nullptr)) return;
    }
    // Any other kind is passed over; the connection stays open.
  }
}

// A client's connection: connect, bound the waits, send the hello.
std::expected<ipc::Connection, IoError> open_seed_connection(std::string_view name, const SeedPeer& peer) {
  auto connection = peer.folder  ? platform::LocalStream::connect_in(name, *peer.folder)
                    : peer.owner ? platform::LocalStream::connect_to_user(name, *peer.owner)
                                 : ipc::connect(name);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto r = connection->set_read_timeout(peer.reply_wait); !r) return std::unexpected(std::move(r.error()));
  if (auto w = connection->set_write_timeout(peer.reply_wait); !w) return std::unexpected(std::move(w.error()));
  if (auto sent = ipc::send_hello(*connection, ipc::Role::Brain); !sent) return std::unexpected(std::move(sent.error()));
  return std::move(*connection);
}

// One request on a connection of its own, and its one reply.
std::expected<Envelope, IoError> exchange(std::string_view name, std::string_view kind, json::Json payload,
                                         const SeedPeer& peer = {}) {
  auto connection = open_seed_connection(name, peer);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto w = ipc::write_frame(*connection, Envelope::make(std::string(kind), std::move(payload))); !w) {
    return std::unexpected(std::move(w.error()));
  }
  return ipc::read_frame(*connection);
}

}  // namespace

// The one place that names the seed socket.
std::string seed_socket_name() { return ipc::seed_socket_name(); }

// ---- records ----------------------------------------------------------------------------------

json::Result<TakeReq> TakeReq::from_json(const json::Json& value) {
  auto f = json::Fields::open(value, "struct TakeReq");
  if (!f) return std::unexpected(f.error());
  TakeReq out;
  f->required(out.parent_pid, "parent_pid");
  return f->finish(out);
}

json::Json TakeReq::to_json() const { return json::Json{{"parent_pid", parent_pid}}; }

json::Result<SeedResult> SeedResult::from_json(const json::Json& value) {
  auto f = json::Fields::open(value, "struct SeedResult");
  if (!f) return std::unexpected(f.error());
  SeedResult out;
  f->optional(out.seed, "seed");
  return f->finish(std::move(out));
}

json::Json SeedResult::to_json() const {
  json::Json out = json::Json::object();
  if (seed) out["seed"] = seed->to_json();
  return out;
}

// ---- server ------------------------------------------------------------------------------------

void SeedMap::put(Seed seed) {
  std::lock_guard guard(lock_);
  const auto key = seed.parent_pid;
  seeds_.insert_or_assign(key, std::move(seed));
}

std::optional<Seed> SeedMap::take(std::uint32_t parent_pid) {
  std::lock_guard guard(lock_);
  auto node = seeds_.extract(parent_pid);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::expected<std::unique_ptr<SeedServer>, IoError> SeedServer::bind(std::string name,
                                                                    std::shared_ptr<SeedMap> table) {
  auto listener = ipc::bind(name);
  if (!listener) return std::unexpected(std::move(listener.error()));
  auto state = std::make_shared<SeedServerState>();
  state->table = std::move(table);
  state->name = std::move(name);
  std::unique_ptr<SeedServer> server(new SeedServer(std::move(*listener), state));
  std::lock_guard guard(state->listener_lock);
  state->listener = &server->listener_;
  return server;
}

SeedServer::~SeedServer() {
  std::lock_guard guard(state_->listener_lock);
  state_->listener = nullptr;
}

std::expected<void, IoError> SeedServer::serve() {
  for (;;) {
    auto connection = ipc::accept(listener_);
    // An accept that a stop interrupted ends the loop without an error; a
    // connection that came with the stop is closed unanswered.
    if (state_->stop.load(std::memory_order_seq_cst)) return {};
    if (!connection) return std::unexpected(std::move(connection.error()));
    try {
      std::thread(handle_seed_connection, std::move(*connection), state_).detach();
    } catch (const std::system_error&) {
      // No thread to serve it: the connection closes unanswered, as for any
      // connection that cannot be served.
    }
  }
}

void SeedServer::stop() { raise_stop(*state_); }

bool SeedServer::stop_requested() const { return state_->stop.load(std::memory_order_seq_cst); }

std::expected<void, IoError> serve(std::string_view name, std::shared_ptr<SeedMap> table) {
  auto server = SeedServer::bind(std::string(name), std::move(table));
  if (!server) return std::unexpected(std::move(server.error()));
  return (*server)->serve();
}

// ---- client -------------------------------------------------------------------------------------

std::expected<void, IoError> ping(std::string_view name) { return ping(name, SeedPeer{}); }

std::expected<void, IoError> ping(std::string_view name, const SeedPeer& peer) {
  auto reply = exchange(name, kPingKind, nullptr, peer);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->kind != kPongKind) return std::unexpected(IoError::make(IoErrorKind::invalid_data, "expected pong"));
  return {};
}

std::expected<void, IoError> put_seed(std::string_view name, const Seed& seed) {
  auto reply = exchange(name, kSeedPutKind, seed.to_json());
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

std::expected<std::optional<Seed>, IoError> take_seed(std::string_view name, std::uint32_t parent_pid) {
  auto reply = exchange(name, kSeedTakeKind, TakeReq{parent_pid}.to_json());
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto result = SeedResult::from_json(reply->payload);
  if (!result) return std::unexpected(IoError::make(IoErrorKind::invalid_data, result.error().message));
  return std::move(result->seed);
}

std::expected<void, IoError> request_stop(std::string_view name) { return request_stop(name, SeedPeer{}); }

std::expected<void, IoError> request_stop(std::string_view name, const SeedPeer& peer) {
  {
    auto reply = exchange(name, kStopKind, nullptr, peer);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->kind != kStoppingKind) {
      return std::unexpected(IoError::make(IoErrorKind::invalid_data, "expected stopping ack"));
    }
  }
  // The daemon raises its stop flag only after the acknowledgement, so a
  // ping may still be served for a moment; wait until none is.
  std::chrono::milliseconds waited{0};
  for (;;) {
    if (waited >= kStopBarrierBudget) {
      return std::unexpected(IoError::make(IoErrorKind::timed_out,
                                           "daemon acked stopping but kept answering past the stop barrier"));
    }
    if (!ping(name, peer)) return {};
    platform::sleep_for(kStopBarrierPause);
    waited += kStopBarrierPause;
  }
}

}  // namespace kiv::lifecycle
