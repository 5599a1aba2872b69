// One QUIC connection over ngtcp2: its callbacks, the TLS session it
// carries, its packets in and out, its timers and its close.
#include "engine.hpp"

#include <algorithm>
#include <cstring>

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"
#include "kiv/net/host_trace.hpp"

namespace kiv::net::detail {

namespace {

constexpr std::uint64_t kMs = NGTCP2_MILLISECONDS;

// ngtcp2 counts time in nanoseconds, so 30 ms becomes 30,000,000. The cast is unsigned: a negative
// duration would turn into a huge one.
std::uint64_t to_ns(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(d.count()) * kMs;
}

// The path only borrows the two addresses, so both must outlive the call it is passed to. The
// const_casts are there because ngtcp2's address fields are not const.
ngtcp2_path make_path(const platform::SocketAddress& local, const platform::SocketAddress& remote) {
  ngtcp2_path p{};
  p.local.addr = static_cast<ngtcp2_sockaddr*>(const_cast<void*>(local.data()));
  p.local.addrlen = local.size();
  p.remote.addr = static_cast<ngtcp2_sockaddr*>(const_cast<void*>(remote.data()));
  p.remote.addrlen = remote.size();
  return p;
}

// The pointer is the `this` that init_common() hands to ngtcp2 when it creates the connection.
ConnImpl* conn_of(void* user_data) { return static_cast<ConnImpl*>(user_data); }

// Returns null for an id that was never added or that stream_close_cb has already erased, so
// callbacks must check it. The raw pointer holds only while `streams` keeps the entry.
StreamImpl* find_stream(ConnImpl* c, std::int64_t id) {
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second.get();
}

// ---- ngtcp2 callbacks: they only record what happened; the engine acts on
// it once the ngtcp2 call has returned ------------------------------------------------

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  kiv::crypto::random_bytes({dest, len});
}

// Each id we issue is recorded twice: in the endpoint, so packets carrying it reach this
// connection, and in `cids`, so remove() can withdraw whatever is still registered.
int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                   void* ud) {
  auto* c = conn_of(ud);
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> buf{};
  kiv::crypto::random_bytes({buf.data(), cidlen});
  ngtcp2_cid_init(cid, buf.data(), cidlen);
  // The token is computed from the endpoint's secret and the id, so the same pair gives the same
  // token again and it need not be stored here.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(),
                                                   c->ep->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  auto key = cid_key(buf.data(), cidlen);
  // Copy the key before the next line moves it away.
  c->cids.push_back(key);
  c->ep->add_cid(std::move(key), c->shared_from_this());
  return 0;
}

// Undoes get_new_cid_cb for one id: both the endpoint's entry and our own note of it must go, or
// remove() would later drop an id that is no longer ours.
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = conn_of(ud);
  auto key = cid_key(cid->data, cid->datalen);
  c->ep->drop_cid(key, c);
  std::erase(c->cids, key);
  return 0;
}

// The flag is for the test mute in write_pass(), which can wait for a retry. The ngtcp2 helper
// must still run, since it derives the new Initial keys for the changed destination id.
int recv_retry_cb(ngtcp2_conn* conn, const ngtcp2_pkt_hd* hd, void* ud) {
  conn_of(ud)->retried = true;
  return ngtcp2_crypto_recv_retry_cb(conn, hd, ud);
}

// Only sets a flag; check_handshake() reads it on the server, while a client waits for the
// confirmed flag below.
int hs_completed_cb(ngtcp2_conn*, void* ud) {
  conn_of(ud)->hs_completed = true;
  return 0;
}

int hs_confirmed_cb(ngtcp2_conn*, void* ud) {
  conn_of(ud)->hs_confirmed = true;
  return 0;
}

// Stores arriving bytes in the stream's chunk list and marks the stream touched, so that
// after_io() pumps it. Kept bytes get no flow-control credit back here; only discarded ones do.
int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  auto* c = conn_of(ud);
  auto* s = find_stream(c, id);
  if (s == nullptr || s->rx_err) {
    // Nobody reads these bytes: return their credit at once (an unproven
    // peer gets it with its admission, never before).
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    c->give_data_credit(len);
    return 0;
  }
  if (len > 0) {
    // Small arrivals are joined to the last chunk while the result stays within kMaxReadChunk: 200
    // bytes after a 1000-byte chunk make one of 1200 if the limit allows. The second test leaves
    // alone a sole chunk that has been partly read (rx_front_off above 0); new bytes then start a
    // chunk of their own.
    if (!s->rx.empty() && s->rx.back().size() + len <= kMaxReadChunk &&
        (s->rx.size() > 1 || s->rx_front_off == 0)) {
      s->rx.back().insert(s->rx.back().end(), data, data + len);
    } else {
      // Exactly what arrived: a buffer costs memory in proportion to its
      // bytes (later data appended to it grows it as a vector grows).
      s->rx.emplace_back(data, data + len);
    }
    s->rx_buffered += len;
  }
  // Outside the length test because a FIN may arrive with no bytes at all.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  c->touch(s);
  return 0;
}

// Passes on the end of the acknowledged range, not its length: offset 1000 with length 500 calls
// on_acked(1500).
int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
             void*) {
  if (auto* s = find_stream(conn_of(ud), id)) s->on_acked(offset + len);
  return 0;
}

