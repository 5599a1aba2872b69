// What local discovery keeps of what it hears: the budgets of incoming
// datagrams with their trace, and the address cache that no answer can
// crowd.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery_state.hpp"

namespace kiv::net::detail {
namespace {

using namespace std::chrono_literals;
using platform::SocketAddress;

SocketAddress addr(const std::string& text) { return *SocketAddress::parse(text); }

// Host `i` of the test's network, on the discovery port.
SocketAddress host(int i) { return addr("10.9.0." + std::to_string(i) + ":5353"); }

// `n` addresses nobody holds: `10.9.1.<k>:7000`.
std::vector<SocketAddress> dead(int n, int first = 0) {
  std::vector<SocketAddress> out;
  for (int k = first; k < first + n; ++k) out.push_back(addr("10.9.1." + std::to_string(k) + ":7000"));
  return out;
}

PublicKey id_of(std::uint8_t b) {
  PublicKey k{};
  k.fill(b);
  return k;
}

const DiscoveryClock::time_point t0 = DiscoveryClock::time_point{} + 1000s;

TEST(IncomingBudget, EachHostHasItsOwnBudgetBeforeTheSharedOne) {
  struct Case {
    const char* name;
    int sources;      // hosts sending at once, each `per_source` datagrams
    int per_source;
    int admitted;     // in the one second
  };
  const Case cases[] = {
      {"one quiet host", 1, 5, 5},
      {"one loud host gets its own 20", 1, 4600, 20},
      {"nine loud hosts fit the shared 200", 9, 100, 180},
      {"the shared 200 caps fifteen hosts", 15, 100, 200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    IncomingBudget budget;
    int admitted = 0;
    for (int i = 0; i < c.per_source; ++i)
      for (int s = 0; s < c.sources; ++s) admitted += budget.admit(host(s + 1), t0 + 1ms * i / 10) ? 1 : 0;
    EXPECT_EQ(admitted, c.admitted);
  }

  // A flood from one host leaves the others their due, in that second and
  // the next.
  IncomingBudget budget;
  for (int i = 0; i < 4600; ++i) (void)budget.admit(host(66), t0);
  EXPECT_TRUE(budget.admit(host(1), t0));
  for (int i = 0; i < 4600; ++i) (void)budget.admit(host(66), t0 + 1s);
  EXPECT_TRUE(budget.admit(host(1), t0 + 1s));
  EXPECT_TRUE(budget.admit(host(66), t0 + 2s));
}

TEST(IncomingBudget, TracksABoundedNumberOfHosts) {
  IncomingBudget budget(kPerSourcePerSecond, 100000);
  for (std::size_t i = 0; i < kMaxTrackedSources; ++i)
    ASSERT_TRUE(budget.admit(addr("10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":5353"),
                             t0));
  // All of them spoke in the second under way: a new host waits.
  EXPECT_FALSE(budget.admit(host(1), t0 + 500ms));
  // Once they fell quiet, it is heard.
  EXPECT_TRUE(budget.admit(host(1), t0 + 1s));
}

TEST(IncomingBudget, DatagramsTurnedAwayAreCountedInTheHostTrace) {
  std::vector<std::string> lines;
  RateLimitedTrace trace("NET_HOST", 60s, [&](std::string_view text) { lines.emplace_back(text); });
  IncomingBudget budget(kPerSourcePerSecond, kSharedPerSecond, trace);
  EXPECT_FALSE(trace.due());
  for (int i = 0; i < 4600; ++i) (void)budget.admit(host(66), t0);
  // The first is written at once, the rest of the burst when its minute is up.
  ASSERT_EQ(trace.due(), t0 + 60s);
  trace.flush(t0 + 59s);
  trace.flush(t0 + 60s);
  for (int i = 0; i < 30; ++i) (void)budget.admit(host(7), t0 + 61s);
  trace.flush(t0 + 120s);
  EXPECT_FALSE(trace.due());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "local discovery datagrams over rate: 1 since the last line, one from 10.9.0.66:5353",
                       "local discovery datagrams over rate: 4579 since the last line, one from 10.9.0.66:5353",
                       "local discovery datagrams over rate: 10 since the last line, one from 10.9.0.7:5353",
                   }));
  EXPECT_EQ(trace.total(kTraceDatagramsOverRate), 4590u);
}

// A neighbour names many dead addresses for V's id; V's own answer must still
// be kept, and be handed out first.
TEST(AddressCache, NoAnswerHidesAnothersAddress) {
  const auto v_id = id_of(1);
  const auto v_addr = addr("10.9.0.1:4433");
  for (int forged : {16, 100}) {
    SCOPED_TRACE(forged);
    AddressCache cache;
    auto names = dead(forged);
    for (std::size_t i = 0; i < names.size(); i += 16) {
      std::vector<SocketAddress> chunk(names.begin() + i, names.begin() + std::min(names.size(), i + 16));
      cache.heard(v_id, chunk, host(66), 120, t0);
    }
    EXPECT_EQ(cache.candidates(v_id, t0).size(), kMaxAddrsPerId);
    cache.heard(v_id, {v_addr}, host(1), 120, t0 + 1s);
    // The neighbour goes on: it only ever replaces its own.
    cache.heard(v_id, dead(16, 150), host(66), 120, t0 + 2s);
    auto got = cache.candidates(v_id, t0 + 2s);
    ASSERT_EQ(got.size(), kMaxAddrsPerId);
    EXPECT_EQ(got.front(), (Candidate{v_addr, host_of(host(1)), CandidateRank::from_its_host}));
    EXPECT_EQ(got.back().rank, CandidateRank::other);
  }
}

TEST(AddressCache, ADialsOutcomeRanksOrRemovesAnAddress) {
  const auto id = id_of(2);
  const auto own = addr("10.9.0.1:4433");
  AddressCache cache;
  cache.heard(id, dead(3), host(66), 120, t0);
  cache.heard(id, {own}, host(1), 120, t0 + 1s);
  auto proven = dead(3)[1];
  cache.confirm(id, proven);
  cache.forget(id, dead(3)[0]);
  auto got = cache.candidates(id, t0 + 1s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].addr, proven);
  EXPECT_EQ(got[0].rank, CandidateRank::confirmed);
  EXPECT_EQ(got[1].addr, own);
  EXPECT_EQ(got[2].addr, dead(3)[2]);
  EXPECT_EQ(cache.rank_of(id, proven, host(9)), CandidateRank::confirmed);
  EXPECT_EQ(cache.rank_of(id, addr("10.9.0.9:1"), host(9)), CandidateRank::from_its_host);
  EXPECT_EQ(cache.rank_of(id, addr("10.9.0.8:1"), host(9)), CandidateRank::other);

