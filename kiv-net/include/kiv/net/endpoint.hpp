// The node's peer-to-peer QUIC endpoint: bind, dial, accept, streams.
//
// An endpoint is bound from a 32-byte Ed25519 secret; its id is the public
// key. Every connection proves both ends' keys in the TLS handshake: each
// side presents a self-signed certificate of its own key, the accepting side
// requires one from the dialler, a key that is not a valid Ed25519 point is
// refused, and a dial succeeds only when the peer holds the key of the id it
// dialled. A connection's `remote_id` is therefore the key its peer proved.
// Both sides insist on ALPN: a dial whose ALPN the peer does not list fails.
//
// Streams are bidirectional with real back-pressure: credit is returned to
// the sender only as the application reads, so a reader that stops reading
// stalls the writer. Reads give chunks of at most 65,536 bytes in order;
// the two directions of a stream end independently.
//
// An endpoint can be dialled by its id alone (an address with no direct IP
// address): every endpoint of this machine enters its id and addresses in a
// machine-local directory (in the user's private runtime folder) while it is
// open, and an endpoint with local discovery on also publishes its
// addresses to the local network over multicast DNS and finds other
// endpoints there by id. KIV_LOCAL_DISCOVERY=off switches local discovery
// off for the whole process. What a lookup finds is only a candidate: the
// handshake still proves the id, so a wrong answer costs one failed attempt.
// With relays (TURN servers the user provides), the endpoint holds an
// allocation on each and its address gains {"Relay": "<url>#<relayed
// ip:port>"} per live allocation; a peer's Relay entry is reached from our
// own allocation on the same relay, a half second after the direct
// addresses (or once they all failed), and QUIC runs end to end through it.
//
// Asynchronous operations take a callback and return a `Pending` handle that
// can cancel them. Callbacks run on the endpoint's own serial executor (never
// inside the caller's call), each exactly once; they must not block, and may
// call any operation here. `kiv/net/endpoint_asio.hpp` wraps every operation
// for Asio completion tokens (coroutines, cancellation, time-outs).
//
// Handles (`Endpoint`, `Incoming`, `Connection`, `Stream`) are cheap shared
// references. Dropping the last handle of a connection closes it (code 0);
// of a stream whose sending side was not finished, resets that side; of the
// endpoint, closes the endpoint. The io_context passed to `bind_endpoint`
// must outlive the endpoint's use; destroying it releases everything.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace asio {
class io_context;
}

