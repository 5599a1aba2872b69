// The endpoint's engine: UDP sockets, connection-id routing, one ngtcp2
// connection per peer, stream buffers with flow-control credit, timers.
//
// Everything here runs on the endpoint's strand: every ngtcp2 and GnuTLS call
// of an endpoint, every change of its maps and buffers. Public operations
// post onto the strand; completions are posted back to it, so a user
// callback never runs inside an ngtcp2 call. Objects keep each other alive
// with shared pointers (connection <-> stream, endpoint <-> connection);
// closing a connection or the endpoint breaks those cycles, and the Registry
// service breaks them when the io_context is destroyed first.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "discovery.hpp"
#include "kiv/net/endpoint.hpp"
#include "kiv/platform/udp.hpp"
#include "localdir.hpp"
#include "tls.hpp"

namespace kiv::net::detail {

using Strand = asio::strand<asio::io_context::executor_type>;

// Length of every connection id this endpoint issues.
inline constexpr std::size_t kCidLen = 16;
// Receive credit per stream and per connection; returned only as the
// application reads.
inline constexpr std::uint64_t kStreamWindow = kStreamReceiveWindow;
inline constexpr std::uint64_t kConnWindow = kConnReceiveWindow;
inline constexpr std::uint64_t kMaxStreamsBidi = 100;
// What an unproven peer is offered (endpoints with admission): enough for
// the seed proof, whose largest frame is 65,540 bytes.
inline constexpr std::uint64_t kUnprovenWindow = 128u << 10;
// Handshake slots: connections accepted but not yet proven, per source
// network and in all.
inline constexpr std::size_t kMaxSlotsPerSource = 16;
inline constexpr std::size_t kMaxSlots = 256;
// How long a Retry token is good for.
inline constexpr std::chrono::seconds kRetryTokenLifetime{10};
// Incoming attempts queued for `accept_incoming` (an attempt that ended while
// queued counts until a new one needs its place), and connections per
// endpoint (proven ones and dials; handshake slots are apart).
inline constexpr std::size_t kMaxPendingIncoming = 64;
inline constexpr std::size_t kMaxConnections = 1024;
inline constexpr std::size_t kMaxUdpPayload = 1452;
inline constexpr std::size_t kMaxGsoSegments = 64;
// A dial starts its next address this long after the previous one unless
// that one has failed (or is already hearing from its peer).
inline constexpr std::chrono::milliseconds kDialStagger{250};
// How long an attempt that hears from its peer holds the next one back.
inline constexpr std::chrono::milliseconds kDialHoldBack{1000};
// Addresses one dial takes in, and how many wait for their attempt at once
// (the least likely give way): far more than a dial can try in any bound
// its caller sets, yet bounded however much is heard.
inline constexpr std::size_t kMaxDialAddrs = 1024;
inline constexpr std::size_t kMaxDialWaiting = 256;
// Transport numbers from here on name relay allocations (relay i is
// `kRelayTransportBase + i`); those below are the UDP sockets.
inline constexpr std::size_t kRelayTransportBase = std::size_t{1} << 20;
inline constexpr std::size_t kMaxRelayTransports = 64;
// Packets through a relay: at most this long, one datagram per send.
inline constexpr std::size_t kRelayUdpPayload = 1200;
// Relayed attempts of a dial start this long after its direct ones.
inline constexpr std::chrono::milliseconds kRelayDialDelay{500};
// A failed allocation is tried again after this, doubling up to the cap.
inline constexpr std::chrono::seconds kRelayRetryFirst{5};
inline constexpr std::chrono::seconds kRelayRetryMax{300};
// A live allocation is checked at the relay this often (and at once when a
// relayed handshake times out): a relay that restarted is noticed within
// this, not at the allocation's refresh minutes later. It also keeps a NAT
// binding on the way to the relay open.
inline constexpr std::chrono::seconds kRelayCheckEvery{10};
// Relayed candidates one dial takes.
inline constexpr std::size_t kMaxRelayCandidates = 16;

ngtcp2_tstamp now_ts();

// A connection id as a map key.
inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// A one-shot operation: completes exactly once, on the strand, through a
// post, so callbacks never run inside the engine's own calls.
template <class T>
class Op final : public Pending::Op, public std::enable_shared_from_this<Op<T>> {
 public:
  Op(Strand strand, Callback<T> cb, T cancelled)
      : strand_(std::move(strand)), cb_(std::move(cb)), cancelled_(std::move(cancelled)) {}

