/*
 * Decides which datagrams local discovery looks at and which heard addresses it keeps for an id.
 * Admission spends a slot of the sending host and then a shared one. The cache stores each address
 * with the host that named it, whether a dial proved it and when it expires, and both eviction and
 * ranking are worked out from these. Time is passed in by the caller, and nothing here locks, so
 * calls on one object must not overlap.
 */
#include "discovery_state.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace kiv::net::detail {

using platform::SocketAddress;

SocketAddress host_of(SocketAddress a) {
  a.set_port(0);
  return a;
}

// ---- IncomingBudget ---------------------------------------------------------------------

bool IncomingBudget::Bucket::take(DiscoveryClock::time_point now) {
  // A window opens with the first event after the last one ran out, not on fixed ticks. With 20
  // per second, 1 event at 0 s, 19 at 0.9 s and 20 at 1.0 s all pass.
  if (now - window >= std::chrono::seconds(1)) {
    window = now;
    used = 0;
  }
  if (used >= per_second) return false;
  ++used;
  return true;
}

bool IncomingBudget::admit(const SocketAddress& from, DiscoveryClock::time_point now) {
  auto key = host_of(from).to_string();
  auto it = sources_.find(key);
  if (it == sources_.end()) {
    // The sweep runs only when the table is full. It loses nothing: a bucket whose window is a
    // second old would be reset by its next take() anyway.
    if (sources_.size() >= kMaxTrackedSources)
      std::erase_if(sources_, [&](const auto& kv) { return now - kv.second.window >= std::chrono::seconds(1); });
    if (sources_.size() >= kMaxTrackedSources) {
      trace_->note(kTraceDatagramsOverRate, from.to_string(), now);
      return false;
    }
    it = sources_.emplace(std::move(key), Bucket{per_source_}).first;
  }
  // The sender's own budget first: what it cannot spend there never
  // reaches the shared one.
  if (!it->second.take(now) || !shared_.take(now)) {
    // When the shared bucket refuses, the host's own slot is already spent.
    trace_->note(kTraceDatagramsOverRate, from.to_string(), now);
    return false;
  }
  return true;
}

// ---- AddressCache ---------------------------------------------------------------------

namespace {

bool from_own_host(const SocketAddress& addr, const SocketAddress& source) { return addr.same_host(source); }

}  // namespace

// Judges by the `source` passed in, not the stored one: an address its own host named earlier
// ranks `other` here if another host names it now, yet candidates() still gives it
// `from_its_host`.
CandidateRank AddressCache::rank_of(const PublicKey& id, const SocketAddress& addr,
                                    const SocketAddress& source) const {
  if (auto it = ids_.find(id); it != ids_.end()) {
    for (auto& e : it->second)
      if (e.addr == addr && e.confirmed) return CandidateRank::confirmed;
  }
  return from_own_host(addr, source) ? CandidateRank::from_its_host : CandidateRank::other;
}

void AddressCache::heard(const PublicKey& id, const std::vector<SocketAddress>& addrs, const SocketAddress& source,
                         std::uint32_t ttl, DiscoveryClock::time_point now) {
  if (ttl == 0) {
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    // Someone else's goodbye would hide a live address: only what the
    // sender stands for goes.
    std::erase_if(it->second, [&](const Entry& e) {
      return std::find(addrs.begin(), addrs.end(), e.addr) != addrs.end() &&
             (from_own_host(e.addr, source) || e.source.same_host(source));
    });
    // An id without addresses is dropped, so it doesn't count towards `kMaxCachedIds`.
    if (it->second.empty()) ids_.erase(it);
    return;
  }
  if (addrs.empty()) return;
  auto& entries = ids_[id];
  // Expired entries go before the matching below, so an address heard again after its expiry
  // starts over as unproven and old ones take up no room.
  std::erase_if(entries, [&](const Entry& e) { return e.expires <= now; });
  const auto expires = now + std::min<DiscoveryClock::duration>(std::chrono::seconds(ttl), kMaxCacheTtl);
  for (auto& a : addrs) {
    auto known = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.addr == a; });
    if (known != entries.end()) {
      known->heard = now;
      // A later answer can extend a life but not shorten it: with 120 s left, a ttl of 30 changes
      // nothing.
      known->expires = std::max(known->expires, expires);
      // An address keeps the best word it had: its own host's.
      if (from_own_host(a, source)) known->source = host_of(source);
      continue;
    }
    add(entries, Entry{a, host_of(source), false, now, expires});
  }
  if (entries.empty()) ids_.erase(id);
  // May erase the very id just filled, so `entries` must not be used after this.
  trim_ids(now);
}