namespace kiv::net {

using Bytes = std::vector<std::uint8_t>;
using PublicKey = std::array<std::uint8_t, 32>;
using SecretKey = std::array<std::uint8_t, 32>;

// The ALPN of mesh connections.
inline constexpr std::string_view kMeshAlpn = "kiv-core/net/0";

// Largest chunk a stream read returns.
inline constexpr std::size_t kMaxReadChunk = 65536;

// What a proven peer may send that nobody has read yet: per stream and per
// connection. The transport holds at most this much of a stream the
// application does not read (credit returns only as it reads).
inline constexpr std::uint64_t kStreamReceiveWindow = 2u << 20;
inline constexpr std::uint64_t kConnReceiveWindow = 8u << 20;

// ---- addresses ------------------------------------------------------------------------

struct IpAddr {
  std::string addr;  // "127.0.0.1:4433" or "[::1]:4433"
  friend bool operator==(const IpAddr&, const IpAddr&) = default;
};
struct RelayAddr {
  std::string url;
  friend bool operator==(const RelayAddr&, const RelayAddr&) = default;
};
struct CustomAddr {
  std::uint64_t id = 0;
  Bytes data;
  friend bool operator==(const CustomAddr&, const CustomAddr&) = default;
};
using TransportAddr = std::variant<IpAddr, RelayAddr, CustomAddr>;

// An endpoint id with the transport addresses where it may be reached.
struct EndpointAddr {
  PublicKey id{};
  std::vector<TransportAddr> addrs;
  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};

// The JSON form every reader and writer of addresses uses:
// {"id": "<64 hex>", "addrs": [{"Ip": "127.0.0.1:4433"}, {"Relay": "<url>"},
//  {"Custom": {"id": 7, "data": "<hex>"}}]}
nlohmann::ordered_json endpoint_addr_to_json(const EndpointAddr& addr);
// Refuses a missing or bad id (not 64 hex digits of a valid key), a missing
// or non-list `addrs`, and entries that are not one of the three kinds;
// unknown members of the object are ignored.
[[nodiscard]] std::expected<EndpointAddr, std::string> endpoint_addr_from_json(
    const nlohmann::ordered_json& value);
// An address with the id given by 64 hex digits of a valid key and no
// transport addresses; nothing for any other text.
std::optional<EndpointAddr> endpoint_addr_from_hex(std::string_view hex);

// 64 lower-case hex digits of a key.
std::string key_hex(const PublicKey& key);

// ---- bind options ---------------------------------------------------------------------

// One TURN relay (UDP, long-term credentials): `url` is "turn:<host>:<port>"
// and names the relay wherever addresses carry it; the credentials are used
// for the allocation only and never appear in a log line, an address or an
// error text.
struct RelayEntry {
  std::string url;
  std::string username;
  std::string credential;
  friend bool operator==(const RelayEntry&, const RelayEntry&) = default;
};

// The relay choice of an endpoint. `Default` and `Custom` both allocate on
// the relays in `relays`: for `Default` the caller fills them from the
// node's relay map (`<home>/relays.json`, see kiv/net/relays.hpp; there is
// no public relay, so none without that file), for `Custom` they are the
// caller's own. `Disabled` is direct paths only. KIV_RELAYS=off makes every
// endpoint of the process behave as `Disabled`.
enum class MeshRelayKind { Default, Custom, Disabled };
struct MeshRelay {
  MeshRelayKind kind = MeshRelayKind::Default;
  std::vector<RelayEntry> relays;
};

// Tag 0: default sockets (0.0.0.0:0 and [::]:0); tag 1: loopback only
// (127.0.0.1:0 and [::1]:0); any other tag: both families on `port`.
struct MeshBind {
  std::uint16_t tag = 0;
  std::uint16_t port = 0;
  static MeshBind default_sockets() { return {0, 0}; }
  static MeshBind loopback() { return {1, 0}; }
  static MeshBind fixed_port(std::uint16_t port) { return {2, port}; }
};

// The transport settings of every endpoint; tests shorten them.
struct TransportTimings {
  std::chrono::milliseconds keep_alive{15000};
  std::chrono::milliseconds idle_timeout{60000};
  // A handshake not complete by then fails (and frees its slot).
  std::chrono::milliseconds handshake_timeout{10000};
};

struct BindOptions {
  SecretKey secret{};
  std::vector<std::string> alpns;  // accepted on incoming connections
  MeshRelay relay;
  // True: no multicast DNS (neither publishing nor looking up there); the
  // machine-local directory is always used.
  bool skip_local_discovery = false;
  MeshBind bind;
  TransportTimings timings;
  // True: a connection is unproven until `Connection::admit` (the seed
  // proof): the peer is offered only what a proof needs, one stream it may
  // open on an accepted connection (none on a dialled one) and 128 KiB of
  // credit, and an accepted one holds a handshake slot (see `Endpoint`).
  // False: every connection is proven once its handshake completes.
  bool admission = false;
};

// ---- errors ------------------------------------------------------------------------------

struct EndpointError {
  enum class Kind { Bind, Connect };
  Kind kind = Kind::Bind;
  std::string detail;  // the transport's own text
  // "endpoint bind failed: {}" or "connect failed: {}"
  std::string message() const;
};

// Why a connection or stream operation did not complete, or why a
// connection ended.
struct NetError {
  enum class Kind {
    LocallyClosed,     // this side closed the connection (code, reason)
    ApplicationClosed, // the peer closed it with an application code (code, reason)
    TransportError,    // the peer or this side ended it with a transport error (code, reason)
    TimedOut,          // no traffic within the idle time-out
    EndpointClosed,    // the endpoint was closed
    StreamReset,       // the peer reset its sending side (code)
    StreamStopped,     // the peer no longer reads this stream (code)
    StreamFinished,    // write after finish
    Cancelled,         // the caller cancelled the operation
    Refused,           // the handshake failed (reason)
  };
  Kind kind = Kind::TransportError;
  std::uint64_t code = 0;
  std::string reason;
  std::string message() const;
  friend bool operator==(const NetError&, const NetError&) = default;
};

template <class T>
using Result = std::expected<T, NetError>;

template <class T>
using Callback = std::move_only_function<void(T)>;

// A running operation; `cancel` completes it with `Cancelled` unless it has
// already completed. Safe from any thread, any number of times.
class Pending {
 public:
  struct Op {
    virtual ~Op() = default;
    virtual void cancel() = 0;
  };
  Pending() = default;
  explicit Pending(std::shared_ptr<Op> op) : op_(std::move(op)) {}
  void cancel() const {
    if (op_) op_->cancel();
  }

