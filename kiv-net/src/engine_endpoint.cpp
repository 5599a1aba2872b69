// The endpoint: its UDP sockets, the routing of datagrams to connections
// by connection id, incoming connections and the connection limit.
#include "engine.hpp"

#include <algorithm>

#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"
#include "kiv/net/host_trace.hpp"

namespace kiv::net::detail {


namespace {

// Breaks the engine's reference cycles when the io_context goes away before
// the endpoints that run on it.
class Registry : public asio::execution_context::service {
 public:
  using key_type = Registry;
  static inline asio::execution_context::id id;
  explicit Registry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // Sweeping expired entries on each call keeps the list from growing on a context where many
  // endpoints come and go. The entries are weak, so registering an endpoint does not prolong its
  // life.
  void add(const std::shared_ptr<EndpointImpl>& e) {
    std::lock_guard lock(mutex_);
    std::erase_if(eps_, [](auto& w) { return w.expired(); });
    eps_.push_back(e);
  }

  // asio calls this while the context is being destroyed. Strong references are gathered under the
  // lock, but abandon() runs after it is released, so the mutex is not held while endpoints tear
  // themselves down. The local list keeps each one alive until its abandon() has returned.
  void shutdown() override {
    std::vector<std::shared_ptr<EndpointImpl>> live;
    {
      std::lock_guard lock(mutex_);
      for (auto& w : eps_)
        if (auto e = w.lock()) live.push_back(std::move(e));
      eps_.clear();
    }
    for (auto& e : live) e->abandon();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<EndpointImpl>> eps_;
};

}  // namespace

EndpointImpl::EndpointImpl(asio::io_context& c, BindOptions o)
    : ctx(c), strand(asio::make_strand(c)), opts(std::move(o)) {
  // 65536 bytes hold the largest UDP datagram, or a run of segments delivered in one receive; the
  // send buffer below holds one full batch of segments.
  rxbuf.resize(65536);
  txbuf.resize(kMaxGsoSegments * kMaxUdpPayload);
}

EndpointImpl::~EndpointImpl() {
  // The descriptor only borrows the handle that the UDP socket owns. Releasing it first keeps its
  // destructor from closing that handle a second time.
  for (auto& s : socks) {
    if (s->desc) s->desc->release();
  }
  kiv::crypto::wipe(opts.secret);
}

// Sets up the keys and binds the sockets but reads nothing yet: start() does that, once a
// shared_ptr owns the endpoint. On an error, sockets bound so far stay in socks and go with the
// endpoint.
std::expected<void, std::string> EndpointImpl::open(const TestHooks& hooks) {
  pub = kiv::crypto::ed25519_public_key(opts.secret);
  id_hex = key_hex(pub);
  auto t = TlsContext::create(opts.secret, hooks.tls);
  if (!t) return std::unexpected(t.error());
  tls = std::move(*t);
  kiv::crypto::random_bytes(reset_secret);
  // Drawn afresh for each endpoint, so a Retry token issued by an earlier endpoint fails the check
  // in on_datagram.
  kiv::crypto::random_bytes(token_secret);
  mute = hooks.mute;

  using platform::AddressFamily;
  using platform::SocketAddress;
  std::vector<SocketAddress> want;
  // Tags 0 and 1 leave the port to the system, so the IPv4 and IPv6 sockets may end up on
  // different ports. Other tags ask for the same given port in both families.
  switch (opts.bind.tag) {
    case 0:
      want = {SocketAddress::any(AddressFamily::ipv4, 0), SocketAddress::any(AddressFamily::ipv6, 0)};
      break;
    case 1:
      want = {SocketAddress::loopback(AddressFamily::ipv4, 0),
              SocketAddress::loopback(AddressFamily::ipv6, 0)};
      break;
    default:
      want = {SocketAddress::any(AddressFamily::ipv4, opts.bind.port),
              SocketAddress::any(AddressFamily::ipv6, opts.bind.port)};
      break;
  }
  if (!hooks.bind.empty()) want = hooks.bind;
  // IPv4 stands first in the lists above, and the exception for missing IPv6 relies on that: it
  // applies only once some socket is bound. Another IPv6 error, such as a port already in use,
  // still fails the whole open.
  for (auto& a : want) {
    auto s = platform::UdpSocket::bind(a);
    if (!s) {
      // A machine without IPv6 still gets its IPv4 socket.
      if (a.family() == AddressFamily::ipv6 && s.error().kind == platform::UdpErrorKind::unavailable &&
          !socks.empty())
        continue;
      return std::unexpected(a.to_string() + ": " + s.error().text);
    }
    auto sk = std::make_unique<Sock>();
    sk->udp = std::move(*s);
    socks.push_back(std::move(sk));
  }
  // Read back after binding, so a requested port 0 has become the real one. Entry i describes
  // socks[i], and socket_for depends on the two staying in step.
  for (auto& s : socks) bound.push_back(s->udp.local_address());
  use_local_directory = hooks.local_directory;
  open_relays(hooks);
  return {};
}

void EndpointImpl::publish(const TestHooks& hooks) {
  if (use_local_directory) local_entry = LocalEntry::publish(pub, local_addrs());
  // Options from the hooks are used even if skip_local_discovery is set; that setting only stops
  // the defaults below.
  auto options = hooks.discovery;
  if (!options && !opts.skip_local_discovery && local_discovery_allowed()) {
    // An endpoint kept to loopback keeps its discovery there too: it
    // neither listens on nor joins any other interface.
    const bool loopback_only =
        std::all_of(bound.begin(), bound.end(), [](const platform::SocketAddress& a) { return a.is_loopback(); });
    options = DiscoveryOptions{mdns::kPort, loopback_only};
  }
  if (!options) return;
  // Best effort: without the multicast socket the endpoint still works,
  // found through its address and the local directory.
  discovery = Discovery::open(ctx, *options);
  if (!discovery) return;
  // The endpoint owns the publication, so a strong reference in the callback would form a cycle.
  // Addresses are worked out when the callback runs, and a vanished endpoint yields an empty list.
  publication = discovery->publish(pub, [w = weak_from_this()] {
    auto self = w.lock();
    return self ? self->published_addrs() : std::vector<platform::SocketAddress>{};
  });
}

std::vector<platform::SocketAddress> EndpointImpl::published_addrs() const {
  std::vector<platform::SocketAddress> out;
  for (auto& local : bound) {
    if (!local.is_unspecified()) {
      out.push_back(local);
      continue;
    }
    // A wildcard bind names no reachable address, so it is expanded: bound to port 5000 with
    // loopback and one LAN interface, it gives the LAN address with port 5000. Loopback is left
    // out because on another machine it would lead back to that machine.
    for (auto a : platform::interface_addresses(local.family())) {
      if (a.is_loopback()) continue;
      a.set_port(local.port());
      out.push_back(a);
    }
  }
  return out;
}

// Puts the loopback form of each wildcard bind ahead of the interface addresses. A socket bound to
// loopback itself comes in through published_addrs, and the find keeps duplicates out.
std::vector<platform::SocketAddress> EndpointImpl::local_addrs() const {
  std::vector<platform::SocketAddress> out;
  for (auto& local : bound)
    if (local.is_unspecified()) out.push_back(platform::SocketAddress::loopback(local.family(), local.port()));
  for (auto& a : published_addrs())
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

// Gives the index of the first open socket that can reach the address. On nullopt DialRace::add
// skips the candidate, so an address without a port or of an unbound family costs no attempt.
std::optional<std::size_t> EndpointImpl::socket_for(const platform::SocketAddress& to) const {
  if (to.is_unspecified() || to.port() == 0) return std::nullopt;
  for (std::size_t i = 0; i < bound.size(); ++i) {
    if (bound[i].family() != to.family() || !socks[i]->udp.is_open()) continue;
    // A socket bound to loopback reaches nothing else.
    if (bound[i].is_loopback() && !to.is_loopback()) continue;
    return i;
  }
  return std::nullopt;
}

void EndpointImpl::start() {
  for (std::size_t i = 0; i < socks.size(); ++i) {
    socks[i]->desc = std::make_unique<asio::posix::stream_descriptor>(strand, socks[i]->udp.native_handle());
  }
  // The reads are started from a posted handler so that they begin on the strand, where their
  // completion handlers run too.
  asio::post(strand, [self = shared_from_this()] {
    for (std::size_t i = 0; i < self->socks.size(); ++i) self->start_read(i);
    self->start_relays();
  });
}

// Arms a single wait; on_readable arms the next. The handler holds a strong reference, so an idle
// endpoint stays alive until close() cancels the wait or the Registry abandons it.
void EndpointImpl::start_read(std::size_t i) {
  if (closed || !socks[i]->desc) return;
  socks[i]->desc->async_wait(asio::posix::stream_descriptor::wait_read,
                             [self = shared_from_this(), i](const asio::error_code& ec) {
                               if (ec || self->closed) return;
                               self->on_readable(i);
                             });
}

void EndpointImpl::on_readable(std::size_t i) {
  auto& sk = *socks[i];
  // At most 64 receives per wake-up, so one busy socket cannot hold the strand. Whatever is left
  // makes the next wait complete again.
  for (int n = 0; n < 64 && sk.udp.is_open(); ++n) {
    auto r = sk.udp.receive(rxbuf);
    if (!r) break;
    if (r->size == 0) continue;
    // One receive may carry several datagrams of equal size, the last one perhaps shorter: 3000
    // bytes with a segment size of 1200 are handled as 1200, 1200 and 600. A segment size of 0
    // means a single datagram.
    std::size_t seg = r->segment_size ? r->segment_size : r->size;
    for (std::size_t off = 0; off < r->size && !closed; off += seg)
      on_datagram(i, r->from, {rxbuf.data() + off, std::min(seg, r->size - off)});
    if (closed) return;
  }
  // Flushing after the whole batch lets a connection that received many datagrams do its follow-up
  // work once instead of once per datagram.
  flush_touched();
  start_read(i);
}

void EndpointImpl::on_datagram(std::size_t i, const platform::SocketAddress& from,
                               std::span<const std::uint8_t> data) {
  if (closed) return;
  ngtcp2_version_cid vc;
  // A short header does not carry the length of its connection id, so kCidLen has to match the ids
  // handed out here. Any non-zero result is dropped without an answer, including the one that
  // calls for version negotiation.
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return;
  std::shared_ptr<ConnImpl> c;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    c = it->second;
    // A connection stays with the socket it was created on; its id arriving through another one is
    // ignored.
    if (c->sock != i) return;
    c->on_packet(from, data);
  } else {
    if (vc.version == 0) return;  // short header of no connection of ours
    ngtcp2_pkt_hd hd;
    const int accepted = ngtcp2_accept(&hd, data.data(), data.size());
    // NGTCP2_ERR_RETRY passes as well, because the token test below decides whether a Retry goes
    // out.
    if (accepted != 0 && accepted != NGTCP2_ERR_RETRY) return;
    if (hd.type != NGTCP2_PKT_INITIAL) return;
    // Only a source that reads what we send gets any state: an Initial
    // without our token is answered with a Retry and forgotten.
    if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      send_retry(i, from, hd);
      return;
    }
    ngtcp2_cid odcid;
    // The token is tied to the source address, to the connection id chosen in send_retry (now the
    // packet's dcid) and to a lifetime. Success also recovers the client's first destination id,
    // which init_server needs.
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret.data(),
                                         token_secret.size(), hd.version,
                                         static_cast<const ngtcp2_sockaddr*>(from.data()), from.size(), &hd.dcid,
                                         std::chrono::nanoseconds(kRetryTokenLifetime).count(), now_ts()) != 0)
      return;  // forged, stale or from another address
    // Checked before make_slot, which may end another handshake: with no room in the queue, that
    // one would be lost for nothing.
    if (!room_for_incoming()) return;
    // Every peer behind a relay shares the relay's address: there the
    // source is the peer's own relayed address.
    const auto key = relay_of(i) ? "relay#" + from.to_string() : from.network_key();
    if (!make_slot(key)) {
      host_trace().note(kTraceTurnedAway, from.to_string());
      return;
    }
    c = std::make_shared<ConnImpl>(shared_from_this(), i, from, true);
    c->source_key = key;
    if (!c->init_server(hd, odcid)) {
      // by_cid holds strong references, so ids registered before the failure would keep the dead
      // connection alive. It is not yet in conns or in a slot, so nothing else needs undoing.
      for (auto& k : c->cids) drop_cid(k, c.get());
      return;
    }
    // Listed and given its slot before the first packet is processed, because that packet can
    // already close the connection. In that case it is not offered to accept.
    conns.push_back(c);
    conn_count.store(conns.size());
    take_slot(c.get());
    c->on_packet(from, data);
    if (c->state == ConnImpl::State::closed) return;
    incoming.push_back(c);
    deliver_incoming();
  }
  // The flag keeps a connection from being queued twice in one batch; flush_touched clears it.
  if (!c->in_touched) {
    c->in_touched = true;
    touched.push_back(std::move(c));
  }
}