// Unidirectional streams are ignored; init_common() grants the peer none. A bidirectional one
// waits in incoming_streams until after_io() or accept_bi() hands it out.
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto* c = conn_of(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  c->incoming_streams.push_back(c->add_stream(id, false));
  return 0;
}

// Takes the stream out of the map and settles both directions: a side that had not finished gets
// an error, a finished side keeps its clean end. The slot of a peer-opened stream is then returned
// or withheld, even if the stream was no longer in the map.
int stream_close_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* ud, void*) {
  auto* c = conn_of(ud);
  auto it = c->streams.find(id);
  if (it != c->streams.end()) {
    // This copy keeps the stream alive past the erase; touch() then stores another reference until
    // the pump.
    auto s = it->second;
    c->streams.erase(it);
    s->transport_closed = true;
    // Without the flag the code was not set by an application, so 0 is reported.
    std::uint64_t app = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
    if (!s->rx_fin && !s->rx_err) s->rx_err = NetError{NetError::Kind::StreamReset, app, {}};
    // Our sending side ends unfinished only when the peer stopped reading
    // (ngtcp2 answers its STOP_SENDING with a reset of the same code).
    if (!s->tx_err && !s->fin_sent) s->tx_err = NetError{NetError::Kind::StreamStopped, app, {}};
    // write_pass() records StreamStopped with code 0 when ngtcp2 refuses more data; the real code
    // is filled in here.
    if (s->tx_err && s->tx_err->kind == NetError::Kind::StreamStopped && s->tx_err->code == 0)
      s->tx_err->code = app;  // learnt only now
    c->touch(s.get());
  }
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    // The stream the peer may open before its proof is not given back
    // until the proof: a stranger cannot open one stream after another.
    if (c->gated) {
      ++c->withheld_streams;
    } else {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
  }
  return 0;
}

// Ends only the receiving side. If the FIN had already arrived, no error is set and the stream
// still ends normally for its reader.
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                    void*) {
  auto* c = conn_of(ud);
  if (auto* s = find_stream(c, id)) {
    if (!s->rx_fin && !s->rx_err) s->rx_err = NetError{NetError::Kind::StreamReset, code, {}};
    c->touch(s);
  }
  return 0;
}

// Waiting open_bi() calls are retried by the next after_io() that finds the connection
// established.
int extend_local_bidi_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  conn_of(ud)->streams_extended = true;
  return 0;
}

// Brings back a stream that write_pass() took off the send queue because its own window was full.
// in_sendq keeps it from being queued twice.
int extend_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto* c = conn_of(ud);
  auto it = c->streams.find(id);
  if (it != c->streams.end() && it->second->has_unsent() && !it->second->in_sendq) {
    it->second->in_sendq = true;
    c->sendq.push_back(it->second);
  }
  return 0;
}

// The struct starts zeroed, so any callback not assigned here stays null. The two sides differ
// only in how the first packets are handled: the server reacts to a client's Initial, the client
// sends one and may be told to retry.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = hs_completed_cb;
  cb.handshake_confirmed = hs_confirmed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_local_streams_bidi = extend_local_bidi_cb;
  cb.extend_max_stream_data = extend_stream_data_cb;
  return cb;
}

}  // namespace

// Must stay on steady_clock: update_timer() turns ngtcp2's deadlines straight back into
// steady_clock time points, which works only if both count from the same epoch.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}


// The initialisers read the member `ep`, as `e` has been moved from, so `ep` has to be declared
// before local_addr and timer. The ngtcp2 connection is created later by init_client() or
// init_server(), because shared_from_this() does not work inside a constructor.
ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> e, std::size_t s, platform::SocketAddress r,
                   bool srv)
    : ep(std::move(e)),
      sock(s),
      local_addr(ep->transport_local(s)),
      remote(r),
      server(srv),
      timer(std::make_unique<asio::steady_timer>(ep->strand)) {}

// remove() frees both and sets them to null, so this acts only on a connection that failed to
// initialise or was dropped by abandon().
ConnImpl::~ConnImpl() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls) gnutls_deinit(tls);
}

