// Local discovery: endpoints on one network find each other's addresses by
// id over multicast DNS (the messages are in mdns.hpp).
//
// One `Discovery` serves all endpoints of an io_context that have it on
// (one for endpoints kept to loopback, one for the others). It holds one
// socket on the multicast DNS port, joined to the group on every interface
// that carries multicast (loopback left out: this machine's own endpoints
// are found through the local directory) or, for endpoints kept to
// loopback, tied to the loopback interface alone, so that such a host reads
// nothing from the network; and
//   - publishes: announces each registered endpoint twice, a second apart,
//     answers queries for it, and says goodbye when it is dropped. What an
//     answer on an interface carries is the endpoint's addresses on that
//     interface, so loopback never leaves the machine;
//   - looks up: queries for an id (again after a second), hands each new
//     address to the caller as it comes, ranked (what was heard before is
//     handed over at once), says when `kLookupWindow` is over, and goes on
//     handing over what it hears until the caller drops it: a dial learns
//     every address that comes while it runs.
//
// What it hears is not trusted (a dial proves the id) and is bounded (see
// discovery_state.hpp): each sending host may have `kPerSourcePerSecond`
// datagrams a second looked at, all of them together `kSharedPerSecond`
// (the rest is read and dropped, and counted in a "NET_HOST:" line at most
// once a minute); a datagram longer than a DNS message may be is dropped;
// the address cache keeps `kMaxCachedIds` ids with `kMaxAddrsPerId`
// addresses each, in a way that no answer can hide another's address. What
// it says is bounded too: an endpoint is multicast on an interface at most
// once a second (a query inside that second is answered when it ends), and
// at most `kMaxUnicastPerSecond` direct answers go out per second.
//
// Every method may be called from any thread; callbacks run on the
// discovery's own strand and must not block.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kiv/net/endpoint.hpp"
#include "discovery_state.hpp"
#include "kiv/platform/udp.hpp"
#include "mdns.hpp"

namespace kiv::net::detail {

inline constexpr std::chrono::milliseconds kLookupWindow{3000};
inline constexpr std::chrono::milliseconds kRequeryAfter{1000};
inline constexpr std::chrono::milliseconds kAnnounceGap{1000};
inline constexpr std::chrono::milliseconds kMulticastGap{1000};
inline constexpr std::size_t kMaxUnicastPerSecond = 20;
// Addresses one lookup hands over at most (far more than a dial can try
// within any bound its caller sets).
inline constexpr std::size_t kMaxLookupAddrs = 1024;

// Whether local discovery may run at all in this process: KIV_LOCAL_DISCOVERY
// set to "off" switches it off whatever an endpoint asks.
bool local_discovery_allowed();

// Where discovery speaks: endpoints bound to loopback alone keep it to the
// loopback interface; tests also move it to a port of their own, so that
// nothing leaves the machine.
struct DiscoveryOptions {
  std::uint16_t port = mdns::kPort;
  bool loopback_only = false;
};

class Discovery : public std::enable_shared_from_this<Discovery> {
 public:
  // The discovery of `ctx` with these options, shared with the other
  // endpoints of `ctx` that hold it; nothing when the multicast socket
  // cannot be opened. It stays open while someone holds it.
  static std::shared_ptr<Discovery> open(asio::io_context& ctx, const DiscoveryOptions& options = {});

  ~Discovery();

  // The addresses an endpoint publishes now (called whenever an answer is
  // built, so a new interface address shows at once).
  using AddrsFn = std::function<std::vector<platform::SocketAddress>()>;

  // Publishes `id` until the returned token is dropped (then a goodbye).
  std::shared_ptr<void> publish(const PublicKey& id, AddrsFn addrs);

  // Looks `id` up; `found` gets each batch of new addresses (at most
  // `kMaxLookupAddrs` in all), best first, until the token is dropped;
  // `done` runs once when the window is over (not after the token is
  // dropped).
  std::shared_ptr<void> lookup(const PublicKey& id, std::function<void(std::vector<Candidate>)> found,
                               std::function<void()> done);

  // What a dial learned: `addr` proved `id`, or failed (no answer, another
  // key) and leaves the cache.
  void confirmed(const PublicKey& id, const platform::SocketAddress& addr);
  void failed(const PublicKey& id, const platform::SocketAddress& addr);

  // What was last heard for `id`, best first (tests and diagnostics). Waits
  // for the discovery's strand: never call it from there.
  std::vector<platform::SocketAddress> cached_addrs(const PublicKey& id);

  // Breaks the handlers' hold when the io_context goes first.
  void abandon();

 private:
  struct Pub;
  struct Lookup;
  // At most `per_second` events in each second.
  struct Bucket {
    std::size_t per_second = 0;
    std::size_t used = 0;
    std::chrono::steady_clock::time_point window{};
    bool take();
  };

  Discovery(asio::io_context& ctx, platform::MulticastSocket sock, const DiscoveryOptions& options);

  void start_read();
  void on_readable();
  void on_datagram(std::span<const std::uint8_t> data, const platform::MulticastReceived& info);
  void on_query(const mdns::Message& m, const platform::MulticastReceived& info);
  void on_response(const mdns::Message& m, const platform::SocketAddress& from);
  // Writes the trace of datagrams over rate when it is due, or waits for it.
  void trace_over_rate();
  void refresh_interfaces();
  // What `id` with `addrs` publishes on interface `iface`: the addresses
  // on that link (all that are not loopback when the interface is not one
  // we speak on).
  mdns::Publication publication_on(const PublicKey& id, const std::vector<platform::SocketAddress>& addrs,
                                   std::uint32_t iface) const;
  // Announces `addrs` of `pub` on every link (a goodbye with `ttl` 0).
  void announce(Pub& pub, const std::vector<platform::SocketAddress>& addrs, std::uint32_t ttl);
  void send_multicast(std::uint32_t iface, const Bytes& msg);
  void multicast_answer(const std::shared_ptr<Pub>& pub, std::uint32_t iface,
                        const std::vector<mdns::Question>& questions);
  void query(const PublicKey& id);
  void window_over(const std::shared_ptr<Lookup>& l);
  void deliver(Lookup& l, const std::vector<Candidate>& candidates);

  asio::strand<asio::io_context::executor_type> strand_;
  platform::MulticastSocket sock_;
  std::unique_ptr<asio::posix::stream_descriptor> desc_;
  platform::SocketAddress group_;
  DiscoveryOptions options_;
  bool closed_ = false;
  std::vector<std::uint8_t> rxbuf_;

  std::vector<platform::NetworkInterface> ifaces_;  // the links we speak on
  std::chrono::steady_clock::time_point ifaces_read_{};
  std::vector<std::shared_ptr<Pub>> pubs_;
  std::vector<std::shared_ptr<Lookup>> lookups_;
  AddressCache cache_;
  std::map<PublicKey, std::chrono::steady_clock::time_point> last_query_;
  IncomingBudget incoming_;
  std::unique_ptr<asio::steady_timer> trace_timer_;
  Bucket unicast_{kMaxUnicastPerSecond};
};

}  // namespace kiv::net::detail