void EndpointImpl::flush_touched() {
  // The list is moved out and each flag cleared before after_io runs, so a connection touched
  // again meanwhile joins a new list without disturbing this loop.
  auto list = std::move(touched);
  touched.clear();
  for (auto& c : list) {
    c->in_touched = false;
    if (c->state != ConnImpl::State::closed) c->after_io();
  }
}

// All connections blocked on a socket share one write wait. They are held weakly, so waiting does
// not keep a finished connection alive.
void EndpointImpl::wait_writable(std::size_t i, std::shared_ptr<ConnImpl> c) {
  auto& sk = *socks[i];
  sk.blocked.push_back(c);
  if (sk.write_wait || !sk.desc) return;
  sk.write_wait = true;
  sk.desc->async_wait(asio::posix::stream_descriptor::wait_write,
                      [self = shared_from_this(), i](const asio::error_code& ec) {
                        auto& s = *self->socks[i];
                        s.write_wait = false;
                        if (ec || self->closed) return;
                        // Taken out before the callbacks, since a connection that blocks again
                        // calls wait_writable, which appends to s.blocked. With write_wait already
                        // false, that call also arms a new wait.
                        auto list = std::move(s.blocked);
                        s.blocked.clear();
                        for (auto& w : list)
                          if (auto c = w.lock()) c->on_writable();
                      });
}