 private:
  std::shared_ptr<Op> op_;
};

namespace detail {
class EndpointImpl;
class ConnImpl;
class StreamImpl;
class DialRace;
struct EndpointHandle;
struct ConnHandle;
struct StreamHandle;
struct Access;
}  // namespace detail

class Stream {
 public:
  Stream() = default;
  explicit operator bool() const { return handle_ != nullptr; }
  std::int64_t id() const;
  bool initiated_locally() const;

  // The next chunk (1 to 65,536 bytes) in stream order; nothing at the end
  // of the stream. Bytes already received are returned before any error.
  Pending read(Callback<Result<std::optional<Bytes>>> done) const;
  // Queues all of `data` (and the end of the stream when `finish`) and
  // completes when the transport has taken every byte, which waits while
  // the peer's credit is used up. Empty data with `finish` only finishes.
  Pending write(Bytes data, bool finish, Callback<Result<void>> done) const;
  // Abandons the sending side with an application code.
  void reset(std::uint64_t code) const;
  // Tells the peer this side reads no more.
  void stop(std::uint64_t code) const;

 private:
  friend class detail::ConnImpl;
  friend class detail::StreamImpl;
  std::shared_ptr<detail::StreamHandle> handle_;
};

class Connection {
 public:
  Connection() = default;
  explicit operator bool() const { return handle_ != nullptr; }

  // The key the peer proved in the handshake, and its hex form.
  const PublicKey& remote_id() const;
  std::string remote_id_hex() const;
  // The negotiated ALPN.
  const std::string& alpn() const;
  // The peer's id and the addresses of the connection's paths: connections
  // do not migrate, so that is the peer's address on the one path in use.
  EndpointAddr remote_addr() const;
  bool is_dialled() const;
  // Marks the peer proven (endpoints bound with `admission`): the peer is
  // offered 100 streams and 2 MiB per stream, 8 MiB per connection, and an
  // accepted connection leaves its handshake slot for the connection limit.
  // False when the connection limit is full (the connection is then closed)
  // or the connection has ended. Idempotent.
  Pending admit(Callback<bool> done) const;

  Pending open_bi(Callback<Result<Stream>> done) const;
  // The next stream the peer opens; fails once the connection is closed.
  Pending accept_bi(Callback<Result<Stream>> done) const;
  // Closes with an application code and reason; the peer sees them once
  // the handshake has completed (before that QUIC masks them).
  void close(std::uint64_t code, std::string_view reason) const;
  // Completes when the connection is closed, with the reason.
  Pending closed(Callback<NetError> done) const;

