// Any datagram that reaches the multicast DNS port is read without a crash,
// within its bounds, and what it yields can be answered: a parsed query is
// run through the responder's answer builder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mdns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::net::detail::mdns;
  auto m = parse({data, size});
  if (!m) return 0;
  if (m->found.size() > kMaxFound) std::abort();
  for (auto& f : m->found)
    if (f.addrs.size() > kMaxAddrs) std::abort();
  if (!m->response) {
    kiv::net::PublicKey id{};
    id[0] = 1;
    Publication pub{id, {*kiv::platform::SocketAddress::parse("10.0.0.1:4433")}};
    (void)build_response({&pub, 1}, {m->questions, m->id, kTtl});
  }
  return 0;
}