void EndpointImpl::dial(EndpointAddr addr, std::string alpn,
                        OpPtr<std::expected<Connection, EndpointError>> op) {
  auto fail = [&](std::string why) {
    op->complete(std::unexpected(EndpointError{EndpointError::Kind::Connect, std::move(why)}));
  };
  if (closed) return fail("endpoint closed");
  if (alpn.empty()) return fail("no ALPN given");
  if (!kiv::crypto::ed25519_is_valid_point(addr.id)) return fail("dialled id is not a valid key");
  auto race = std::make_shared<DialRace>(shared_from_this(), op, std::move(alpn), addr.id);
  // This list owns the race until settle() calls forget(); the cancel hook below holds it only
  // weakly. Both are in place before start(), which may finish the race at once.
  races.push_back(race);
  // A dial cancelled by its caller closes its attempts and leaves nothing.
  op->set_on_cancel([w = std::weak_ptr<DialRace>(race)] {
    if (auto r = w.lock()) r->cancel();
  });
  race->start(addr);
}

// Keeps no state for the client: the original destination id travels inside the token, and
// on_datagram recovers it when the client returns with it.
void EndpointImpl::send_retry(std::size_t i, const platform::SocketAddress& from, const ngtcp2_pkt_hd& hd) {
  if (!transport_open(i)) return;
  std::array<std::uint8_t, kCidLen> raw{};
  kiv::crypto::random_bytes(raw);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, raw.data(), raw.size());
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), token_secret.data(), token_secret.size(), hd.version,
      static_cast<const ngtcp2_sockaddr*>(from.data()), from.size(), &scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, 256> pkt{};
  // The ids swap roles: the client's source id becomes the destination, and the fresh scid the
  // source. The client then addresses its next Initial to that scid, which the token check
  // expects.
  auto n = ngtcp2_crypto_write_retry(pkt.data(), pkt.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                     static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  auto sent = transmit(i, from, {pkt.data(), static_cast<std::size_t>(n)}, 0);
  (void)sent;  // a lost Retry is answered again when the client resends
}