// Builds the ngtcp2 connection, attaches a TLS session and registers our first id. The object must
// already be owned by a shared_ptr. On false, whatever was created is left to the destructor.
bool ConnImpl::init_common(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, std::uint32_t version,
                           const ngtcp2_pkt_hd* retried_hd, const ngtcp2_cid* odcid,
                           const std::vector<std::string>& alpns) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_tx_udp_payload_size = ep->transport_payload(sock);
  // Through a relay the size is fixed: no probing for a larger one.
  if (sock >= kRelayTransportBase) settings.no_pmtud = 1;
  settings.handshake_timeout = to_ns(ep->opts.timings.handshake_timeout);
  settings.rand_ctx.native_handle = nullptr;

  // An unproven peer is offered what the seed proof needs; `admit` raises it.
  gated = ep->opts.admission;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = gated ? kUnprovenWindow : kStreamWindow;
  params.initial_max_stream_data_bidi_remote = gated ? kUnprovenWindow : kStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = gated ? kUnprovenWindow : kConnWindow;
  // A gated server lets the peer open one stream and a gated client none; admit() later adds the
  // rest, kMaxStreamsBidi - 1 or kMaxStreamsBidi.
  params.initial_max_streams_bidi = gated ? (server ? 1 : 0) : kMaxStreamsBidi;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ns(ep->opts.timings.idle_timeout);
  params.disable_active_migration = 1;
  // The client checks this id against the one it first sent to, so after a Retry it has to be the
  // original id and not the one in the retried packet.
  if (odcid) params.original_dcid = *odcid;
  if (retried_hd) {
    // The client came back with our Retry token: its address is proven.
    settings.token = retried_hd->token;
    params.retry_scid = retried_hd->dcid;
    params.retry_scid_present = 1;
  }

  auto cbs = make_callbacks(server);
  auto path = make_path(local_addr, remote);
  int rv = server ? ngtcp2_conn_server_new(&conn, &dcid, &scid, &path, version, &cbs, &settings,
                                           &params, nullptr, this)
                  : ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, version, &cbs, &settings,
                                           &params, nullptr, this);
  // Null the pointer so that the destructor does not delete a connection that was never made.
  if (rv != 0) {
    conn = nullptr;
    return false;
  }
  // Convert to TlsPeer* before it becomes a void*: the base may sit at another address than
  // ConnImpl, and reading it back is valid only as the type stored.
  ref.user_data = static_cast<TlsPeer*>(this);
  auto s = ep->tls->new_session(server, alpns, &ref);
  if (!s) return false;
  tls = *s;
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  auto ka = ep->opts.timings.keep_alive;
  // Left unset, keep-alive is off (UINT64_MAX would overflow inside ngtcp2
  // 0.12 and send a PING with every packet).
  if (ka.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn, to_ns(ka));
  // Registered last, after every step that can fail, so a failed init leaves no entry in the
  // endpoint.
  auto key = cid_key(scid.data, scid.datalen);
  cids.push_back(key);
  ep->add_cid(std::move(key), shared_from_this());
  return true;
}

// The client makes up both ids: its own, and a provisional one for the server, used until the
// server answers with its choice. `expected` is set first so that accept_peer_key() has the
// dialled id when the handshake runs.
bool ConnImpl::init_client(const std::string& want_alpn, const PublicKey& want_id) {
  expected = want_id;
  std::array<std::uint8_t, kCidLen> d{}, s{};
  kiv::crypto::random_bytes(d);
  kiv::crypto::random_bytes(s);
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, d.data(), d.size());
  ngtcp2_cid_init(&scid, s.data(), s.size());
  return init_common(dcid, scid, NGTCP2_PROTO_VER_V1, nullptr, nullptr, {want_alpn});
}

// The client's source id becomes our destination id, so the header's ids swap roles here. On
// success the endpoint knows two ids for this connection: our fresh one and the one the client's
// packet was sent to.
bool ConnImpl::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& odcid) {
  std::array<std::uint8_t, kCidLen> s{};
  kiv::crypto::random_bytes(s);
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, s.data(), s.size());
  if (!init_common(hd.scid, scid, hd.version, &hd, &odcid, ep->opts.alpns)) return false;
  // Retransmitted first packets still carry the id the client chose.
  auto key = cid_key(hd.dcid.data, hd.dcid.datalen);
  cids.push_back(key);
  ep->add_cid(std::move(key), shared_from_this());
  return true;
}

// With no expected id, any key is accepted and simply remembered. On a mismatch the reason is
// stored and have_key stays false, so check_handshake() would not let the connection become
// established.
bool ConnImpl::accept_peer_key(const PublicKey& key) {
  if (expected && !kiv::crypto::constant_time_equal(key, *expected)) {
    refuse_peer("peer key " + key_hex(key) + " is not the dialled id " + key_hex(*expected));
    return false;
  }
  remote_key = key;
  have_key = true;
  return true;
}

// The first reason wins. handle_fatal() and check_handshake() use it in place of their generic
// text.
void ConnImpl::refuse_peer(std::string why) {
  if (refusal.empty()) refusal = std::move(why);
}

// Queues a stream for the next pump, once however often it is touched. The queue holds a
// shared_ptr, so a stream already erased from `streams` still gets its last pump.
void ConnImpl::touch(StreamImpl* s) {
  if (s->touched) return;
  s->touched = true;
  touched.push_back(s->shared_from_this());
}

std::shared_ptr<StreamImpl> ConnImpl::add_stream(std::int64_t id, bool local) {
  auto s = std::make_shared<StreamImpl>(shared_from_this(), id, local);
  streams.emplace(id, s);
  // A stream of an admitted peer starts from the unproven window too (the
  // transport parameters fixed it): raise it to the full one.
  if (ep->opts.admission && !gated && conn)
    ngtcp2_conn_extend_max_stream_offset(conn, id, kStreamWindow - kUnprovenWindow);
  return s;
}

Stream ConnImpl::make_stream_handle(const std::shared_ptr<StreamImpl>& s) {
  Stream st;
  st.handle_ = std::make_shared<StreamHandle>(s);
  return st;
}

