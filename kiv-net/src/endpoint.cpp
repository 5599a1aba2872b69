// The public face of the endpoint: every operation posts onto the engine's
// strand (engine.cpp), and the address JSON form.
#include "kiv/net/endpoint.hpp"

#include <fmt/format.h>

#include "engine.hpp"
#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"

namespace kiv::net {

using detail::Op;

namespace {

// An operation whose cancellation completes it with `Cancelled`.
template <class T>
std::shared_ptr<Op<Result<T>>> result_op(const detail::Strand& strand, Callback<Result<T>> done) {
  // The cancelled value is built up front and stored in the Op. `std::unexpected` converts to any
  // `Result<T>`, so this one helper serves connections, streams, optional bytes and `void` alike.
  return std::make_shared<Op<Result<T>>>(strand, std::move(done),
                                         std::unexpected(NetError{NetError::Kind::Cancelled, 0, {}}));
}

}  // namespace

std::string key_hex(const PublicKey& key) { return kiv::text::to_hex(key); }

// ---- errors ---------------------------------------------------------------------------

std::string EndpointError::message() const {
  return kind == Kind::Bind ? fmt::format("endpoint bind failed: {}", detail)
                            : fmt::format("connect failed: {}", detail);
}

std::string NetError::message() const {
  // An empty reason leaves the head bare, without a dangling colon: code 7 from the peer with
  // reason "bye" gives "closed by peer (code 7): bye", without it "closed by peer (code 7)".
  auto with_reason = [&](std::string head) {
    return reason.empty() ? head : head + ": " + reason;
  };
  switch (kind) {
    case Kind::LocallyClosed:
      return with_reason(fmt::format("closed locally (code {})", code));
    case Kind::ApplicationClosed:
      return with_reason(fmt::format("closed by peer (code {})", code));
    case Kind::TransportError:
      // Only transport codes print in hex with a prefix, so code 10 reads as 0xa; the other codes
      // print in decimal.
      return with_reason(fmt::format("connection error (code {:#x})", code));
    case Kind::TimedOut:
      return "timed out";
    case Kind::EndpointClosed:
      return "endpoint closed";
    case Kind::StreamReset:
      return fmt::format("stream reset by peer (code {})", code);
    case Kind::StreamStopped:
      return fmt::format("stream stopped by peer (code {})", code);
    case Kind::StreamFinished:
      // The reason has to read on from the word "stream", unlike the reasons above, which follow a
      // colon.
      return reason.empty() ? "stream already finished" : "stream " + reason;
    case Kind::Cancelled:
      return "cancelled";
    case Kind::Refused:
      // Here the reason replaces the whole text, so it must make sense on its own.
      return reason.empty() ? "handshake refused" : reason;
  }
  // Reached only when `kind` holds a value that no case above names; the switch has no default.
  return "unknown error";
}

// ---- addresses ------------------------------------------------------------------------

nlohmann::ordered_json endpoint_addr_to_json(const EndpointAddr& addr) {
  // The ordered type keeps insertion order, so `id` is written before `addrs`.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = key_hex(addr.id);
  auto list = nlohmann::ordered_json::array();
  for (auto& t : addr.addrs) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    if (auto* ip = std::get_if<IpAddr>(&t)) {
      e["Ip"] = ip->addr;
    } else if (auto* r = std::get_if<RelayAddr>(&t)) {
      e["Relay"] = r->url;
    } else {
      // The last alternative is taken without a test. If the variant gains a fourth kind,
      // `std::get` throws here until a branch is added.
      auto& c = std::get<CustomAddr>(t);
      nlohmann::ordered_json cj = nlohmann::ordered_json::object();
      cj["id"] = c.id;
      cj["data"] = kiv::text::to_hex(c.data);
      e["Custom"] = std::move(cj);
    }
    list.push_back(std::move(e));
  }
  j["addrs"] = std::move(list);
  return j;
}