  // Every address proven: they stay, a newcomer is not kept.
  AddressCache full;
  auto sixteen = dead(16);
  full.heard(id, sixteen, host(66), 120, t0);
  for (auto& a : sixteen) full.confirm(id, a);
  full.heard(id, {own}, host(1), 120, t0 + 1s);
  auto kept = full.candidates(id, t0 + 1s);
  ASSERT_EQ(kept.size(), 16u);
  for (auto& c : kept) EXPECT_EQ(c.rank, CandidateRank::confirmed);
}

TEST(AddressCache, AGoodbyeRemovesOnlyWhatItsSenderStandsFor) {
  const auto id = id_of(3);
  const auto own = addr("10.9.0.1:4433");
  const auto named = dead(1)[0];
  struct Case {
    const char* name;
    SocketAddress from;
    std::vector<SocketAddress> gone;  // what is left out afterwards
  };
  const Case cases[] = {
      {"its own host", host(1), {own}},
      {"the host that named it", host(66), {named}},
      {"someone else", host(77), {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddressCache cache;
    cache.heard(id, {own}, host(1), 120, t0);
    cache.heard(id, {named}, host(66), 120, t0);
    cache.heard(id, {own, named}, c.from, 0, t0 + 1s);
    std::vector<SocketAddress> left;
    for (auto& x : cache.candidates(id, t0 + 1s)) left.push_back(x.addr);
    for (auto& a : {own, named}) {
      bool gone = std::find(c.gone.begin(), c.gone.end(), a) != c.gone.end();
      EXPECT_EQ(std::find(left.begin(), left.end(), a) == left.end(), gone) << a.to_string();
    }
  }
}

TEST(AddressCache, AddressesExpireAndIdsAreBounded) {
  AddressCache cache;
  cache.heard(id_of(4), {addr("10.9.0.4:1")}, host(4), 10, t0);
  EXPECT_EQ(cache.candidates(id_of(4), t0 + 9s).size(), 1u);
  EXPECT_TRUE(cache.candidates(id_of(4), t0 + 10s).empty());
  // No time to live is taken beyond the cap.
  cache.heard(id_of(5), {addr("10.9.0.5:1")}, host(5), 100000, t0);
  EXPECT_TRUE(cache.candidates(id_of(5), t0 + kMaxCacheTtl).empty());

  // Past the cap of ids, the one that expires first goes.
  AddressCache many;
  for (std::size_t i = 0; i <= kMaxCachedIds; ++i) {
    PublicKey k{};
    k[0] = static_cast<std::uint8_t>(i);
    k[1] = static_cast<std::uint8_t>(i >> 8);
    many.heard(k, {host(1)}, host(1), i == 0 ? 5 : 120, t0);
  }
  EXPECT_TRUE(many.candidates(PublicKey{}, t0).empty());
  PublicKey last{};
  last[0] = static_cast<std::uint8_t>(kMaxCachedIds);
  last[1] = static_cast<std::uint8_t>(kMaxCachedIds >> 8);
  EXPECT_EQ(many.candidates(last, t0).size(), 1u);
}

}  // namespace
}  // namespace kiv::net::detail