// Translates the close that ngtcp2 received into our error. It reads from `conn`, so it has to run
// before remove() frees it.
NetError ConnImpl::remote_close_error() {
  ngtcp2_connection_close_error cc;
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  std::string reason = cc.reason ? std::string(reinterpret_cast<const char*>(cc.reason), cc.reasonlen)
                                 : std::string();
  // The reason is raw bytes chosen by the peer and need not be valid UTF-8.
  reason = kiv::text::utf8_lossy(reason);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return {NetError::Kind::ApplicationClosed, cc.error_code, reason};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return {NetError::Kind::TimedOut, 0, {}};
    default:
      break;
  }
  // QUIC carries TLS alerts as 0x100 plus the alert number. For 0x178, clearing the low byte
  // leaves 0x100, so it matches, and the low byte 0x78 gives alert 120.
  if ((cc.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR)
    return {NetError::Kind::Refused, cc.error_code,
            "peer refused the handshake: TLS alert " +
                alert_name(static_cast<std::uint8_t>(cc.error_code & 0xff))};
  return {NetError::Kind::TransportError, cc.error_code, reason};
}

// Feeds one datagram to ngtcp2. The callbacks run inside the read and only record; nothing is
// pumped or sent until after_io() runs, which this method does not call itself.
void ConnImpl::on_packet(const platform::SocketAddress& from, std::span<const std::uint8_t> pkt) {
  if (state == State::closing) {
    // Answer a peer that has not yet seen our close.
    if (!close_pkt.empty()) {
      auto sent = ep->transmit(sock, remote, close_pkt, 0);
      (void)sent;  // a lost close is answered again on the next packet
    }
    return;
  }
  if (!alive(state) || muted) return;
  heard = true;
  // The path carries the address the packet really came from, not `remote`, so ngtcp2 can notice a
  // difference.
  auto path = make_path(local_addr, from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, pkt.data(), pkt.size(), now_ts());
  if (rv != 0) handle_fatal(rv);
}

// Sorts ngtcp2 errors by what the peer should be told: nothing when it closed first or has gone
// silent, a TLS alert for a failed handshake, and a transport error for the rest.
void ConnImpl::handle_fatal(int rv) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  switch (rv) {
    // The peer has closed. A connection that was open waits out the final period without sending
    // anything, since on_packet() repeats a close only in the closing state; an unfinished attempt
    // is removed at once.
    case NGTCP2_ERR_DRAINING: {
      bool was_established = state == State::established;
      set_closed(remote_close_error());
      if (!was_established) return remove();
      state = State::draining;
      enter_final_wait();
      return;
    }
    // Only this packet is dropped; the connection carries on.
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      abort_silently({NetError::Kind::TransportError, 0, "connection dropped"});
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT && server) host_trace().note(kTraceHandshakeTimedOut, remote.to_string());
      abort_silently({NetError::Kind::TimedOut, 0, {}});
      return;
    // The alert goes to the peer, while the local error prefers the stored refusal text. Alert 116
    // gives the local code 0x100 | 116 = 0x174.
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      close_transport(cc, {NetError::Kind::Refused, NGTCP2_CRYPTO_ERROR | alert,
                           refusal.empty() ? "TLS handshake failed: " + alert_name(alert) : refusal});
      return;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      close_transport(cc, {NetError::Kind::TransportError, cc.error_code, ngtcp2_strerror(rv)});
      return;
  }
}

// Moves a connection from handshaking to established, once, and tells whoever waits for it. A
// connection lacking an ALPN or a peer key is closed instead.
void ConnImpl::check_handshake() {
  if (state != State::handshaking) return;
  // A client finishes its side before the server has checked the client's certificate. Waiting for
  // confirmation lets a refusal show up as a failed handshake, not as a connection that opens and
  // then breaks.
  if (!(server ? hs_completed : hs_confirmed)) return;
  alpn = selected_alpn(tls);
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (alpn.empty()) {
    // The library does not insist on ALPN; we do.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, 120, nullptr, 0);
    close_transport(cc, {NetError::Kind::Refused, NGTCP2_CRYPTO_ERROR | 120,
                         "no application protocol negotiated"});
    return;
  }
  if (!have_key) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, 116, nullptr, 0);
    close_transport(cc, {NetError::Kind::Refused, NGTCP2_CRYPTO_ERROR | 116,
                         refusal.empty() ? "peer presented no key" : refusal});
    return;
  }
  // Set before anyone is told, so that code run by the notifications below finds the connection
  // usable.
  state = State::established;
  // Without admission a completed handshake is all the proof there is.
  if (!ep->opts.admission) prove();
  if (race) {
    // Detached before the call: should on_established() lead to a close, set_closed() finds no
    // race and does not report a failure as well.
    auto r = std::move(race);
    race.reset();
    r->on_established(shared_from_this());
  }
  if (accept_op) {
    Connection c;
    c.handle_ = std::move(accept_handle);
    accept_op->complete(std::move(c));
    accept_op.reset();
  }
}