// Makes sure one more handshake fits, ending an older one if needed. A source at
// kMaxSlotsPerSource loses one of its own even while slots are free overall; otherwise a full
// table takes one from the source holding the most. It reserves nothing: take_slot does that.
bool EndpointImpl::make_slot(const std::string& key) {
  auto own = slots.find(key);
  const bool source_full = own != slots.end() && own->second.size() >= kMaxSlotsPerSource;
  if (!source_full && slot_count < kMaxSlots) return true;
  // Full: the new attempt takes the place of the oldest handshake still in
  // progress of this source, or of the busiest source.
  auto from = own;
  if (!source_full) {
    from = std::max_element(slots.begin(), slots.end(),
                            [](auto& a, auto& b) { return a.second.size() < b.second.size(); });
  }
  if (from == slots.end()) return false;
  auto& held = from->second;
  // take_slot appends, so the first match is the oldest.
  auto victim = std::find_if(held.begin(), held.end(),
                             [](ConnImpl* c) { return c->state == ConnImpl::State::handshaking; });
  if (victim == held.end()) return false;  // all of them are proving: they end within the proof's bound
  // Holds the connection through close_app and leave_slot, either of which may drop other
  // references. If closing already gave the slot back, leave_slot does nothing; it may also erase
  // the map entry, so held must not be used after it.
  auto gone = (*victim)->shared_from_this();
  host_trace().note(kTraceTurnedAway, gone->remote.to_string());
  gone->close_app(0, "too many handshakes", {NetError::Kind::LocallyClosed, 0, "too many handshakes"});
  leave_slot(gone.get());
  return true;
}