  bool done() const { return done_; }

  void complete(T value) {
    if (done_) return;
    done_ = true;
    on_cancel_ = nullptr;
    asio::post(strand_, [cb = std::move(cb_), v = std::move(value)]() mutable { cb(std::move(v)); });
  }

  void set_on_cancel(std::move_only_function<void()> f) { on_cancel_ = std::move(f); }

  void cancel() override {
    asio::post(strand_, [self = this->shared_from_this()] {
      if (self->done_) return;
      auto f = std::move(self->on_cancel_);
      self->complete(std::move(*self->cancelled_));
      if (f) f();
    });
  }

 private:
  Strand strand_;
  Callback<T> cb_;
  std::optional<T> cancelled_;
  std::move_only_function<void()> on_cancel_;
  bool done_ = false;
};

template <class T>
using OpPtr = std::shared_ptr<Op<T>>;

class EndpointImpl;
class ConnImpl;
class DialRace;
class TurnAllocation;

// Whether relays may run at all in this process: KIV_RELAYS=off says no.
bool relays_allowed();

// One relay of the endpoint's relay map and its allocation. Strand only,
// except `entry`, which never changes after the bind.
struct RelayTransport {
  RelayEntry entry;
  std::string host_port;
  bool usable = false;  // its URL is one this build can use
  std::shared_ptr<TurnAllocation> alloc;
  std::optional<platform::SocketAddress> relayed;  // while the allocation is live
  std::unique_ptr<asio::steady_timer> retry;
  std::chrono::seconds backoff = kRelayRetryFirst;
  std::chrono::milliseconds check_every = kRelayCheckEvery;
  std::string last_line;  // the state last logged
  std::uint64_t generation = 0;
};

class StreamImpl : public std::enable_shared_from_this<StreamImpl> {
 public:
  StreamImpl(std::shared_ptr<ConnImpl> conn, std::int64_t id, bool local)
      : conn(std::move(conn)), id(id), local(local) {}

  std::shared_ptr<ConnImpl> conn;
  const std::int64_t id;
  const bool local;

  // receiving side
  std::deque<Bytes> rx;
  std::size_t rx_front_off = 0;
  std::size_t rx_buffered = 0;
  bool rx_fin = false;
  std::optional<NetError> rx_err;
  std::deque<OpPtr<Result<std::optional<Bytes>>>> readers;

  // sending side: bytes [tx_base, tx_end) are held, [tx_sent, tx_end) not yet
  // given to the transport, [tx_base, tx_sent) given but not acknowledged.
  std::deque<Bytes> txq;
  std::uint64_t tx_base = 0, tx_sent = 0, tx_end = 0;
  bool fin_requested = false, fin_sent = false;
  std::optional<NetError> tx_err;
  struct PendingWrite {
    OpPtr<Result<void>> op;
    std::uint64_t end;
    bool fin;
  };
  std::deque<PendingWrite> writes;
  bool in_sendq = false;
  bool touched = false;
  bool transport_closed = false;

  bool has_unsent() const { return tx_sent < tx_end || (fin_requested && !fin_sent); }
  void read(OpPtr<Result<std::optional<Bytes>>> op);
  void write(Bytes data, bool fin, OpPtr<Result<void>> op);
  void reset(std::uint64_t code);
  void stop(std::uint64_t code);
  void pump();  // completes readers and writes that can complete
  void on_sent(std::uint64_t n, bool fin);
  void on_acked(std::uint64_t upto);
  void fail_all(const NetError& e);
  std::size_t fill_vecs(ngtcp2_vec* v, std::size_t max) const;
  void handle_dropped();
};

class ConnImpl : public TlsPeer, public std::enable_shared_from_this<ConnImpl> {
 public:
  enum class State { handshaking, established, closing, draining, closed };