// The step that follows ngtcp2 activity: it settles the handshake, pumps touched streams, pairs
// streams with waiters, then writes and re-arms the timer. The timer comes last because writing
// changes ngtcp2's next deadline.
void ConnImpl::after_io() {
  if (alive(state)) {
    check_handshake();
  }
  // Work on a moved-out list, because a pump may touch streams again. Clearing each flag before
  // its pump lets such a stream enter the fresh list, which write_pass() goes through at its end.
  auto list = std::move(touched);
  touched.clear();
  for (auto& s : list) {
    s->touched = false;
    s->pump();
  }
  // The handshake check or a pump may have closed the connection; beyond this point `conn` may be
  // gone.
  if (!alive(state)) return;
  while (!incoming_streams.empty() && !accept_bi_waiters.empty()) {
    auto w = accept_bi_waiters.front();
    accept_bi_waiters.pop_front();
    // A waiter that is already done is skipped without using up a stream.
    if (w->done()) continue;
    auto s = incoming_streams.front();
    incoming_streams.pop_front();
    w->complete(make_stream_handle(s));
  }
  // Until the connection is established the flag stays set, so the news of new stream slots is not
  // lost.
  if (streams_extended && state == State::established) {
    streams_extended = false;
    while (!open_bi_waiters.empty()) {
      auto w = open_bi_waiters.front();
      if (w->done()) {
        open_bi_waiters.pop_front();
        continue;
      }
      std::int64_t id = -1;
      int rv = ngtcp2_conn_open_bidi_stream(conn, &id, nullptr);
      // No slot left: this waiter keeps its place at the front until the peer raises the limit and
      // the flag is set again. Any other error fails just the one waiter.
      if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
      open_bi_waiters.pop_front();
      if (rv != 0) {
        w->complete(std::unexpected(NetError{NetError::Kind::TransportError, 0, ngtcp2_strerror(rv)}));
        continue;
      }
      w->complete(make_stream_handle(add_stream(id, true)));
    }
  }
  write_pass();
  update_timer();
}

// Runs after_io() later on the strand, with at most one such run pending. The flag is cleared
// before the run so that the run itself may ask for another.
void ConnImpl::schedule_write() {
  if (write_scheduled || !alive(state)) return;
  write_scheduled = true;
  asio::post(ep->strand, [self = shared_from_this()] {
    self->write_scheduled = false;
    self->after_io();
  });
}

// Sends a run of equal-sized packets, the last of which may be shorter. Returns false only when
// the socket is full and the rest was parked; a closed transport or another error counts as sent.
// Packets of 1200, 1200 and 500 bytes give len 2900 and seg 1200, while a single packet passes 0
// for no segmentation.
bool ConnImpl::send_batch(const std::uint8_t* data, std::size_t len, std::size_t seg) {
  ++sends;
  if (!ep->transport_open(sock)) return true;
  auto r = ep->transmit(sock, remote, {data, len}, seg < len ? seg : 0);
  std::size_t sent = 0;
  if (r) {
    if (*r >= len) return true;
    sent = *r;
  } else if (r.error().kind != platform::UdpErrorKind::would_block) {
    return true;  // lost like any datagram; the transport resends
  }
  // The unsent tail is copied because the data may lie in the endpoint's txbuf, which later passes
  // overwrite. If 1200 of 2900 bytes went out, the last 1700 are parked.
  pending_tx.assign(data + sent, data + len);
  pending_seg = seg;
  tx_blocked = true;
  ep->wait_writable(sock, shared_from_this());
  return false;
}

// Resends the parked bytes first. Only when they are gone does after_io() write new packets and
// re-arm the timer, both of which are held off while tx_blocked is set.
void ConnImpl::on_writable() {
  if (!tx_blocked) return;
  tx_blocked = false;
  // Moved out first, since send_batch() may assign to pending_tx again and must not copy from the
  // vector it is filling.
  auto p = std::move(pending_tx);
  pending_tx.clear();
  if (!alive(state)) return;
  if (!send_batch(p.data(), p.size(), pending_seg)) return;
  after_io();
}