// source_key must be set beforehand and not change while the slot is held, because leave_slot
// looks the entry up by it.
void EndpointImpl::take_slot(ConnImpl* c) {
  if (c->in_slot || c->limited) return;
  c->in_slot = true;
  slots[c->source_key].push_back(c);
  ++slot_count;
}

void EndpointImpl::leave_slot(ConnImpl* c) {
  if (!c->in_slot) return;
  c->in_slot = false;
  --slot_count;
  auto it = slots.find(c->source_key);
  if (it == slots.end()) return;
  std::erase(it->second, c);
  // Sources without handshakes are removed, so the map does not grow with every address ever seen.
  if (it->second.empty()) slots.erase(it);
}

// The flag makes repeated calls count once, and forget() reverses it. DialRace::launch compares
// this count with kMaxConnections.
void EndpointImpl::count_limited(ConnImpl* c) {
  if (c->limited) return;
  c->limited = true;
  ++limited_count;
}

bool EndpointImpl::room_for_incoming() {
  if (incoming.size() < kMaxPendingIncoming) return true;
  // A full queue forgets its oldest ended attempt; attempts still running
  // are never pushed out.
  auto ended = std::find_if(incoming.begin(), incoming.end(),
                            [](auto& c) { return c->state == ConnImpl::State::closed; });
  // The datagram is then dropped without a reply; a client that still wants in resends its
  // Initial.
  if (ended == incoming.end()) return false;
  incoming.erase(ended);
  return true;
}

void EndpointImpl::accept_incoming(OpPtr<std::optional<Incoming>> op) {
  if (closed) return op->complete(std::nullopt);
  accept_waiters.push_back(std::move(op));
  deliver_incoming();
}

