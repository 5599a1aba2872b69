// The network host: the daemon process's one door to the mesh.
//
// It holds the node's QUIC endpoint, bound with the node identity (its
// endpoint id is the node's public key) and the ALPNs "kiv-core/net/0" and
// "kiv-core/pair/0", and a private runtime of two worker threads named
// "kiv-broker-net" on which all of its network work runs. It accepts
// incoming connections, dials peers, and gives every connection and every
// stream an id counted from 1 that is never reused. Started with pairing, it
// hands every incoming pairing connection to the pairing host, runs its
// meet holder, and runs joins for the broker (`pair_join`).
//
// Admission: when the host has a source of subnet secrets, every mesh
// connection, dialled or accepted, passes the seed proof before it is
// registered (kiv/trust/seedproof_exchange.hpp). The dialling side
// fails the dial with "seed-proof failed: peer is not a subnet member" when
// the peer is admitted nowhere; the accepting side closes the connection.
// The exchange on the accepting side is bounded by the op bound too. A
// registered connection keeps its admitted subnets, which every reader of
// its streams sees (`conn_admitted`, and `admitted` in the stream listing).
// A host without a secrets source registers every mesh connection at once,
// with no admitted subnets. Pairing connections are never registered: the
// pairing host serves them, or, without pairing, they are closed.
//
// Presence: registering a connection emits "connected" and its end emits
// "disconnected", numbered from 0, to the one presence subscriber (the last
// to subscribe). The loopback connection emits nothing.
//
// Streams (kiv/mesh/logs.hpp): every stream of a registered
// connection has a log that its read pump fills; one client at a time
// subscribes to it. When a connection closes, its row, its streams' entries
// and the op ids that name them are dropped (a subscriber still gets every
// chunk its stream's pump read and the end); the loopback connection never
// closes.
//
// Stream credit: a stream the peer opened and finished that no local client
// subscribed to or sent on is reset by this side (UNANSWERED_STREAM_CODE)
// after a grace, so the peer gets its credit back. An open that waits for
// the peer's stream credit until the op bound fails with "no stream credit
// from the peer on conn {id}".
//
// Budgets (kiv/mesh/logs.hpp, `ByteBudgets`): what peers send that no
// local client has taken yet is held up to 4 MiB per stream, 16 MiB per
// connection and 64 MiB per peer id across its connections, the transport's
// windows of a stream and of a connection included (2 and 8 MiB). Past a
// budget the oldest chunks a subscriber already got make room; when there
// are none, the stream's read pump stops reading, so the peer's sends wait
// for credit (and its broker's sends end at their bound) until a client
// subscribes, drains, or the data of another stream of that connection or
// peer gives way. A pump held so is counted in the "NET_HOST:" trace
// ("pump held by a budget"). A client's outbox holds 8 MiB of frames at
// most before its streams wait; a subscribe replays as it drains.
//
// Rows: a stream whose two directions ended leaves the listing once its end
// reached a subscriber or a drain, or after a linger (60 s) otherwise; the
// loopback connection's row stays.
//
// Bounds: `dial`, `open_stream` on a QUIC connection and `send` block the
// calling thread while their work runs on the runtime, for at most the op
// bound (10 s at start, `set_op_bound` changes it for operations that start
// afterwards). Past it the work is abandoned and the caller gets an error of
// kind other: "broker QUIC op exceeded the 10s bound (peer unresponsive) —
// failing as an ordinary per-peer error". A send that is cut short, by the
// bound or by a failed write, resets the stream's sending side, so the peer
// sees an error and not a clean end after half a record; later sends on it
// fail. A send refused before it reached the transport (the side already
// finished: "stream already finished") cuts nothing. Blocking operations must be called from threads outside the
// runtime, never from the host's own tasks.
//
// Errors: I/O errors of kind not found for an unknown id ("no such conn {}",
// "no such stream {}"), kind other with the transport's own text otherwise.
//
// Clients: frames for a broker client go through its outbox
// (kiv/mesh/sink.hpp); `release_client` ends it once the client's
// connection has ended.
//
// Dropping the host closes the endpoint, ends every task and joins its
// threads; nothing of it runs on afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/base/json.hpp"
#include "kiv/ipc/conn.hpp"
#include "kiv/ipc/net_msg.hpp"
#include "kiv/mesh/logs.hpp"
#include "kiv/mesh/pairhost.hpp"
#include "kiv/trust/seed_grading.hpp"
#include "kiv/net/endpoint.hpp"
#include "kiv/platform/stream.hpp"
#include "kiv/proto/identity.hpp"