// Reads the form that `endpoint_addr_to_json` writes and reports the first problem found as text.
// Extra members beside `id` and `addrs` are ignored, but inside the list one bad entry rejects the
// whole address.
std::expected<EndpointAddr, std::string> endpoint_addr_from_json(const nlohmann::ordered_json& v) {
  if (!v.is_object()) return std::unexpected("endpoint address is not an object");
  auto id = v.find("id");
  if (id == v.end()) return std::unexpected("missing field `id`");
  if (!id->is_string()) return std::unexpected("`id` is not a string");
  // `get_ref` throws on a value of another type, so the string check above must come first.
  auto parsed = endpoint_addr_from_hex(id->get_ref<const std::string&>());
  if (!parsed) return std::unexpected("`id` is not the hex form of a valid key");
  // The parsed address carries the key and an empty list, which the loop below fills in the order
  // of the input.
  EndpointAddr out = std::move(*parsed);
  auto addrs = v.find("addrs");
  if (addrs == v.end()) return std::unexpected("missing field `addrs`");
  if (!addrs->is_array()) return std::unexpected("`addrs` is not a list");
  for (auto& e : *addrs) {
    // Exactly one member makes the kind unambiguous and `begin()` valid: `{}` has no first member
    // to read, and an entry with both `Ip` and `Relay` would have two kinds.
    if (!e.is_object() || e.size() != 1) return std::unexpected("address entry is not a one-member object");
    auto it = e.begin();
    if (it.key() == "Ip") {
      if (!it->is_string()) return std::unexpected("`Ip` is not a string");
      // The text is taken as it stands; whether it names a usable address is not checked here.
      out.addrs.push_back(IpAddr{it->get<std::string>()});
    } else if (it.key() == "Relay") {
      if (!it->is_string()) return std::unexpected("`Relay` is not a string");
      out.addrs.push_back(RelayAddr{it->get<std::string>()});
    } else if (it.key() == "Custom") {
      auto& c = *it;
      // The order matters: `c` is const, and `[]` on a const object must not be given a missing
      // key, so `contains` goes first. For the id, 5 parsed from text passes while -1 and 1.5 do
      // not; a value built in code from a signed int is refused even when positive.
      if (!c.is_object() || !c.contains("id") || !c.contains("data") ||
          !c["id"].is_number_unsigned() || !c["data"].is_string())
        return std::unexpected("`Custom` needs an unsigned `id` and a hex `data`");
      auto data = kiv::text::from_hex(c["data"].get<std::string>());
      if (!data) return std::unexpected("`Custom` data is not hex");
      out.addrs.push_back(CustomAddr{c["id"].get<std::uint64_t>(), std::move(*data)});
    } else {
      return std::unexpected("unknown address kind `" + it.key() + "`");
    }
  }
  return out;
}

// Decoding alone is not enough, since not every string of key bytes is a point on the curve; both
// checks must pass. The result has no addresses yet.
std::optional<EndpointAddr> endpoint_addr_from_hex(std::string_view hex) {
  PublicKey key{};
  if (!kiv::text::from_hex_into(hex, key)) return std::nullopt;
  if (!kiv::crypto::ed25519_is_valid_point(key)) return std::nullopt;
  return EndpointAddr{key, {}};
}

// ---- handles ----------------------------------------------------------------------------

namespace detail {

// The last user handle may go away on any thread, so the close is posted. The handler holds the
// engine rather than this handle, which keeps the engine alive until the close has run. `dead` is
// atomic because it is read here off the strand.
EndpointHandle::~EndpointHandle() {
  if (!impl->dead) asio::post(impl->strand, [i = impl] { i->close(); });
}

ConnHandle::~ConnHandle() {
  auto& ep = impl->ep;
  if (ep->dead) return;
  // The state belongs to the strand, so it is tested inside the handler: the connection may have
  // begun closing between the drop and this moment, and is then left alone.
  asio::post(ep->strand, [c = impl] {
    if (c->state == ConnImpl::State::handshaking || c->state == ConnImpl::State::established)
      c->close_app(0, "", {NetError::Kind::LocallyClosed, 0, {}});
  });
}

StreamHandle::~StreamHandle() {
  auto& ep = impl->conn->ep;
  if (ep->dead) return;
  asio::post(ep->strand, [s = impl] { s->handle_dropped(); });
}

// Gives the free functions here access to an Endpoint's handle. A default-constructed Endpoint has
// none and yields null; the Endpoint methods below dereference the handle without that test and so
// need a bound endpoint.
struct Access {
  static std::shared_ptr<EndpointImpl> impl(const Endpoint& e) {
    return e.handle_ ? e.handle_->impl : nullptr;
  }
  static void set(Endpoint& e, std::shared_ptr<EndpointHandle> h) { e.handle_ = std::move(h); }
};

std::shared_ptr<EndpointImpl> impl_of(const Endpoint& e) { return Access::impl(e); }

// A failed `open` returns before the engine is registered, started or given a handle. Registration
// precedes `start`, so the io_context's shutdown can already break the engine's cycles once it
// runs. The user handle comes last, since dropping it closes the endpoint.
std::expected<Endpoint, EndpointError> bind_endpoint_with(asio::io_context& context,
                                                          BindOptions options,
                                                          const TestHooks& hooks) {
  auto impl = std::make_shared<EndpointImpl>(context, std::move(options));
  if (auto r = impl->open(hooks); !r)
    return std::unexpected(EndpointError{EndpointError::Kind::Bind, r.error()});
  register_endpoint(context, impl);
  impl->start();
  impl->publish(hooks);
  Endpoint e;
  Access::set(e, std::make_shared<EndpointHandle>(impl));
  return e;
}

}  // namespace detail

