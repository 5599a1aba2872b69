/*
 * Hands over seeds, keyed by parent process id, through a small daemon on a local socket. A put
 * stores a seed in the SeedMap shared by the connections, and a take removes and returns it, so
 * one stored seed is given out once. On the server, handle_seed_connection serves requests until
 * something fails or a stop is taken. On the client, each call goes through exchange, which opens
 * a fresh connection for one request and one reply. request_stop then keeps pinging until a ping
 * fails or its budget is spent.
 */
#include "kiv/lifecycle/seed.hpp"

#include <utility>
#include <vector>

#include "kiv/ipc/names.hpp"
#include "kiv/lifecycle/config.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::lifecycle {

namespace {

using ipc::Envelope;
using ipc::IoErrorKind;

// False means that the reply could not be written; the connection loop then ends.
[[nodiscard]] bool reply(ipc::ServedConn& connection, std::string_view kind, json::Json payload) {
  return connection.send(Envelope::make(std::string(kind), std::move(payload))).has_value();
}

// Serves one connection until the peer goes, a frame cannot be read, a seed
// payload does not decode or finds no room, a reply cannot be written or a
// stop was taken. Whatever ends it is reported nowhere.
void handle_seed_connection(ipc::ServedConn& connection, SeedMap& table) {
  for (;;) {
    auto frame = connection.read_frame();
    if (!frame) return;
    const std::string& kind = frame->kind;
    if (kind == kSeedPutKind) {
      auto seed = json::decode<Seed>(frame->payload);
      if (!seed) return;
      // put takes its seed by value, so this copy is still whole and can be sent back in the
      // reply. A full table ends the connection without a reply, which the client sees as a failed
      // read.
      if (!table.put(*seed)) return;
      if (!reply(connection, kSeedResultKind, SeedResult{std::move(*seed)}.to_json())) return;
    } else if (kind == kSeedTakeKind) {
      auto request = TakeReq::from_json(frame->payload);
      if (!request) return;
      // No seed for this parent is a normal answer: the reply goes out with an empty result.
      auto taken = table.take(request->parent_pid);
      if (!reply(connection, kSeedResultKind, SeedResult{std::move(taken)}.to_json())) return;
    } else if (kind == kStopKind) {
      // An acknowledgement that cannot be written leaves the daemon running.
      if (!reply(connection, kStoppingKind, nullptr)) return;
      connection.stop_server();
      return;
    } else if (kind == kPingKind) {
      if (!reply(connection, kPongKind, nullptr)) return;
    }
    // Any other kind is passed over; the connection stays open.
  }
}

// A client's connection: connect, bound the waits, send the hello.
std::expected<ipc::Connection, IoError> open_seed_connection(std::string_view name, const SeedPeer& peer) {
  // A folder takes precedence over an owner, and with neither the default connect is used.
  auto connection = peer.folder  ? platform::LocalStream::connect_in(name, *peer.folder)
                    : peer.owner ? platform::LocalStream::connect_to_user(name, *peer.owner)
                                 : ipc::connect(name);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Both waits are bounded before the hello is sent, so a daemon that accepts but never answers
  // cannot hang the client.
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

json::Result<TakeReq> TakeReq::from_json(const json::Json& value) { return json::decode<TakeReq>(value); }
json::Json TakeReq::to_json() const { return json::encode(*this); }

json::Result<SeedResult> SeedResult::from_json(const json::Json& value) { return json::decode<SeedResult>(value); }
json::Json SeedResult::to_json() const { return json::encode(*this); }

// ---- server ------------------------------------------------------------------------------------

bool SeedMap::put_locked(Seed& seed) {
  const auto key = seed.parent_pid;
  if (seeds_.size() >= capacity_ && !seeds_.contains(key)) return false;
  seeds_.insert_or_assign(key, std::move(seed));
  return true;
}

bool SeedMap::put(Seed seed) {
  // Filled only when the first attempt finds the table full, so the usual put makes no process
  // lookups.
  std::vector<std::uint32_t> parents;
  {
    std::lock_guard guard(lock_);
    if (put_locked(seed)) return true;
    parents.reserve(seeds_.size());
    for (const auto& [parent, stored] : seeds_) parents.push_back(parent);
  }
  // Full: the processes are looked up without the lock, then the seeds of
  // those that ended go.
  std::erase_if(parents, [](std::uint32_t parent) { return platform::pid_alive(parent); });
  std::lock_guard guard(lock_);
  for (auto parent : parents) seeds_.erase(parent);
  // The table may have filled again while the lock was released, so the capacity is checked anew.
  // False means that too few parents had ended to make room.
  return put_locked(seed);
}

std::optional<Seed> SeedMap::take(std::uint32_t parent_pid) {
  std::lock_guard guard(lock_);
  // Finding and removing are one step under the lock, so two takers of the same parent cannot both
  // get the seed.
  auto node = seeds_.extract(parent_pid);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

std::size_t SeedMap::size() const {
  std::lock_guard guard(lock_);
  return seeds_.size();
}

ipc::ServeLimits seed_serve_limits() {
  ipc::ServeLimits limits;
  limits.tag = std::string(kDaemonTag);
  limits.max_open = 64;
  // Both read deadlines are ten seconds: one for a connection that sends nothing, one for a frame
  // that has begun.
  limits.idle_deadline = std::chrono::milliseconds(10'000);
  limits.frame_deadline = std::chrono::milliseconds(10'000);
  limits.max_frame = kMaxSeedFrame;
  limits.write_deadline = kReplyWait;
  // The stop barrier of `request_stop` ends when the daemon has finished.
  limits.hold_name = true;
  return limits;
}

std::expected<std::unique_ptr<SeedServer>, IoError> SeedServer::bind(std::string name,
                                                                    std::shared_ptr<SeedMap> table) {
  // The handler owns a share of the table, so the table lives at least as long as the server that
  // uses it.
  auto server = ipc::LocalServer::bind(name, seed_serve_limits(), [table = std::move(table)](ipc::ServedConn& conn) {
    handle_seed_connection(conn, *table);
  });
  if (!server) return std::unexpected(std::move(server.error()));
  return std::unique_ptr<SeedServer>(new SeedServer(std::move(*server)));
}

std::expected<void, IoError> SeedServer::serve() { return server_->serve(); }

void SeedServer::stop() { server_->stop(); }

bool SeedServer::stop_requested() const { return server_->stop_requested(); }

// Binds and serves in one call. The server object is local, so it is destroyed as soon as serving
// ends.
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

// Success means that a reply arrived; its content is not looked at. A seed that was refused shows
// up as an error, because the daemon closes the connection without replying.
std::expected<void, IoError> put_seed(std::string_view name, const Seed& seed) {
  auto reply = exchange(name, kSeedPutKind, seed.to_json());
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// An empty optional inside a success means that no seed was stored for this parent. A payload that
// does not decode becomes an invalid_data error.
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
    // Only the pauses are added up, so time spent inside the pings does not count towards the
    // budget.
    if (waited >= kStopBarrierBudget) {
      return std::unexpected(IoError::make(IoErrorKind::timed_out,
                                           "daemon acked stopping but kept answering past the stop barrier"));
    }
    // Any failed ping ends the wait, whatever its error. hold_name in seed_serve_limits ties this
    // moment to the daemon having finished.
    if (!ping(name, peer)) return {};
    platform::sleep_for(kStopBarrierPause);
    waited += kStopBarrierPause;
  }
}

}  // namespace kiv::lifecycle