void EndpointImpl::deliver_incoming() {
  while (!incoming.empty() && !accept_waiters.empty()) {
    auto w = accept_waiters.front();
    accept_waiters.pop_front();
    // A waiter that is already done is discarded before a connection is taken from the queue, so
    // the connection goes to the next waiter instead of being lost.
    if (w->done()) continue;
    auto c = incoming.front();
    incoming.pop_front();
    Incoming inc;
    inc.handle_ = std::make_shared<ConnHandle>(c);
    c->handed_out = true;
    w->complete(std::optional<Incoming>(std::move(inc)));
  }
}

void EndpointImpl::close() {
  if (closed) return;
  // Iterates over a copy, because fail() settles the race, which erases it from races through
  // forget(). The connections below are copied for the same reason.
  for (auto& r : std::vector(races)) r->fail("endpoint closed");
  races.clear();
  local_entry.reset();
  publication.reset();
  discovery.reset();
  auto list = conns;
  for (auto& c : list) {
    if (alive(c->state)) c->close_app(0, "endpoint closed", {NetError::Kind::EndpointClosed, 0, {}});
    c->remove();
  }
  // After the connections: their closes still leave through the relay.
  stop_relays();
  // Set only after the races, connections and relays have been wound down; the pending handlers
  // that run later see it and stop.
  closed = true;
  incoming.clear();
  for (auto& w : accept_waiters) w->complete(std::nullopt);
  accept_waiters.clear();
  for (auto& s : socks) {
    if (s->desc) {
      asio::error_code ec;
      // Cancelling completes the pending waits with an error, which drops the references their
      // handlers hold. The descriptor must let go of the handle before the socket closes it.
      s->desc->cancel(ec);
      s->desc->release();
      s->desc.reset();
    }
    s->udp.close();
    s->blocked.clear();
  }
}

// The counterpart of close() for a context that is going away: it completes no accept waiter and
// calls no close_app, since handlers would no longer run. It only drops references, which breaks
// the cycles between endpoint, races and connections.
void EndpointImpl::abandon() {
  dead = true;
  closed = true;
  for (auto& r : races) r->abandon();
  races.clear();
  for (auto& r : relays) r->alloc.reset();
  relays.clear();
  local_entry.reset();
  publication.reset();
  discovery.reset();
  auto list = std::move(conns);
  conns.clear();
  slots.clear();
  slot_count = 0;
  limited_count = 0;
  for (auto& c : list) c->abandon();
  by_cid.clear();
  incoming.clear();
  accept_waiters.clear();
  touched.clear();
  for (auto& s : socks) {
    if (s->desc) {
      s->desc->release();
      s->desc.reset();
    }
    s->udp.close();
    s->blocked.clear();
  }
  conn_count.store(0);
}

// The map shares ownership, so a connection lives at least until its last id is dropped.
void EndpointImpl::add_cid(std::string cid, const std::shared_ptr<ConnImpl>& c) {
  by_cid[std::move(cid)] = c;
}

void EndpointImpl::drop_cid(const std::string& cid, const ConnImpl* c) {
  auto it = by_cid.find(cid);
  // Only the owner's entry is erased: if add_cid has since given the id to another connection,
  // that one keeps its route.
  if (it != by_cid.end() && it->second.get() == c) by_cid.erase(it);
}

// This may release the last reference to the race, so a caller inside it must hold its own, as
// settle() does.
void EndpointImpl::forget(const DialRace* r) {
  std::erase_if(races, [r](auto& p) { return p.get() == r; });
}

void EndpointImpl::forget(ConnImpl* c) {
  // An attempt that ends while queued for accept stays queued: it is still
  // offered, and its accept fails at once with why it ended.
  leave_slot(c);
  if (c->limited) {
    c->limited = false;
    --limited_count;
  }
  // The connection may be destroyed here if nothing else holds it, so c is not used afterwards.
  std::erase_if(conns, [c](auto& p) { return p.get() == c; });
  conn_count.store(conns.size());
}

// The first endpoint on a context creates its Registry; later ones join the same instance.
void register_endpoint(asio::io_context& ctx, const std::shared_ptr<EndpointImpl>& e) {
  asio::use_service<Registry>(static_cast<asio::execution_context&>(ctx)).add(e);
}

}  // namespace kiv::net::detail