std::expected<Endpoint, EndpointError> bind_endpoint(asio::io_context& context, BindOptions options) {
  return detail::bind_endpoint_with(context, std::move(options), {});
}

// ---- Endpoint ---------------------------------------------------------------------------

asio::io_context& Endpoint::context() const { return handle_->impl->ctx; }
const PublicKey& Endpoint::public_key() const { return handle_->impl->pub; }
std::string Endpoint::id_hex() const { return handle_->impl->id_hex; }
// Builds a new list on each call, direct addresses before relayed ones. Relayed entries exist only
// while their allocation is live, so two calls can differ.
EndpointAddr Endpoint::addr() const {
  EndpointAddr a{handle_->impl->pub, {}};
  for (auto& s : handle_->impl->published_addrs()) a.addrs.push_back(IpAddr{s.to_string()});
  for (auto& r : handle_->impl->relay_addr_texts()) a.addrs.push_back(RelayAddr{r});
  return a;
}
const MeshRelay& Endpoint::relay() const { return handle_->impl->opts.relay; }
std::size_t Endpoint::connection_count() const { return handle_->impl->conn_count.load(); }

Pending Endpoint::dial(EndpointAddr addr, std::string alpn,
                       Callback<std::expected<Connection, EndpointError>> done) const {
  using T = std::expected<Connection, EndpointError>;
  auto ep = handle_->impl;
  // `result_op` does not fit because a dial fails with `EndpointError`, not `NetError`;
  // cancellation therefore shows up as a Connect error with the detail "cancelled".
  auto op = std::make_shared<Op<T>>(ep->strand, std::move(done),
                                    T(std::unexpected(EndpointError{EndpointError::Kind::Connect, "cancelled"})));
  // The handler is mutable so that the captured address and protocol name can be moved on. A later
  // `Op::cancel` goes through the same strand and so runs after the dial has started.
  asio::post(ep->strand, [ep, op, addr = std::move(addr), alpn = std::move(alpn)]() mutable {
    ep->dial(std::move(addr), std::move(alpn), op);
  });
  return Pending(op);
}

Pending Endpoint::accept_incoming(Callback<std::optional<Incoming>> done) const {
  auto ep = handle_->impl;
  // There is no error type here: cancelling delivers an empty optional.
  auto op = std::make_shared<Op<std::optional<Incoming>>>(ep->strand, std::move(done), std::nullopt);
  asio::post(ep->strand, [ep, op] { ep->accept_incoming(op); });
  return Pending(op);
}

void Endpoint::close() const {
  auto ep = handle_->impl;
  asio::post(ep->strand, [ep] { ep->close(); });
}

// ---- Incoming / Connection --------------------------------------------------------------

namespace {
// The address of a connection's one path: the peer's relayed address on a
// relay, its IP address otherwise.
TransportAddr path_addr(const detail::ConnImpl& c) {
  // Both `sock` and `remote` are const in the connection, so this needs no trip through the
  // strand.
  auto text = c.ep->transport_addr_text(c.sock, c.remote);
  // Transport numbers carry the kind: 0 is the first UDP socket, while 1,048,577 (2^20 + 1) is
  // relay 1.
  if (c.sock >= detail::kRelayTransportBase) return RelayAddr{std::move(text)};
  return IpAddr{std::move(text)};
}
}  // namespace

// The id is left blank and is not the peer's; only the address says anything here.
// `Connection::remote_addr` fills in the key.
EndpointAddr Incoming::remote_addr() const { return EndpointAddr{PublicKey{}, {path_addr(*handle_->impl)}}; }