namespace kiv::mesh {

using platform::IoError;

inline constexpr std::string_view NET_THREAD_NAME = "kiv-broker-net";
inline constexpr std::string_view PAIR_ALPN = "kiv-core/pair/0";
inline constexpr std::chrono::milliseconds DEFAULT_OP_BOUND{10'000};

inline constexpr std::string_view SEED_PROOF_FAILED = "seed-proof failed: peer is not a subnet member";
inline constexpr std::string_view LOOPBACK_PEER_MISSING = "loopback peer row not registered";

// Which local addresses the endpoint binds.
struct BindMode {
  enum class Kind { Default, LoopbackOnly, FixedPort };
  Kind kind = Kind::Default;
  std::uint16_t port = 0;  // FixedPort only

  static BindMode default_sockets() { return {Kind::Default, 0}; }
  static BindMode loopback_only() { return {Kind::LoopbackOnly, 0}; }
  static BindMode fixed_port(std::uint16_t port) { return {Kind::FixedPort, port}; }
  friend bool operator==(const BindMode&, const BindMode&) = default;
};

// How long the host keeps what nobody takes; tests shorten them.
struct StreamTimings {
  // A stream the peer opened and finished, that no local client subscribed
  // to or sent on, is reset this long after the peer finished: its credit
  // goes back to the peer, so a peer that opens and forgets streams does
  // not use up the streams it may open.
  std::chrono::milliseconds unanswered_grace{5'000};
  // A stream whose two directions ended leaves the listing once its end
  // reached a subscriber (or a drain took it), else this long after.
  std::chrono::milliseconds finished_row_linger{60'000};
};

// The application code of the reset of an unanswered stream ("un").
inline constexpr std::uint64_t UNANSWERED_STREAM_CODE = 0x756e;

struct NetHostConfig {
  net::MeshRelay relay;
  proto::NodeIdentity identity;
  // Absent: no seed proof is run and connections are admitted nowhere.
  std::shared_ptr<trust::SubnetSecretSource> secrets_source;
  BindMode bind;
  bool no_local_discovery = false;
  net::TransportTimings timings{};
  StreamTimings streams{};
  ByteBudgets budgets{};
  // Absent: no pairing; incoming pairing connections are closed and
  // `pair_join` is not served.
  std::optional<PairHostConfig> pairing{};
  // Where a proven accepted peer's observed address is stored (the node's
  // `identity/peer-addrs.json`); empty: nowhere.
  std::filesystem::path peer_addrs_file{};
  // The membership hooks of every seed proof from the first connection on
  // (`set_seed_hooks` replaces them); absent: the exchange grades without
  // roster information and ends without roster gossip or seed transfer.
  std::optional<trust::SeedProofHooks> seed_hooks{};
};

struct Dialed {
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;
  friend bool operator==(const Dialed&, const Dialed&) = default;
};

struct TunnelPair {
  std::uint64_t operator_id = 0;
  std::uint64_t peer_id = 0;
};

// A stream a peer opened (or the peer row of a loopback stream), as the
// host registered it.
struct PeerStream {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string remote_id_hex;  // proven by the connection
  std::vector<std::string> admitted;  // the connection's admitted subnets
  bool loopback = false;  // on the node's connection to itself
};

// Told of every stream a peer opens, before its first byte is read, on the
// thread that registered it (a runtime thread, or the caller of a loopback
// open). It must not block.
using PeerStreamHook = std::function<void(const PeerStream&)>;

// The application code of a stream a reader here refused ("rf").
inline constexpr std::uint64_t REFUSED_STREAM_CODE = 0x7266;

// "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an
// ordinary per-peer error", the bound written as 10s, 1.5s, 150ms or 0ns.
std::string op_bound_text(std::chrono::milliseconds bound);

class NetHost {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<NetHost>, IoError> start(NetHostConfig config);
  ~NetHost();
  NetHost(const NetHost&) = delete;
  NetHost& operator=(const NetHost&) = delete;

  // ---- status ------------------------------------------------------------------------

  std::size_t conn_count() const;
  std::string node_id_hex() const;
  std::optional<std::string> remote_id_hex(std::uint64_t conn_id) const;
  // The subnets the seed proof admitted the connection's peer to.
  std::optional<trust::Admitted> conn_admitted(std::uint64_t conn_id) const;
  // This endpoint's address as JSON (null when it does not serialise), and unserialised.
  json::Json dialable_addr() const;
  net::EndpointAddr endpoint_addr() const;
  // The peer's address on a connection; null for an unknown id, the
  // loopback connection, or a connection that knows no path.
  json::Json remote_addr(std::uint64_t conn_id) const;

  // ---- presence ----------------------------------------------------------------------

  // Makes `conn` the presence subscriber and replays the held events from
  // `from_seq`. Fails only when no writer can be started for the client.
  [[nodiscard]] std::expected<void, IoError> subscribe_presence(const ipc::ConnHandle& conn, std::uint64_t from_seq);
  void unsubscribe_presence(const ipc::ConnWriter& conn);

  // ---- bounded operations ------------------------------------------------------------

  std::chrono::milliseconds op_bound() const;
  void set_op_bound(std::chrono::milliseconds bound);

  [[nodiscard]] std::expected<Dialed, IoError> dial(const net::EndpointAddr& addr);
  // The node's connection to itself: created at the first call, the same
  // one afterwards. Never fails and is not bounded.
  Dialed dial_loopback();
  [[nodiscard]] std::expected<std::uint64_t, IoError> open_stream(std::uint64_t conn_id);
  // Two loopback streams wired to each other: (operator id, peer id).
  [[nodiscard]] std::expected<TunnelPair, IoError> open_tunnel_pair();
  // Writes `bytes` in order, then finishes the sending side when `finish`.
  [[nodiscard]] std::expected<void, IoError> send(std::uint64_t stream_id, std::string_view bytes, bool finish);

  void record_dial_op(std::uint64_t op_id, std::uint64_t conn_id);
  std::optional<std::uint64_t> conn_for_dial_op(std::uint64_t op_id) const;
  void record_stream_open_op(std::uint64_t op_id, std::uint64_t stream_id);
  std::optional<std::uint64_t> stream_for_open_op(std::uint64_t op_id) const;

  // ---- streams -----------------------------------------------------------------------

  [[nodiscard]] std::expected<void, IoError> subscribe_stream(std::uint64_t stream_id, const ipc::ConnHandle& conn,
                                                              std::uint64_t from_seq);
  void unsubscribe_stream(std::uint64_t stream_id, const ipc::ConnWriter& conn);
  std::vector<ipc::NetStreamInfo> streams() const;
  void set_retentive(std::uint64_t stream_id, std::size_t cap);
  std::optional<Drained> drain_stream(std::uint64_t stream_id);
  std::optional<std::size_t> held_chunks(std::uint64_t stream_id) const;

  // ---- readers in this process ------------------------------------------------------
  //
  // The stream router reads the streams peers open: the hook names each new
  // one (streams this node opened stay with their opener, and the peer rows
  // of tunnel pairs with the tunnel), and it subscribes with a sink of its
  // own. Its subscription counts as a local subscriber for the reset of
  // unanswered streams; a client that subscribes later takes the stream
  // over (the sink is told).

  void set_peer_stream_hook(PeerStreamHook hook);
  [[nodiscard]] std::expected<void, IoError> subscribe_stream_in_process(std::uint64_t stream_id,
                                                                         std::shared_ptr<ClientSink> sink,
                                                                         std::uint64_t from_seq);
  // Gives the stream back from `sink` as though it had read nothing
  // (`StreamLog::release`), for a client to subscribe from 0.
  void release_stream(std::uint64_t stream_id, const ClientSink& sink);
  // Refuses a stream: resets this side's sending half and asks the peer to
  // stop sending (REFUSED_STREAM_CODE). Later sends on it fail. Does not block.
  void stop_stream(std::uint64_t stream_id);

  // ---- clients -----------------------------------------------------------------------

  // Ends the outbox of a client whose connection has ended.
  void release_client(const ipc::ConnWriter& conn);
  // Replaces the hooks that every later seed proof gets.
  void set_seed_hooks(std::optional<trust::SeedProofHooks> hooks);

  // ---- pairing -----------------------------------------------------------------------

  // Whether the host was started with pairing.
  bool pairing_enabled() const;
  // Joins `subnet` with `code` (kiv/mesh/pairhost.hpp), at `responder` or
  // through the meeting: "joined subnet '…'" or why not. Runs on the
  // runtime to its end, without the op bound (the pairing has limits of its
  // own), while the calling thread waits; never call it from the runtime.
  [[nodiscard]] std::expected<std::string, JoinFail> pair_join(const std::string& subnet, const std::string& code,
                                                               const std::optional<net::EndpointAddr>& responder);
  // The pairing host, for tests; null without pairing.
  PairHost* pair_host() const;

  struct Core;

 private:
  explicit NetHost(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace kiv::mesh