  ConnImpl(std::shared_ptr<EndpointImpl> ep, std::size_t sock, platform::SocketAddress remote,
           bool server);
  ~ConnImpl() override;

  // Creates the transport state; false when that fails (nothing to undo).
  bool init_client(const std::string& alpn, const PublicKey& expected);
  bool init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& odcid);

  // TlsPeer
  ngtcp2_conn* quic_conn() override { return conn; }
  bool accept_peer_key(const PublicKey& key) override;
  void refuse_peer(std::string why) override;

  void on_packet(const platform::SocketAddress& from, std::span<const std::uint8_t> pkt);
  void after_io();  // events, then a write pass, then the timer
  void write_pass();
  void schedule_write();
  void on_writable();
  void update_pacing(ngtcp2_tstamp ts);
  void update_timer();
  void on_timer();

  void close_app(std::uint64_t code, std::string_view reason, NetError local);
  void close_transport(const ngtcp2_connection_close_error& ccerr, NetError local);
  void abort_silently(NetError e);  // no packet: straight to gone
  void remove();                     // leaves the endpoint's maps
  void abandon();                    // io_context gone: break cycles only

  void open_bi(OpPtr<Result<Stream>> op);
  bool admit();
  // Leaves the handshake slots for the connection limit.
  void prove();
  void accept_bi(OpPtr<Result<Stream>> op);
  void wait_closed(OpPtr<NetError> op);
  void accept_incoming(OpPtr<Result<Connection>> op, std::shared_ptr<ConnHandle> handle);

  std::shared_ptr<StreamImpl> add_stream(std::int64_t id, bool local);
  Stream make_stream_handle(const std::shared_ptr<StreamImpl>& s);
  void touch(StreamImpl* s);

  std::shared_ptr<EndpointImpl> ep;
  const std::size_t sock;
  platform::SocketAddress local_addr;
  const platform::SocketAddress remote;
  const bool server;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  State state = State::handshaking;
  std::optional<PublicKey> expected;
  PublicKey remote_key{};
  bool have_key = false;
  std::string alpn;
  std::string refusal;
  std::optional<NetError> close_error;
  bool hs_completed = false, hs_confirmed = false;
  bool streams_extended = false;
  bool handed_out = false;
  bool heard = false;  // a packet of the peer arrived
  // Counted in the connection limit (dials, proven accepted connections).
  bool limited = false;
  // Holding a handshake slot of `source_key` (accepted, not yet proven).
  bool in_slot = false;
  std::string source_key;
  // Unproven on an endpoint with admission: the peer's credit is small.
  bool gated = false;
  // Credit that bytes and streams nobody reads would give back, kept while
  // gated and given with the admission.
  std::uint64_t withheld_streams = 0, withheld_data = 0;
  // Gives connection credit for `n` bytes nobody reads (withheld while gated).
  void give_data_credit(std::uint64_t n);
  // Test hook: after its first flight (or, once retried, after its first
  // Initial with the token) this attempt neither reads nor sends.
  bool retried = false;
  bool muted = false;
  std::size_t sends = 0;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  std::unique_ptr<asio::steady_timer> timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  std::vector<std::string> cids;
  std::map<std::int64_t, std::shared_ptr<StreamImpl>> streams;
  std::deque<std::shared_ptr<StreamImpl>> sendq;
  std::vector<std::shared_ptr<StreamImpl>> touched;
  std::deque<std::shared_ptr<StreamImpl>> incoming_streams;
  std::deque<OpPtr<Result<Stream>>> accept_bi_waiters, open_bi_waiters;
  std::vector<OpPtr<NetError>> closed_waiters;
  std::shared_ptr<DialRace> race;  // a dial attempt not yet settled
  OpPtr<Result<Connection>> accept_op;
  std::shared_ptr<ConnHandle> accept_handle;
  std::vector<std::uint8_t> close_pkt;
  std::vector<std::uint8_t> pending_tx;
  std::size_t pending_seg = 0;
  bool tx_blocked = false;
  bool write_scheduled = false;
  bool in_touched = false;