 private:
  friend class detail::ConnImpl;
  friend class detail::EndpointImpl;
  friend class detail::DialRace;
  friend class Incoming;
  std::shared_ptr<detail::ConnHandle> handle_;
};

// An incoming connection attempt, not yet accepted.
//
// Handshake slots: an Initial without a valid token from this endpoint is
// answered with a Retry and leaves no state, so only a source that reads
// what is sent to it gets a connection. An accepted connection holds a slot
// until its handshake completes (endpoints without `admission`) or it is
// admitted: at most 16 per source network (an IPv4 address, an IPv6 /64)
// and 256 in all. When they are full, a new attempt takes the place of the
// oldest handshake in progress of that source, or of the busiest source
// when all are full. Slots are outside the connection limit (1,024), which
// counts proven connections and dials only, so strangers that never finish
// their handshake or proof crowd out no member.
class Incoming {
 public:
  Incoming() = default;
  explicit operator bool() const { return handle_ != nullptr; }
  // The address the attempt came from; its id is all zero until the
  // handshake has proved the peer's key.
  EndpointAddr remote_addr() const;
  // Completes the handshake: the connection, or why it failed.
  Pending accept(Callback<Result<Connection>> done) const;

 private:
  friend class detail::EndpointImpl;
  std::shared_ptr<detail::ConnHandle> handle_;
};

class Endpoint {
 public:
  Endpoint() = default;
  explicit operator bool() const { return handle_ != nullptr; }

  asio::io_context& context() const;
  const PublicKey& public_key() const;
  // 64 lower-case hex digits of the public key.
  std::string id_hex() const;
  // This endpoint's address for other machines: its id and the concrete
  // local addresses (interface addresses with the bound ports, never
  // 0.0.0.0), loopback left out unless the endpoint is bound to loopback
  // only, then one Relay entry per live relay allocation. Read afresh on
  // each call, so a new interface address or allocation shows.
  EndpointAddr addr() const;
  // The relay choice the endpoint was bound with.
  const MeshRelay& relay() const;

  // Connects to `addr` asking for `alpn`. Every direct IP address of `addr`
  // is tried, a quarter second apart (at once after one fails), and the
  // first handshake to complete wins; the other attempts are closed. Relay
  // entries whose relay this endpoint holds a live allocation on start half
  // a second after the first direct attempt, or at once when there is no
  // direct attempt or every one failed; other Relay entries are skipped. An
  // address with neither a usable direct IP address nor a usable Relay
  // entry is looked up by its id (machine-local directory, then local
  // discovery when on); nothing found fails with "no address found for
  // endpoint <hex>", or with why its Relay entries could not be used. No time-out of its
  // own beyond the handshake's: callers bound the dial. Completes once the
  // handshake is confirmed and the peer proved `addr.id`.
  Pending dial(EndpointAddr addr, std::string alpn,
               Callback<std::expected<Connection, EndpointError>> done) const;
  // The next incoming connection attempt; nothing once the endpoint is closed.
  // An attempt that ended before it was taken (a refused handshake, say) is
  // offered all the same: its accept fails at once with why it ended.
  Pending accept_incoming(Callback<std::optional<Incoming>> done) const;
  // Closes every connection (code 0) and the sockets; pending accepts
  // complete with nothing. Idempotent.
  void close() const;
  // Connections held (in handshake, open, or closing), for diagnostics.
  std::size_t connection_count() const;

 private:
  friend class detail::EndpointImpl;
  friend struct detail::Access;
  std::shared_ptr<detail::EndpointHandle> handle_;
};

// Binds an endpoint whose work runs on `context` (on one strand of it),
// enters it in the machine-local directory and, unless
// `skip_local_discovery` is set or the process has local discovery off,
// publishes it on the local network.
[[nodiscard]] std::expected<Endpoint, EndpointError> bind_endpoint(asio::io_context& context,
                                                                   BindOptions options);

// The operations under the names the rest of the system uses.
inline const PublicKey& endpoint_public_key(const Endpoint& ep) { return ep.public_key(); }
inline std::string endpoint_id_hex(const Endpoint& ep) { return ep.id_hex(); }
inline EndpointAddr remote_addr(const Connection& c) { return c.remote_addr(); }
inline Pending dial_mesh(const Endpoint& ep, EndpointAddr addr,
                         Callback<std::expected<Connection, EndpointError>> done) {
  return ep.dial(std::move(addr), std::string(kMeshAlpn), std::move(done));
}

}  // namespace kiv::net