// Lets ngtcp2 fill packets one after another in the endpoint's shared buffer and sends them in
// batches. It ends when ngtcp2 has nothing more it may send, the burst limit is reached, or the
// socket blocks.
void ConnImpl::write_pass() {
  if (!alive(state) || tx_blocked || muted) return;
  // A test hook for clients, written as a destructor so that it covers every return below. It acts
  // only if this pass tried to send: in after_first_flight mode at once, in other modes once a
  // Retry has been seen.
  struct MuteAfter {
    ConnImpl& c;
    const std::size_t sends_before;
    ~MuteAfter() {
      auto mute = c.ep->mute;
      if (c.server || mute == TestHooks::Mute::none || c.sends == sends_before) return;
      if (mute == TestHooks::Mute::after_first_flight || c.retried) c.muted = true;
    }
  } mute_after{*this, sends};
  auto ts = now_ts();
  std::size_t max_udp = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), ep->transport_payload(sock));
  // A send quantum of 12,000 bytes with 1200-byte packets allows 10 packets, if kMaxGsoSegments
  // permits. A quantum smaller than one packet still allows one.
  std::size_t max_pkts =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / max_udp, 1, kMaxGsoSegments);
  std::uint8_t* buf = ep->txbuf.data();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t used = 0, seg = 0, npkts = 0;
  bool quantum_spent = false;
  std::array<ngtcp2_vec, 16> vecs;

  for (;;) {
    std::shared_ptr<StreamImpl> s;
    // Drop finished or failed streams from the front. Clearing in_sendq lets them be queued again
    // later.
    while (!sendq.empty()) {
      auto& f = sendq.front();
      if (f->transport_closed || f->tx_err || !f->has_unsent()) {
        f->in_sendq = false;
        sendq.pop_front();
        continue;
      }
      break;
    }
    std::int64_t sid = -1;
    std::size_t vcnt = 0;
    // MORE lets ngtcp2 keep a packet open so that data of several streams can share it; it then
    // answers with WRITE_MORE.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool fin_flag = false;
    if (!sendq.empty()) {
      auto& f = sendq.front();
      bool data_left = f->tx_sent < f->tx_end;
      // With connection credit used up, a stream with data keeps its place and sid stays -1, so
      // that acknowledgements and other frames still go out. A lone FIN needs no credit and may
      // pass.
      if (!data_left || ngtcp2_conn_get_max_data_left(conn) > 0) {
        s = f;
        sid = s->id;
        vcnt = s->fill_vecs(vecs.data(), vecs.size());
        std::uint64_t covered = 0;
        for (std::size_t i = 0; i < vcnt; ++i) covered += vecs[i].len;
        // Offer FIN only if the vectors reach the end of the data. With tx_sent 1000 and tx_end
        // 5000 they must cover 4000 bytes; if 16 vectors hold just 3000, FIN waits for a later
        // round.
        if (s->fin_requested && !s->fin_sent && s->tx_sent + covered == s->tx_end) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
          fin_flag = true;
        }
      }
    }
    ngtcp2_ssize ndatalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + used, max_udp, &ndatalen, flags,
                                       sid, vcnt ? vecs.data() : nullptr, vcnt, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // The data is in the open packet, but no packet is finished, so `used` stays put. ngtcp2
        // may take less than was offered, and FIN counts as sent only if everything up to tx_end
        // was taken.
        s->on_sent(static_cast<std::uint64_t>(ndatalen),
                   fin_flag && s->tx_sent + static_cast<std::uint64_t>(ndatalen) == s->tx_end);
        if (!s->has_unsent()) {
          s->in_sendq = false;
          sendq.pop_front();
        }
        continue;
      }
      // These errors concern one stream, so it leaves the queue and the loop goes on. A blocked
      // one comes back through extend_stream_data_cb when the peer raises its window.
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s && n != NGTCP2_ERR_STREAM_DATA_BLOCKED && !s->tx_err) {
          // The peer stopped reading. ngtcp2 0.12 reports no STOP_SENDING
          // code (its stream_stop_sending callback is about our own read
          // side), so the code is learnt only when the stream closes.
          s->tx_err = NetError{NetError::Kind::StreamStopped, 0, {}};
          touch(s.get());
        }
        if (s) {
          s->in_sendq = false;
          sendq.pop_front();
        }
        continue;
      }
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(n), nullptr, 0);
      close_transport(cc, {NetError::Kind::TransportError, cc.error_code,
                           ngtcp2_strerror(static_cast<int>(n))});
      return;
    }
    // ndatalen is still -1 if the finished packet carries nothing from this stream.
    if (s && ndatalen >= 0) {
      s->on_sent(static_cast<std::uint64_t>(ndatalen),
                 fin_flag && s->tx_sent + static_cast<std::uint64_t>(ndatalen) == s->tx_end);
      if (!s->has_unsent()) {
        s->in_sendq = false;
        sendq.pop_front();
      }
    }
    // ngtcp2 has nothing to send, or congestion control or pacing forbids it now.
    if (n == 0) break;
    auto len = static_cast<std::size_t>(n);
    // With seg 1200, a 1350-byte packet first flushes what is gathered, then moves to the front of
    // the buffer and sets the new seg.
    if (npkts > 0 && len > seg) {
      // A larger packet cannot follow smaller ones in one batch.
      if (!send_batch(buf, used, seg)) {
        update_pacing(ts);
        return;
      }
      std::memmove(buf, buf + used, len);
      used = 0;
      npkts = 0;
    }
    if (npkts == 0) seg = len;
    used += len;
    ++npkts;
    // A shorter packet can only be the last of a batch: after 1200 and 1200, one of 700 closes it.
    // The loop then goes on, unless the burst limit was reached or the socket blocked.
    if (len < seg || npkts >= max_pkts) {
      bool ok = send_batch(buf, used, seg);
      used = 0;
      bool full = npkts >= max_pkts;
      npkts = 0;
      quantum_spent = ok && full;
      if (!ok || full) break;
    }
  }
  if (used > 0) send_batch(buf, used, seg);
  update_pacing(ts);
  // A full burst went out and there may be more: go on as soon as pacing
  // allows. When that is already now, post the next pass rather than wait
  // for a timer round.
  if (quantum_spent && ngtcp2_conn_get_expiry(conn) <= now_ts()) schedule_write();
  // Streams whose writes completed are settled by the next pump.
  for (auto& t : touched) t->pump();
}

void ConnImpl::update_pacing(ngtcp2_tstamp ts) {
  // Pacing spreads a flight over the round-trip time. Before the handshake
  // has completed that time is still the initial guess (333 ms), which would
  // hold each handshake flight back by tens of milliseconds; the handshake's
  // few packets go out at once and pacing starts from a measured RTT.
  if (ngtcp2_conn_get_handshake_completed(conn)) ngtcp2_conn_update_pkt_tx_time(conn, ts);
}