 private:
  bool init_common(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, std::uint32_t version,
                   const ngtcp2_pkt_hd* retried, const ngtcp2_cid* odcid, const std::vector<std::string>& alpns);
  void set_closed(NetError e);
  void enter_final_wait();
  void check_handshake();
  bool send_batch(const std::uint8_t* data, std::size_t len, std::size_t seg);
  void handle_fatal(int rv);
  NetError remote_close_error();
};

// A connection that still carries traffic or is on its way to.
inline bool alive(ConnImpl::State s) {
  return s == ConnImpl::State::handshaking || s == ConnImpl::State::established;
}

// The user's share of an object: dropping the last one closes it.
struct EndpointHandle {
  explicit EndpointHandle(std::shared_ptr<EndpointImpl> i) : impl(std::move(i)) {}
  EndpointHandle(const EndpointHandle&) = delete;
  EndpointHandle& operator=(const EndpointHandle&) = delete;
  ~EndpointHandle();
  std::shared_ptr<EndpointImpl> impl;
};
struct ConnHandle {
  explicit ConnHandle(std::shared_ptr<ConnImpl> i) : impl(std::move(i)) {}
  ConnHandle(const ConnHandle&) = delete;
  ConnHandle& operator=(const ConnHandle&) = delete;
  ~ConnHandle();
  std::shared_ptr<ConnImpl> impl;
};
struct StreamHandle {
  explicit StreamHandle(std::shared_ptr<StreamImpl> i) : impl(std::move(i)) {}
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  ~StreamHandle();
  std::shared_ptr<StreamImpl> impl;
};

// Test hooks that make an endpoint misbehave on purpose, or keep it to
// what a test sets up.
struct TestHooks {
  TlsTestMode tls = TlsTestMode::none;
  // Dial attempts go silent: `after_first_flight` after their first
  // Initial (they never read the Retry), `after_retry` after the Initial
  // that carries the Retry token (a validated source that then stalls).
  enum class Mute { none, after_first_flight, after_retry };
  Mute mute = Mute::none;
  // Bind exactly these addresses instead of what the bind options say (a
  // test peer on 127.0.0.2 is a source apart from 127.0.0.1).
  std::vector<platform::SocketAddress> bind;
  // Local discovery with these options, whatever the bind options and the
  // environment say.
  std::optional<DiscoveryOptions> discovery;
  // Off: neither publish in nor look up the machine-local directory.
  bool local_directory = true;
  // How often a live relay allocation is checked, instead of
  // `kRelayCheckEvery`.
  std::optional<std::chrono::milliseconds> relay_check;
};

// One dial: every candidate address is tried, `kDialStagger` apart, and the
// first attempt whose handshake completes wins; the others are closed. An
// address without a direct IP address is looked up first in the local
// directory, then (when that gives nothing that answers) through local
// discovery, whose answers keep coming while the dial runs. Candidates wait
// best first: given ones in their order, then those a dial proved, then
// those named by their own host, then the rest; within each, the hosts that
// named them take turns, so no one answer can put all its addresses ahead of
// another's. What a dial learns goes back to discovery: an address that
// completed proved the id, one that failed leaves. Runs on the endpoint's
// strand.
class DialRace : public std::enable_shared_from_this<DialRace> {
 public:
  using DialOp = OpPtr<std::expected<Connection, EndpointError>>;
  DialRace(std::shared_ptr<EndpointImpl> ep, DialOp op, std::string alpn, const PublicKey& id);

  void start(const EndpointAddr& addr);
  void on_established(const std::shared_ptr<ConnImpl>& c);
  void on_failed(ConnImpl* c, const NetError& e);
  void cancel();               // the caller gave up: closes every attempt
  void fail(std::string why);  // ends with `why` (the endpoint closes)
  void abandon();              // io_context gone: drop everything

 private:
  // An address waiting for its attempt, in the order of `before`.
  struct Waiting {
    std::size_t sock = 0;
    Candidate candidate;
    std::size_t turn = 0;  // earlier candidates named by the same host
    std::size_t seq = 0;   // arrival
  };
  static bool before(const Waiting& a, const Waiting& b);

