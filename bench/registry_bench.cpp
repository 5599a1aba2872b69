// Registry merge and eviction at the scale of a busy subnet: 10,000 endpoint
// ids advertised by 4 nodes each.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kiv/net/registry.hpp"

namespace {

constexpr int kIds = 10000;
constexpr int kNodes = 4;

const std::vector<std::string>& ids() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kIds; ++i) out.push_back("endpoint-" + std::to_string(i));
    return out;
  }();
  return v;
}

std::string node(int n) { return std::string(63, 'a') + static_cast<char>('0' + n); }

kiv::net::Instance row(int n, std::uint64_t epoch) {
  kiv::net::Instance r;
  r.node = node(n);
  r.epoch = epoch;
  r.resources = "gpu";
  r.endpoint_type = "ready_agent";
  return r;
}

kiv::net::SubnetRegistry filled() {
  kiv::net::SubnetRegistry reg;
  for (int n = 0; n < kNodes; ++n) {
    for (const auto& id : ids()) reg.upsert(id, row(n, 1));
  }
  return reg;
}

// Building the registry from empty: every upsert is Inserted.
void BM_UpsertInsert(benchmark::State& state) {
  for (auto _ : state) {
    auto reg = filled();
    benchmark::DoNotOptimize(reg);
  }
  state.SetItemsProcessed(state.iterations() * kIds * kNodes);
}
BENCHMARK(BM_UpsertInsert)->Unit(benchmark::kMillisecond);

// A full round of newer rows on a filled registry: every upsert is Updated.
void BM_UpsertUpdate(benchmark::State& state) {
  auto reg = filled();
  std::uint64_t epoch = 1;
  for (auto _ : state) {
    ++epoch;
    for (int n = 0; n < kNodes; ++n) {
      for (const auto& id : ids()) reg.upsert(id, row(n, epoch));
    }
  }
  state.SetItemsProcessed(state.iterations() * kIds * kNodes);
}
BENCHMARK(BM_UpsertUpdate)->Unit(benchmark::kMillisecond);

// Evicting one node's rows (a quarter) from a filled registry.
void BM_EvictOneNode(benchmark::State& state) {
  const std::string gone = node(2);
  kiv::net::SubnetRegistry reg;
  for (auto _ : state) {
    // Building the next registry and freeing the last one are not timed.
    state.PauseTiming();
    reg = filled();
    state.ResumeTiming();
    auto removed = reg.evict_rows_where([&gone](std::string_view n) { return n == gone; });
    benchmark::DoNotOptimize(removed);
  }
  state.SetItemsProcessed(state.iterations() * kIds * kNodes);
}
BENCHMARK(BM_EvictOneNode)->Unit(benchmark::kMillisecond);

// Evicting every row: every id is removed too.
void BM_EvictAll(benchmark::State& state) {
  kiv::net::SubnetRegistry reg;
  for (auto _ : state) {
    state.PauseTiming();
    reg = filled();
    state.ResumeTiming();
    auto removed = reg.evict_rows_where([](std::string_view) { return true; });
    benchmark::DoNotOptimize(removed);
  }
  state.SetItemsProcessed(state.iterations() * kIds * kNodes);
}
BENCHMARK(BM_EvictAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