void AddressCache::add(std::vector<Entry>& entries, Entry e) {
  if (entries.size() < kMaxAddrsPerId) {
    entries.push_back(std::move(e));
    return;
  }
  // Full: an unproven address of the host that holds the most unproven
  // ones makes room, so a host that names many addresses only ever crowds
  // out its own: of those, one named for another host before one of its
  // own, and the oldest first.
  std::map<std::string, std::size_t> held;
  // Only unproven addresses count. If A named 12 and B named 4, a newcomer from B replaces one of
  // A's.
  for (auto& x : entries)
    if (!x.confirmed) ++held[x.source.to_string()];
  auto worse = [&](const Entry& a, const Entry& b) {  // whether `a` goes before `b`
    auto na = held[a.source.to_string()], nb = held[b.source.to_string()];
    if (na != nb) return na > nb;
    bool own_a = from_own_host(a.addr, a.source), own_b = from_own_host(b.addr, b.source);
    if (own_a != own_b) return !own_a;
    return a.heard < b.heard;
  };
  // The victim is overwritten in place, so the size stays at `kMaxAddrsPerId`.
  Entry* victim = nullptr;
  for (auto& x : entries)
    if (!x.confirmed && (victim == nullptr || worse(x, *victim))) victim = &x;
  // Every address proven: those stay, the newcomer is left to the lookup
  // that hears it.
  if (victim != nullptr) *victim = std::move(e);
}

void AddressCache::trim_ids(DiscoveryClock::time_point now) {
  if (ids_.size() <= kMaxCachedIds) return;
  for (auto it = ids_.begin(); it != ids_.end();) {
    std::erase_if(it->second, [&](const Entry& e) { return e.expires <= now; });
    it = it->second.empty() ? ids_.erase(it) : std::next(it);
  }
  // An id lives as long as its longest-lived address: one ending at 40 s goes before one with
  // addresses ending at 10 s and 120 s.
  auto last_expiry = [](const std::vector<Entry>& entries) {
    DiscoveryClock::time_point t{};
    for (auto& e : entries) t = std::max(t, e.expires);
    return t;
  };
  while (ids_.size() > kMaxCachedIds) {
    auto soonest = std::min_element(ids_.begin(), ids_.end(), [&](const auto& a, const auto& b) {
      return last_expiry(a.second) < last_expiry(b.second);
    });
    ids_.erase(soonest);
  }
}

// Marks an address already held; it neither inserts one nor extends its expiry.
void AddressCache::confirm(const PublicKey& id, const SocketAddress& addr) {
  auto it = ids_.find(id);
  if (it == ids_.end()) return;
  for (auto& e : it->second)
    if (e.addr == addr) e.confirmed = true;
}

void AddressCache::forget(const PublicKey& id, const SocketAddress& addr) {
  auto it = ids_.find(id);
  if (it == ids_.end()) return;
  std::erase_if(it->second, [&](const Entry& e) { return e.addr == addr; });
  if (it->second.empty()) ids_.erase(it);
}

std::vector<Candidate> AddressCache::candidates(const PublicKey& id, DiscoveryClock::time_point now) const {
  std::vector<Candidate> out;
  auto it = ids_.find(id);
  if (it == ids_.end()) return out;
  std::vector<const Entry*> live;
  for (auto& e : it->second)
    if (e.expires > now) live.push_back(&e);
  auto rank = [](const Entry& e) {
    if (e.confirmed) return CandidateRank::confirmed;
    return from_own_host(e.addr, e.source) ? CandidateRank::from_its_host : CandidateRank::other;
  };
  // Ranks are declared best first, so the smaller value leads. Addresses from one answer share
  // `heard`, and the stable sort keeps their stored order.
  std::stable_sort(live.begin(), live.end(), [&](const Entry* a, const Entry* b) {
    if (rank(*a) != rank(*b)) return rank(*a) < rank(*b);
    return a->heard > b->heard;
  });
  for (auto* e : live) out.push_back({e->addr, e->source, rank(*e)});
  return out;
}

}  // namespace kiv::net::detail
