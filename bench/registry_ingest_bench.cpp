// The registry host's side of peer feeds, in a scratch home:
// - BM_ApplyFeed: one `apply_feed` of 1,000 rows from one origin (each
//   newer than the stored one, so every row is replaced), with the
//   snapshot and heard file it rewrites.
// - BM_DecodeFeed: the same 1,000 rows read from their wire lines as one
//   stream's batch.
// - BM_SilentSweep/keep: a silent sweep over 10,000 rows of 10 nodes all
//   heard within the window (nothing dropped, nothing written).
// - BM_SilentSweep/drop: the same sweep when all 10,000 rows are silent
//   (dropped, the snapshot rewritten); the rows are put back untimed.
// Files go to KIV_BENCH_DIR when set, else the system's temporary folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/feeds/registry_wire.hpp"
#include "kiv/feeds/registryhost.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/epoch.hpp"
#include "kiv/store/roster.hpp"
#include "scratch.hpp"

namespace {

using kiv::feeds::FeedView;
using kiv::feeds::RegistryHost;
using kiv::feeds::RegistryUpdate;

std::string node_of(int n) { return fmt::format("{:064x}", n + 1); }

FeedView view_of(int origins) {
  FeedView view;
  view.subnets = {"home"};
  view.admitted = {"home"};
  for (int n = 0; n < origins; ++n) {
    kiv::store::RosterEntry entry;
    entry.pubkey_hex = node_of(n);
    entry.subnet = "home";
    view.roster.members.push_back(std::move(entry));
  }
  return view;
}

std::vector<RegistryUpdate> rows_of(int origin, int count, std::uint64_t epoch) {
  std::vector<RegistryUpdate> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    kiv::net::Instance instance;
    instance.node = node_of(origin);
    instance.status = i % 2 == 0 ? kiv::net::Status::Active : kiv::net::Status::Dormant;
    instance.epoch = epoch;
    instance.resources = "a blurb of some length for the row";
    instance.last_active_ms = 1'700'000'000'000ull + static_cast<std::uint64_t>(i);
    instance.node_label = "bench-box";
    instance.machine_id = "0123456789abcdef";
    instance.endpoint_type = "ready_agent";
    rows.push_back({"home", fmt::format("n{}-agent-{:04}", origin, i), std::move(instance)});
  }
  return rows;
}

struct Scratch {
  explicit Scratch(const std::string& name) : home(name) {
    kiv::platform::set_env("KIV_HOME", home.path().string());
  }
  kiv::bench::ScratchDir home;
};

void BM_ApplyFeed(benchmark::State& state) {
  Scratch scratch("kiv-bench-registry-ingest");
  RegistryHost host(std::string(64, 'a'), kiv::store::read_node_epoch(), scratch.home.path() / "registry");
  const FeedView view = view_of(1);
  std::uint64_t epoch = 1;
  for (auto _ : state) {
    state.PauseTiming();
    const auto rows = rows_of(0, 1000, epoch++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(host.apply_feed(node_of(0), rows, view));
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ApplyFeed)->Unit(benchmark::kMillisecond);

void BM_DecodeFeed(benchmark::State& state) {
  std::string text;
  for (const auto& row : rows_of(0, 1000, 1)) text += kiv::feeds::encode_registry_line(row);
  for (auto _ : state) {
    kiv::feeds::RegistryBatch batch;
    (void)batch.feed(text);
    batch.finish();
    benchmark::DoNotOptimize(batch.rows().size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DecodeFeed)->Unit(benchmark::kMicrosecond);

void BM_SilentSweep(benchmark::State& state) {
  const bool drop = state.range(0) != 0;
  Scratch scratch("kiv-bench-registry-sweep");
  RegistryHost host(std::string(64, 'a'), kiv::store::read_node_epoch(), scratch.home.path() / "registry");
  const FeedView view = view_of(10);
  std::uint64_t epoch = 1;
  const auto fill = [&] {
    for (int n = 0; n < 10; ++n) (void)host.apply_feed(node_of(n), rows_of(n, 1000, epoch), view);
    ++epoch;
  };
  fill();
  const auto window = std::chrono::milliseconds(60'000);
  std::size_t dropped = 0;
  for (auto _ : state) {
    const std::uint64_t now = kiv::platform::now_ms() + (drop ? 120'000 : 0);
    dropped = host.evict_silent_peers_at(window, now);
    benchmark::DoNotOptimize(dropped);
    if (drop) {
      state.PauseTiming();
      fill();
      state.ResumeTiming();
    }
  }
  state.counters["rows_dropped"] = static_cast<double>(dropped);
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_SilentSweep)->ArgName("drop")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
