// The cost of noting one send in the recent outbound rows when the store is
// full (512 rows, all inside the reply window): every call prunes, looks the
// pair up and, for a new pair, sorts when needed and evicts the oldest row. Timed per
// call, in memory only (the file write is atomic_bench's subject).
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

RecentOutbound full_store(std::uint64_t start_ms) {
  RecentOutbound s;
  for (std::uint64_t i = 0; i < kOutboundRowCap; ++i) {
    s.record_outbound("endpoint-" + std::to_string(i % 8), node_id(i), start_ms + i, kWindow);
  }
  return s;
}

// A new pair each call, later than every row: the 513th row pushes out the
// oldest, and the rows are already in time order.
void BM_RecordOutboundAtCapNewPair(benchmark::State& state) {
  std::uint64_t now = 1'000'000;
  RecentOutbound s = full_store(now);
  now += kOutboundRowCap;
  std::vector<std::string> nodes;
  for (std::uint64_t i = 0; i < 4096; ++i) nodes.push_back(node_id(1'000'000 + i));
  std::size_t next = 0;
  for (auto _ : state) {
    s.record_outbound("endpoint-new", nodes[next], now++, kWindow);
    next = (next + 1) % nodes.size();
    benchmark::DoNotOptimize(s.rows.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordOutboundAtCapNewPair);

// A refresh of a row near the front, then a new pair: the refresh breaks the
// time order, so the new pair's eviction has to sort. Two calls per
// iteration, counted as two items.
void BM_RecordOutboundAtCapUnsorted(benchmark::State& state) {
  std::uint64_t now = 1'000'000;
  RecentOutbound s = full_store(now);
  now += kOutboundRowCap;
  std::vector<std::string> nodes;
  for (std::uint64_t i = 0; i < 4096; ++i) nodes.push_back(node_id(1'000'000 + i));
  std::size_t next = 0;
  for (auto _ : state) {
    const auto refreshed = s.rows[10];
    s.record_outbound(refreshed.endpoint, refreshed.node, now++, kWindow);
    s.record_outbound("endpoint-new", nodes[next], now++, kWindow);
    next = (next + 1) % nodes.size();
    benchmark::DoNotOptimize(s.rows.data());
  }
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_RecordOutboundAtCapUnsorted);

// A pair already in the full store: refreshed in place, nothing sorted.
void BM_RecordOutboundAtCapRefresh(benchmark::State& state) {
  std::uint64_t now = 1'000'000;
  RecentOutbound s = full_store(now);
  now += kOutboundRowCap;
  const std::vector<kiv::store::OutboundRow> pairs = s.rows;
  std::size_t i = 0;
  for (auto _ : state) {
    s.record_outbound(pairs[i].endpoint, pairs[i].node, now++, kWindow);
    i = (i + 1) % pairs.size();
    benchmark::DoNotOptimize(s.rows.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordOutboundAtCapRefresh);

}  // namespace

BENCHMARK_MAIN();