  void add(const std::vector<Candidate>& candidates);
  void add_given(const std::vector<platform::SocketAddress>& addrs);
  void start_next();
  void arm_stagger();
  void start_discovery();
  void check_end();
  void settle();  // stops the lookup, the timer and the losing attempts
  // Starts one attempt on transport `sock`; false when none could start.
  bool launch(std::size_t sock, const platform::SocketAddress& target);
  void add_relayed(const RelayAddr& relay);
  void arm_relayed();
  void start_relayed();

  std::shared_ptr<EndpointImpl> ep_;
  DialOp op_;
  std::string alpn_;
  PublicKey id_{};
  std::vector<platform::SocketAddress> seen_;
  std::map<std::string, std::size_t> turns_;  // candidates so far per naming host
  std::size_t arrivals_ = 0;
  std::vector<Waiting> waiting_;  // sorted by `before`, at most `kMaxDialWaiting`
  std::vector<std::shared_ptr<ConnImpl>> attempts_;
  asio::steady_timer stagger_;
  bool stagger_armed_ = false;
  bool by_lookup_ = false;
  bool discovery_tried_ = false;
  bool lookup_running_ = false;
  std::shared_ptr<void> lookup_;
  // Relayed candidates (transport, the peer's relayed address), started
  // together once due; why a Relay entry could not be used.
  std::vector<std::pair<std::size_t, platform::SocketAddress>> relayed_;
  asio::steady_timer relay_timer_;
  bool relay_armed_ = false;
  std::string relay_skipped_;
  std::string last_error_;
  bool finished_ = false;
};

