// What local discovery keeps of what it hears, apart from any socket so that
// its rules can be tested on their own:
//
//   - `IncomingBudget`: how many datagrams are looked at. Each sending host
//     has a budget of its own (`kPerSourcePerSecond`), spent before the
//     shared one (`kSharedPerSecond`), so one loud host cannot use up what
//     every other host needs to be heard. Both are spent before a datagram
//     is parsed.
//     Datagrams turned away are counted in the "NET_HOST:" trace
//     (kiv/net/host_trace.hpp) as "local discovery datagrams over rate".
//   - `AddressCache`: the addresses heard for each id. Nothing heard is
//     trusted (a dial proves the id), so the cache is built so that no answer
//     hides another's address: an address named by an answer from its own
//     host, or proven by a completed dial, ranks before the rest; a full
//     entry makes room by replacing an unproven address of the host that
//     holds the most of them, never by refusing a newcomer; an address that
//     failed a dial or showed another key leaves; a goodbye only removes
//     what its own sender stands for.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kiv/net/endpoint.hpp"
#include "kiv/net/host_trace.hpp"
#include "kiv/platform/socket_address.hpp"

namespace kiv::net::detail {

using DiscoveryClock = std::chrono::steady_clock;

inline constexpr std::size_t kPerSourcePerSecond = 20;
inline constexpr std::size_t kSharedPerSecond = 200;
// Sending hosts whose budget is tracked at once; past that, a datagram of a
// host not yet tracked is turned away until a tracked one falls quiet.
inline constexpr std::size_t kMaxTrackedSources = 256;
// Addresses kept per id, and ids kept.
inline constexpr std::size_t kMaxAddrsPerId = 16;
inline constexpr std::size_t kMaxCachedIds = 256;
inline constexpr std::chrono::seconds kMaxCacheTtl{120};

// How far a candidate address is to be believed, best first.
enum class CandidateRank {
  given,          // handed in by the caller or found on this machine
  confirmed,      // a dial to it proved the id
  from_its_host,  // named by an answer that came from the address's own host
  other,          // named by someone else
};

// One address a lookup hands to a dial.
struct Candidate {
  platform::SocketAddress addr;
  // The host whose answer named it (port 0); unspecified for a given one.
  platform::SocketAddress source;
  CandidateRank rank = CandidateRank::other;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The host of `a` (port 0): the key of everything counted per source.
platform::SocketAddress host_of(platform::SocketAddress a);

class IncomingBudget {
 public:
  // Datagrams turned away are noted in `trace` (the process's by default).
  explicit IncomingBudget(std::size_t per_source = kPerSourcePerSecond, std::size_t shared = kSharedPerSecond,
                          RateLimitedTrace& trace = host_trace())
      : per_source_(per_source), shared_{shared}, trace_(&trace) {}

  // Whether a datagram from `from` may be looked at: both its host's budget
  // and the shared one have room in the second under way. A datagram turned
  // away is counted in the trace.
  bool admit(const platform::SocketAddress& from, DiscoveryClock::time_point now);

 private:
  // At most `per_second` events in each second.
  struct Bucket {
    std::size_t per_second = 0;
    std::size_t used = 0;
    DiscoveryClock::time_point window{};
    bool take(DiscoveryClock::time_point now);
  };
  std::size_t per_source_;
  Bucket shared_;
  RateLimitedTrace* trace_;
  std::map<std::string, Bucket> sources_;  // by host text
};

class AddressCache {
 public:
  // An answer from `source` names `addrs` for `id` for `ttl` seconds (0: a
  // goodbye, which removes the addresses `source` stands for: those on its
  // own host and those it named itself).
  void heard(const PublicKey& id, const std::vector<platform::SocketAddress>& addrs,
             const platform::SocketAddress& source, std::uint32_t ttl, DiscoveryClock::time_point now);
  // A dial to `addr` proved `id`.
  void confirm(const PublicKey& id, const platform::SocketAddress& addr);
  // A dial to `addr` failed, or met another key: it leaves.
  void forget(const PublicKey& id, const platform::SocketAddress& addr);
  // What is known of `id` now, best first (proven, then named by their own
  // host, then the rest; the most recently heard first within each).
  std::vector<Candidate> candidates(const PublicKey& id, DiscoveryClock::time_point now) const;
  // How `addr`, just named by `source` for `id`, ranks.
  CandidateRank rank_of(const PublicKey& id, const platform::SocketAddress& addr,
                        const platform::SocketAddress& source) const;

 private:
  struct Entry {
    platform::SocketAddress addr;
    platform::SocketAddress source;
    bool confirmed = false;
    DiscoveryClock::time_point heard{};
    DiscoveryClock::time_point expires{};
  };
  void add(std::vector<Entry>& entries, Entry e);
  void trim_ids(DiscoveryClock::time_point now);
  std::map<PublicKey, std::vector<Entry>> ids_;
};

}  // namespace kiv::net::detail