Pending Incoming::accept(Callback<Result<Connection>> done) const {
  auto c = handle_->impl;
  auto op = result_op<Connection>(c->ep->strand, std::move(done));
  // The handle travels along with the connection. Without it, a caller dropping its Incoming right
  // after this call could destroy the last ConnHandle, whose destructor would close the connection
  // being accepted.
  asio::post(c->ep->strand, [c, op, h = handle_] { c->accept_incoming(op, h); });
  return Pending(op);
}

const PublicKey& Connection::remote_id() const { return handle_->impl->remote_key; }
std::string Connection::remote_id_hex() const { return key_hex(handle_->impl->remote_key); }
const std::string& Connection::alpn() const { return handle_->impl->alpn; }
bool Connection::is_dialled() const { return !handle_->impl->server; }

EndpointAddr Connection::remote_addr() const {
  return EndpointAddr{handle_->impl->remote_key, {path_addr(*handle_->impl)}};
}

Pending Connection::admit(Callback<bool> done) const {
  auto c = handle_->impl;
  auto op = std::make_shared<Op<bool>>(c->ep->strand, std::move(done), false);
  // `admit` answers at once, so the operation completes in this same handler; a cancel posted
  // afterwards finds it done and changes nothing.
  asio::post(c->ep->strand, [c, op] { op->complete(c->admit()); });
  return Pending(op);
}

Pending Connection::open_bi(Callback<Result<Stream>> done) const {
  auto c = handle_->impl;
  auto op = result_op<Stream>(c->ep->strand, std::move(done));
  // The handler holds the connection but not the user's handle, so a waiting open does not by
  // itself stop the last dropped handle from closing the connection.
  asio::post(c->ep->strand, [c, op] { c->open_bi(op); });
  return Pending(op);
}

Pending Connection::accept_bi(Callback<Result<Stream>> done) const {
  auto c = handle_->impl;
  auto op = result_op<Stream>(c->ep->strand, std::move(done));
  asio::post(c->ep->strand, [c, op] { c->accept_bi(op); });
  return Pending(op);
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
  auto c = handle_->impl;
  // The reason is copied because the caller's view may be gone by the time the handler runs. The
  // same code and reason also form the local error, so `close(7, "bye")` reads "closed locally
  // (code 7): bye".
  asio::post(c->ep->strand, [c, code, r = std::string(reason)] {
    if (c->state == detail::ConnImpl::State::handshaking ||
        c->state == detail::ConnImpl::State::established)
      c->close_app(code, r, {NetError::Kind::LocallyClosed, code, r});
  });
}

// The outcome is itself a `NetError`, so the callback must look at the kind to tell a real end
// from `Cancelled`.
Pending Connection::closed(Callback<NetError> done) const {
  auto c = handle_->impl;
  auto op = std::make_shared<Op<NetError>>(c->ep->strand, std::move(done),
                                           NetError{NetError::Kind::Cancelled, 0, {}});
  asio::post(c->ep->strand, [c, op] { c->wait_closed(op); });
  return Pending(op);
}

// ---- Stream -------------------------------------------------------------------------------

std::int64_t Stream::id() const { return handle_->impl->id; }
bool Stream::initiated_locally() const { return handle_->impl->local; }

Pending Stream::read(Callback<Result<std::optional<Bytes>>> done) const {
  auto s = handle_->impl;
  auto op = result_op<std::optional<Bytes>>(s->conn->ep->strand, std::move(done));
  asio::post(s->conn->ep->strand, [s, op] { s->read(op); });
  return Pending(op);
}

Pending Stream::write(Bytes data, bool finish, Callback<Result<void>> done) const {
  auto s = handle_->impl;
  auto op = result_op<void>(s->conn->ep->strand, std::move(done));
  // The bytes are moved through the handler into the engine, and `finish` goes with them in the
  // same step, so no other write can slip between the data and the end.
  asio::post(s->conn->ep->strand, [s, op, d = std::move(data), finish]() mutable {
    s->write(std::move(d), finish, op);
  });
  return Pending(op);
}

// Returns before anything has happened and has no completion, so the caller is not told the
// outcome; `stop` works the same way.
void Stream::reset(std::uint64_t code) const {
  auto s = handle_->impl;
  asio::post(s->conn->ep->strand, [s, code] { s->reset(code); });
}

void Stream::stop(std::uint64_t code) const {
  auto s = handle_->impl;
  asio::post(s->conn->ep->strand, [s, code] { s->stop(code); });
}

}  // namespace kiv::net
