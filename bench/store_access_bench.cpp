// The cost of noting one send in the recent outbound rows when the store is
// full (512 rows, all inside the reply window): every call prunes, looks the
// pair up and, for a new pair, sorts when needed and evicts the oldest row.
// Timed per call, in memory only (the file write is atomic_bench's subject).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/store/access.hpp"

namespace {

using kiv::store::kOutboundRowCap;
using kiv::store::RecentOutbound;

constexpr std::uint64_t kWindow = 900000;

// Node ids as the gate stores them: 64 hex characters.
std::string node_id(std::uint64_t i) {
  std::string hex = std::to_string(i);
  return std::string(64 - hex.size(), 'a') + hex;
}

// A store at the cap with rows stamped one ms apart, the clock just after the
// last of them, and node ids of pairs not in the store yet.
struct AtCap {
  RecentOutbound store;
  std::uint64_t now = 1'000'000;
  std::vector<std::string> new_nodes;
  std::size_t next = 0;

  AtCap() {
    for (std::uint64_t i = 0; i < kOutboundRowCap; ++i) {
      store.record_outbound("endpoint-" + std::to_string(i % 8), node_id(i), now++, kWindow);
    }
    for (std::uint64_t i = 0; i < 4096; ++i) new_nodes.push_back(node_id(1'000'000 + i));
  }
  void record_new_pair() {
    store.record_outbound("endpoint-new", new_nodes[next], now++, kWindow);
    next = (next + 1) % new_nodes.size();
  }
};

// A new pair each call, later than every row: the 513th row pushes out the
// oldest, and the rows are already in time order.
void BM_RecordOutboundAtCapNewPair(benchmark::State& state) {
  AtCap c;
  for (auto _ : state) {
    c.record_new_pair();
    benchmark::DoNotOptimize(c.store.rows.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordOutboundAtCapNewPair);

// A refresh of a row near the front, then a new pair: the refresh breaks the
// time order, so the new pair's eviction has to sort. Two calls per
// iteration, counted as two items.
void BM_RecordOutboundAtCapUnsorted(benchmark::State& state) {
  AtCap c;
  for (auto _ : state) {
    const auto refreshed = c.store.rows[10];
    c.store.record_outbound(refreshed.endpoint, refreshed.node, c.now++, kWindow);
    c.record_new_pair();
    benchmark::DoNotOptimize(c.store.rows.data());
  }
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_RecordOutboundAtCapUnsorted);

// A pair already in the full store: refreshed in place, nothing sorted.
void BM_RecordOutboundAtCapRefresh(benchmark::State& state) {
  AtCap c;
  const std::vector<kiv::store::OutboundRow> pairs = c.store.rows;
  std::size_t i = 0;
  for (auto _ : state) {
    c.store.record_outbound(pairs[i].endpoint, pairs[i].node, c.now++, kWindow);
    i = (i + 1) % pairs.size();
    benchmark::DoNotOptimize(c.store.rows.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordOutboundAtCapRefresh);

}  // namespace

BENCHMARK_MAIN();
