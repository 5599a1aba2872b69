// Random datagrams into a bound endpoint never crash it. The input is a
// list of datagrams, each a two-byte big-endian length and its bytes,
// arriving from one of four loopback senders (the low bits of the length's
// first byte choose which); the endpoint answers through its real socket.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine.hpp"
#include "kiv/net/endpoint.hpp"

namespace {

struct Target {
  asio::io_context ctx;
  kiv::net::Endpoint ep;
  std::shared_ptr<kiv::net::detail::EndpointImpl> impl;
  Target() {
    kiv::net::BindOptions o;
    o.secret.fill(42);
    o.alpns = {std::string(kiv::net::kMeshAlpn)};
    o.relay.kind = kiv::net::MeshRelayKind::Disabled;
    o.skip_local_discovery = true;
    o.bind = kiv::net::MeshBind::loopback();
    kiv::net::detail::TestHooks hooks;
    hooks.local_directory = false;  // nothing left behind in the runtime folder
    auto e = kiv::net::detail::bind_endpoint_with(ctx, o, hooks);
    if (!e) std::abort();
    ep = *e;
    impl = kiv::net::detail::impl_of(ep);
    ctx.poll();
  }
};

Target& target() {
  static Target t;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& t = target();
  std::size_t pos = 0;
  while (pos + 2 <= size) {
    std::size_t len = (std::size_t{data[pos]} << 8 | data[pos + 1]) & 0x3fff;
    auto from = kiv::platform::SocketAddress::loopback(kiv::platform::AddressFamily::ipv4,
                                                       static_cast<std::uint16_t>(40000 + (data[pos] >> 6)));
    pos += 2;
    len = std::min(len, size - pos);
    t.impl->on_datagram(0, from, {data + pos, len});
    pos += len;
  }
  t.impl->flush_touched();
  t.ctx.poll();
  return 0;
}