class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::io_context& ctx, BindOptions opts);
  ~EndpointImpl();

  asio::io_context& ctx;
  Strand strand;
  BindOptions opts;
  PublicKey pub{};
  std::string id_hex;
  std::unique_ptr<TlsContext> tls;
  std::array<std::uint8_t, 32> reset_secret{};
  std::array<std::uint8_t, 32> token_secret{};
  TestHooks::Mute mute = TestHooks::Mute::none;
  // The bound address of each socket (fixed once open).
  std::vector<platform::SocketAddress> bound;

  struct Sock {
    platform::UdpSocket udp;
    std::unique_ptr<asio::posix::stream_descriptor> desc;
    bool write_wait = false;
    std::vector<std::weak_ptr<ConnImpl>> blocked;
  };
  std::vector<std::unique_ptr<Sock>> socks;

  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> by_cid;
  std::vector<std::shared_ptr<ConnImpl>> conns;
  // Connections counted in the limit, and the handshake slots by source
  // network, oldest first.
  std::size_t limited_count = 0;
  std::unordered_map<std::string, std::vector<ConnImpl*>> slots;
  std::size_t slot_count = 0;
  // Attempts past their first packet, not yet taken by `accept_incoming`;
  // one that ended meanwhile stays, holding neither transport state nor a
  // place in `conns`.
  std::deque<std::shared_ptr<ConnImpl>> incoming;
  std::deque<OpPtr<std::optional<Incoming>>> accept_waiters;
  std::vector<std::shared_ptr<ConnImpl>> touched;
  std::vector<std::shared_ptr<DialRace>> races;
  bool use_local_directory = true;
  std::optional<LocalEntry> local_entry;
  std::shared_ptr<Discovery> discovery;
  std::shared_ptr<void> publication;
  bool closed = false;
  std::atomic<bool> dead{false};
  std::atomic<std::size_t> conn_count{0};
  std::vector<std::uint8_t> rxbuf;
  std::vector<std::uint8_t> txbuf;
  // The relay transports, fixed in number from the bind on.
  std::vector<std::unique_ptr<RelayTransport>> relays;
  // "<url>#<relayed ip:port>" of each live allocation, for `addr()` on any
  // thread.
  mutable std::mutex relay_addrs_mutex;
  std::vector<std::string> relay_addrs;

  // Transports: the UDP sockets and the relay allocations.
  RelayTransport* relay_of(std::size_t t) const;
  bool transport_open(std::size_t t) const;
  platform::SocketAddress transport_local(std::size_t t) const;
  std::size_t transport_payload(std::size_t t) const;
  // Sends like `UdpSocket::send`; a relay never blocks.
  std::expected<std::size_t, platform::UdpError> transmit(std::size_t t, const platform::SocketAddress& to,
                                                          std::span<const std::uint8_t> data, std::size_t seg);
  // The relay transport of `url` (whether or not its allocation is live).
  std::optional<std::size_t> relay_transport_for(std::string_view url) const;
  // How a remote address on transport `t` is written: "ip:port", or
  // "<url>#ip:port" on a relay. Safe from any thread.
  std::string transport_addr_text(std::size_t t, const platform::SocketAddress& remote) const;
  std::vector<std::string> relay_addr_texts() const;

  void open_relays(const TestHooks& hooks);  // at the bind: the relay map, checked
  void start_relays();  // on the strand: the first allocations
  void stop_relays();
  void relay_connect(std::size_t i);
  void relay_allocated(std::size_t i, std::uint64_t gen, const platform::SocketAddress& relayed);
  void relay_failed(std::size_t i, std::uint64_t gen, const std::string& why);
  // Has the allocation behind transport `t` checked now (a relayed path
  // through it went silent).
  void relay_check(std::size_t t);
  void relay_note(RelayTransport& r, std::string line);
  void publish_relay_addrs();

  [[nodiscard]] std::expected<void, std::string> open(const TestHooks& hooks);
  void start();
  // Enters the local directory and, when on, local discovery.
  void publish(const TestHooks& hooks);
  // The addresses other machines may reach: loopback left out unless the
  // endpoint is bound to loopback only. Safe from any thread.
  std::vector<platform::SocketAddress> published_addrs() const;
  // What this machine may use: loopback first, then the published ones.
  std::vector<platform::SocketAddress> local_addrs() const;
  // The socket that can reach `to`, if any.
  std::optional<std::size_t> socket_for(const platform::SocketAddress& to) const;
  void start_read(std::size_t i);
  void on_readable(std::size_t i);
  // One datagram from the network (the fuzz target enters here).
  void on_datagram(std::size_t sock, const platform::SocketAddress& from,
                   std::span<const std::uint8_t> data);
  void flush_touched();
  void wait_writable(std::size_t sock, std::shared_ptr<ConnImpl> conn);

  void dial(EndpointAddr addr, std::string alpn, OpPtr<std::expected<Connection, EndpointError>> op);
  void accept_incoming(OpPtr<std::optional<Incoming>> op);
  void deliver_incoming();
  // Whether a new attempt may queue; a full queue gives up its oldest ended
  // attempt for it.
  bool room_for_incoming();
  void close();
  void abandon();

  // Answers an Initial without a valid token with a Retry.
  void send_retry(std::size_t sock, const platform::SocketAddress& from, const ngtcp2_pkt_hd& hd);
  // Makes room for a new attempt from `key`; false when none can be had.
  bool make_slot(const std::string& key);
  void take_slot(ConnImpl* c);
  void leave_slot(ConnImpl* c);
  void count_limited(ConnImpl* c);

  void add_cid(std::string cid, const std::shared_ptr<ConnImpl>& c);
  void drop_cid(const std::string& cid, const ConnImpl* c);
  void forget(ConnImpl* c);
  void forget(const DialRace* r);
};

// Lets the io_context's shutdown break the endpoint's cycles.
void register_endpoint(asio::io_context& ctx, const std::shared_ptr<EndpointImpl>& e);

// Binds with test hooks (tests and the fuzz target).
[[nodiscard]] std::expected<Endpoint, EndpointError> bind_endpoint_with(asio::io_context& context,
                                                                        BindOptions options,
                                                                        const TestHooks& hooks);

// The engine behind a public handle (tests and the fuzz target).
std::shared_ptr<EndpointImpl> impl_of(const Endpoint& e);

}  // namespace kiv::net::detail
