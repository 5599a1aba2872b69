// Relay transports: one TURN allocation per relay of the endpoint's relay
// map, used beside the UDP sockets. A relayed path's local address is our
// relayed address; its packets leave through the allocation (ChannelData
// once the channel is bound) and what the allocation receives enters the
// same connection-id routing as a socket's datagrams. A live allocation is
// checked at the relay every `kRelayCheckEvery`, and at once when a relayed
// handshake times out; one the relay no longer holds is lost. An allocation
// that fails or is lost is tried again 5 s later, the wait doubling up to
// 5 min; each change of its state gives one log line, never with a
// credential. A lost allocation takes its Relay entry out of the endpoint's
// address and ends the connections on it at once.
#include <algorithm>

#include <fmt/format.h>

#include "engine.hpp"
#include "kiv/base/log.hpp"
#include "kiv/net/relays.hpp"
#include "kiv/platform/env.hpp"
#include "turn.hpp"

namespace kiv::net::detail {

bool relays_allowed() { return platform::get_env("KIV_RELAYS").value_or("") != "off"; }

void EndpointImpl::open_relays(const TestHooks& hooks) {
  if (opts.relay.kind == MeshRelayKind::Disabled || !relays_allowed()) return;
  for (auto& entry : opts.relay.relays) {
    if (relays.size() >= kMaxRelayTransports) break;
    auto url = parse_relay_url(entry.url);
    auto r = std::make_unique<RelayTransport>();
    r->entry = entry;
    r->check_every = hooks.relay_check.value_or(kRelayCheckEvery);
    if (url) {
      r->host_port = url->host_port();
      r->usable = true;
    } else {
      // Kept (so the index of every relay stays put) but never allocated.
      r->last_line = "refused: " + url.error();
      log::raw(fmt::format("{}:{}: {}", kRelayLogTag, entry.url, r->last_line));
    }
    relays.push_back(std::move(r));
  }
}

void EndpointImpl::start_relays() {
  for (std::size_t i = 0; i < relays.size(); ++i) {
    auto& r = *relays[i];
    if (!r.usable) continue;
    r.retry = std::make_unique<asio::steady_timer>(strand);
    relay_connect(i);
  }
}

void EndpointImpl::relay_connect(std::size_t i) {
  if (closed) return;
  auto& r = *relays[i];
  const auto gen = ++r.generation;
  std::weak_ptr<EndpointImpl> w = weak_from_this();
  auto s = strand;
  TurnEvents events;
  events.allocated = [w, s, i, gen](const platform::SocketAddress& relayed) {
    asio::post(s, [w, i, gen, relayed] {
      if (auto self = w.lock()) self->relay_allocated(i, gen, relayed);
    });
  };
  events.failed = [w, s, i, gen](const std::string& why) {
    asio::post(s, [w, i, gen, why] {
      if (auto self = w.lock()) self->relay_failed(i, gen, why);
    });
  };
  const std::size_t transport = kRelayTransportBase + i;
  events.datagram = [w, s, transport](const platform::SocketAddress& from, std::span<const std::uint8_t> data) {
    asio::post(s, [w, transport, from, bytes = Bytes(data.begin(), data.end())] {
      auto self = w.lock();
      if (!self || self->closed) return;
      self->on_datagram(transport, from, bytes);
      self->flush_touched();
    });
  };
  r.alloc = TurnAllocation::start(TurnServer{r.entry.url, r.host_port, r.entry.username, r.entry.credential},
                                  std::move(events), r.check_every);
}

void EndpointImpl::relay_allocated(std::size_t i, std::uint64_t gen, const platform::SocketAddress& relayed) {
  auto& r = *relays[i];
  if (closed || gen != r.generation || !r.alloc) return;
  r.relayed = relayed;
  r.backoff = kRelayRetryFirst;
  relay_note(r, "allocated " + relayed.to_string());
  publish_relay_addrs();
}

void EndpointImpl::relay_failed(std::size_t i, std::uint64_t gen, const std::string& why) {
  auto& r = *relays[i];
  if (closed || gen != r.generation) return;
  r.alloc.reset();
  const bool was_live = r.relayed.has_value();
  r.relayed.reset();
  if (was_live) publish_relay_addrs();
  relay_note(r, why);
  // Connections on the lost allocation cannot carry a packet any more: they
  // end now rather than at their idle time-out.
  const std::size_t transport = kRelayTransportBase + i;
  for (auto& c : std::vector(conns))
    if (c->sock == transport && alive(c->state)) c->abort_silently({NetError::Kind::TransportError, 0, "relay allocation lost"});
  r.retry->expires_after(r.backoff);
  r.backoff = std::min<std::chrono::seconds>(r.backoff * 2, kRelayRetryMax);
  r.retry->async_wait([w = weak_from_this(), i, gen](const asio::error_code& ec) {
    auto self = w.lock();
    if (ec || !self || self->closed || self->relays[i]->generation != gen) return;
    self->relay_connect(i);
  });
}

void EndpointImpl::relay_check(std::size_t t) {
  auto* r = relay_of(t);
  if (r && r->alloc && r->relayed) r->alloc->check();
}

void EndpointImpl::relay_note(RelayTransport& r, std::string line) {
  if (line == r.last_line) return;
  r.last_line = std::move(line);
  log::raw(fmt::format("{}:{}: {}", kRelayLogTag, r.entry.url, r.last_line));
}

void EndpointImpl::publish_relay_addrs() {
  std::vector<std::string> live;
  for (auto& r : relays)
    if (r->relayed) live.push_back(r->entry.url + "#" + r->relayed->to_string());
  std::lock_guard lock(relay_addrs_mutex);
  relay_addrs = std::move(live);
}

std::vector<std::string> EndpointImpl::relay_addr_texts() const {
  std::lock_guard lock(relay_addrs_mutex);
  return relay_addrs;
}

void EndpointImpl::stop_relays() {
  for (auto& r : relays) {
    ++r->generation;
    r->alloc.reset();
    r->relayed.reset();
    if (r->retry) r->retry->cancel();
  }
  publish_relay_addrs();
}

RelayTransport* EndpointImpl::relay_of(std::size_t t) const {
  if (t < kRelayTransportBase) return nullptr;
  auto i = t - kRelayTransportBase;
  return i < relays.size() ? relays[i].get() : nullptr;
}

bool EndpointImpl::transport_open(std::size_t t) const {
  if (auto* r = relay_of(t)) return r->alloc && r->relayed;
  return t < socks.size() && socks[t]->udp.is_open();
}

platform::SocketAddress EndpointImpl::transport_local(std::size_t t) const {
  if (t >= kRelayTransportBase) {
    auto* r = relay_of(t);
    return r && r->relayed ? *r->relayed : platform::SocketAddress::any(platform::AddressFamily::ipv4, 0);
  }
  return socks[t]->udp.local_address();
}

std::size_t EndpointImpl::transport_payload(std::size_t t) const {
  return t >= kRelayTransportBase ? kRelayUdpPayload : kMaxUdpPayload;
}

std::expected<std::size_t, platform::UdpError> EndpointImpl::transmit(std::size_t t, const platform::SocketAddress& to,
                                                                       std::span<const std::uint8_t> data,
                                                                       std::size_t seg) {
  if (t < kRelayTransportBase) return socks[t]->udp.send(to, data, seg);
  // A relay carries one datagram at a time: no segmentation offload. A
  // datagram the queue cannot take, or sent after the allocation went, is
  // lost, as on the network.
  auto* r = relay_of(t);
  if (!r || !r->alloc) return data.size();
  const std::size_t step = seg ? seg : data.size();
  for (std::size_t off = 0; off < data.size(); off += step)
    (void)r->alloc->send(to, data.subspan(off, std::min(step, data.size() - off)));
  return data.size();
}

std::optional<std::size_t> EndpointImpl::relay_transport_for(std::string_view url) const {
  for (std::size_t i = 0; i < relays.size(); ++i)
    if (relays[i]->entry.url == url) return kRelayTransportBase + i;
  return std::nullopt;
}

std::string EndpointImpl::transport_addr_text(std::size_t t, const platform::SocketAddress& remote) const {
  if (auto* r = relay_of(t)) return r->entry.url + "#" + remote.to_string();
  return remote.to_string();
}

}  // namespace kiv::net::detail