// `armed` holds the ngtcp2 deadline the timer was set for, so an unchanged deadline costs nothing.
// While sending is blocked the timer is left alone; on_writable() gets back here through
// after_io().
void ConnImpl::update_timer() {
  if (!alive(state) || !timer || tx_blocked || muted) return;
  auto exp = ngtcp2_conn_get_expiry(conn);
  if (exp == armed) return;
  armed = exp;
  if (exp == UINT64_MAX) {
    timer->cancel();
    return;
  }
  // A deadline already past is served after a short pause, so that a timer
  // ngtcp2 cannot act on yet does not spin.
  auto now = now_ts();
  // Only the local value is moved; `armed` keeps the raw deadline, so further calls with the same
  // past deadline do not push the timer back again.
  if (exp <= now) exp = now + 100 * NGTCP2_MICROSECONDS;
  timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp)));
  // Setting a new expiry cannot recall a handler that is already queued. Such a handler still
  // carries the old deadline in `want`, sees that `armed` differs and does nothing.
  timer->async_wait([self = shared_from_this(), want = armed](const asio::error_code& ec) {
    if (ec || self->armed != want) return;
    self->on_timer();
  });
}

// Lets ngtcp2 act on its deadline, such as loss detection or the idle limit; the packets this
// calls for are written by after_io().
void ConnImpl::on_timer() {
  // Forget the old deadline, so that update_timer() arms again even if ngtcp2 reports the same
  // one.
  armed = UINT64_MAX;
  if (!alive(state)) return;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT && server) host_trace().note(kTraceHandshakeTimedOut, remote.to_string());
      abort_silently({NetError::Kind::TimedOut, 0, {}});
      return;
    }
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    close_transport(cc, {NetError::Kind::TransportError, cc.error_code, ngtcp2_strerror(rv)});
    return;
  }
  after_io();
}

// Fails everything that waits on this connection with one error; the first error stays. It neither
// changes `state` nor frees `conn`, so the caller must go on to a final wait or to remove().
void ConnImpl::set_closed(NetError e) {
  if (close_error) return;
  close_error = e;
  ep->leave_slot(this);
  if (race) {
    auto r = std::move(race);
    race.reset();
    r->on_failed(this, e);
  }
  if (accept_op) {
    accept_op->complete(std::unexpected(e));
    accept_op.reset();
  }
  accept_handle.reset();
  for (auto& w : closed_waiters) w->complete(e);
  closed_waiters.clear();
  for (auto& w : accept_bi_waiters) w->complete(std::unexpected(e));
  accept_bi_waiters.clear();
  for (auto& w : open_bi_waiters) w->complete(std::unexpected(e));
  open_bi_waiters.clear();
  incoming_streams.clear();
  // Streams erased by stream_close_cb live on only in `touched`, hence the second loop.
  for (auto& [id, s] : streams) s->fail_all(e);
  for (auto& s : touched) s->fail_all(e);
}

// Writes a close packet for the peer and gives `local` to our own waiters. The packet is built
// first, while the connection is still intact, as the branch below may end in remove().
void ConnImpl::close_transport(const ngtcp2_connection_close_error& cc, NetError local) {
  if (!alive(state)) return;
  std::array<std::uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &cc,
                                              now_ts());
  set_closed(std::move(local));
  bool was_established = state == State::established;
  if (n > 0 && ep->transport_open(sock)) {
    auto sent = ep->transmit(sock, remote, {buf.data(), static_cast<std::size_t>(n)}, 0);
    (void)sent;  // best effort: a peer that misses it times out
  }
  // An attempt that never completed its handshake is forgotten at once (a
  // retransmitted first packet would simply be refused again); an open
  // connection lingers to repeat its close to a peer that missed it.
  if (n <= 0 || !was_established) {
    remove();
    return;
  }
  // Kept so that on_packet() can send the same bytes again for each packet that still arrives.
  close_pkt.assign(buf.data(), buf.data() + n);
  state = State::closing;
  enter_final_wait();
}

// Code and reason go to the peer; `local` is what waiters on this side receive.
void ConnImpl::close_app(std::uint64_t code, std::string_view reason, NetError local) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_transport(cc, std::move(local));
}

// Keeps the connection registered for a while, then removes it. With a probe time-out of 50 ms the
// wait is 150 ms.
void ConnImpl::enter_final_wait() {
  if (!timer) return remove();
  // Three probe time-outs: long enough to answer a peer that missed our close.
  auto wait = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn));
  // A value no pending handler waits for, so an on_timer() handler already queued is ignored.
  armed = UINT64_MAX - 1;
  timer->expires_after(wait);
  timer->async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (!ec) self->remove();
  });
}

// The peer is sent nothing.
void ConnImpl::abort_silently(NetError e) {
  set_closed(std::move(e));
  remove();
}

// The final step of a connection's life, and a no-op when repeated. Waiters and streams get their
// error first, then the ids are withdrawn and the ngtcp2 and TLS objects freed.
void ConnImpl::remove() {
  if (state == State::closed) return;
  if (!close_error) set_closed({NetError::Kind::EndpointClosed, 0, {}});
  // Set before the pumps below, so that a nested call returns at once.
  state = State::closed;
  if (timer) timer->cancel();
  for (auto& c : cids) ep->drop_cid(c, this);
  cids.clear();
  sendq.clear();
  incoming_streams.clear();
  for (auto& [id, s] : streams) {
    s->transport_closed = true;
    s->pump();
  }
  streams.clear();
  for (auto& s : touched) s->pump();
  touched.clear();
  pending_tx.clear();
  close_pkt.clear();
  // Nothing calls into the transport or the TLS session of a removed
  // connection: free them now, not when the last handle goes (an attempt
  // that ended before it was taken waits in the accept queue).
  if (conn) ngtcp2_conn_del(conn);
  conn = nullptr;
  if (tls) gnutls_deinit(tls);
  tls = nullptr;
  ep->forget(this);
}

// Unlike remove(), this drops pending operations without completing them and does not tell the
// endpoint; `conn` and `tls` stay for the destructor. Destroying the timer also cancels its wait,
// whose handler holds a reference to this object.
void ConnImpl::abandon() {
  state = State::closed;
  for (auto& [id, s] : streams) {
    s->readers.clear();
    s->writes.clear();
  }
  streams.clear();
  for (auto& s : touched) {
    s->readers.clear();
    s->writes.clear();
  }
  touched.clear();
  sendq.clear();
  incoming_streams.clear();
  accept_bi_waiters.clear();
  open_bi_waiters.clear();
  closed_waiters.clear();
  race.reset();
  accept_op.reset();
  accept_handle.reset();
  cids.clear();
  timer.reset();
}

// Queues the request behind earlier ones and sets the flag by hand, so that after_io() tries to
// open a stream now instead of waiting for a new limit from the peer.
void ConnImpl::open_bi(OpPtr<Result<Stream>> op) {
  if (state != State::established)
    return op->complete(std::unexpected(
        close_error.value_or(NetError{NetError::Kind::TransportError, 0, "not established"})));
  open_bi_waiters.push_back(std::move(op));
  streams_extended = true;
  after_io();
}

// While gated, credit is only counted: 500 discarded bytes stay in withheld_data until admit()
// adds them to the raised window.
void ConnImpl::give_data_credit(std::uint64_t n) {
  if (gated) {
    withheld_data += n;
  } else {
    ngtcp2_conn_extend_max_offset(conn, n);
  }
}

// Reached from check_handshake() when there is no admission step, otherwise from admit().
void ConnImpl::prove() {
  ep->leave_slot(this);
  ep->count_limited(this);
}

// Lifts the limits of an unproven peer. Returns false if the connection is not established or the
// endpoint is full, in which case it is also closed. A repeated call returns true and raises
// nothing twice.
bool ConnImpl::admit() {
  if (state != State::established) return false;
  if (!limited) {
    if (ep->limited_count >= kMaxConnections) {
      close_app(0, "too many connections", {NetError::Kind::LocallyClosed, 0, "too many connections"});
      return false;
    }
    prove();
  }
  if (!gated) return true;
  gated = false;
  // The server already announced one stream, so with a maximum of 100 and one stream closed before
  // the proof it adds 99 + 1, leaving 100 that can be open at once.
  ngtcp2_conn_extend_max_streams_bidi(conn, kMaxStreamsBidi - (server ? 1 : 0) + withheld_streams);
  ngtcp2_conn_extend_max_offset(conn, kConnWindow - kUnprovenWindow + withheld_data);
  withheld_streams = withheld_data = 0;
  // Covers the streams already open; later ones are raised in add_stream().
  for (auto& [id, s] : streams) {
    if (!s->transport_closed) ngtcp2_conn_extend_max_stream_offset(conn, id, kStreamWindow - kUnprovenWindow);
  }
  // The new limits reach the peer only in a packet, so a write pass is posted.
  schedule_write();
  return true;
}

// Takes a waiting stream first, then reports a close, and otherwise queues until after_io() finds
// a stream.
void ConnImpl::accept_bi(OpPtr<Result<Stream>> op) {
  if (!incoming_streams.empty()) {
    auto s = incoming_streams.front();
    incoming_streams.pop_front();
    return op->complete(make_stream_handle(s));
  }
  if (close_error) return op->complete(std::unexpected(*close_error));
  accept_bi_waiters.push_back(std::move(op));
}

void ConnImpl::wait_closed(OpPtr<NetError> op) {
  if (close_error) return op->complete(*close_error);
  closed_waiters.push_back(std::move(op));
}

// Answers at once if the outcome is known, otherwise waits for check_handshake() or set_closed().
// There is room for one waiter: a newer call ends the older one as Cancelled.
void ConnImpl::accept_incoming(OpPtr<Result<Connection>> op, std::shared_ptr<ConnHandle> handle) {
  if (state == State::established) {
    Connection c;
    c.handle_ = std::move(handle);
    return op->complete(std::move(c));
  }
  if (close_error) return op->complete(std::unexpected(*close_error));
  if (accept_op) accept_op->complete(std::unexpected(NetError{NetError::Kind::Cancelled, 0, {}}));
  accept_op = std::move(op);
  accept_handle = std::move(handle);
}

}  // namespace kiv::net::detail
