// The local advertisement at three sizes (perches x subnets): 10x1, 100x3,
// 500x5, in a scratch home whose perches are all online and visible.
// - time: one `advertise_local` (reads, one reserved epoch block, the merge,
//   every snapshot rewritten).
// - `registries_hold_us_max`: the longest a reader of the host's registries
//   waited during one advertisement (a thread asks for the subnet names in a
//   loop), which bounds from above how long the advertisement held the
//   `registries` lock in one piece; `_mean` is that reader's average wait.
// Files go to KIV_BENCH_DIR when set, else the system's temporary folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kiv/feeds/registryhost.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/subnet.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void fill_home(const kiv::bench::ScratchDir& home, int perches, int subnets) {
  kiv::platform::set_env("KIV_HOME", home.path().string());
  kiv::store::SubnetStore store;
  for (int s = 0; s < subnets; ++s) {
    kiv::store::SubnetRecord record;
    record.name = fmt::format("subnet-{}", s);
    record.seed_hex = std::string(40, '0');
    store.subnets.push_back(std::move(record));
  }
  (void)kiv::store::save_subnets(store);
  for (int p = 0; p < perches; ++p) {
    const std::string id = fmt::format("agent-{:03}", p);
    const fs::path perch = kiv::store::perch_dir(id);
    fs::create_directories(perch);
    auto record = kiv::store::InfoJson::make(id, "0", 1, "sess", "ready_agent");
    record.status = "online";
    record.last_active_ms = 1000 + p;
    record.resources = "a blurb of some length for the row";
    (void)kiv::store::write_info(perch, record);
  }
}

void BM_AdvertiseLocal(benchmark::State& state) {
  const int perches = static_cast<int>(state.range(0));
  const int subnets = static_cast<int>(state.range(1));
  kiv::bench::ScratchDir home("kiv-bench-registryhost");
  fill_home(home, perches, subnets);
  kiv::feeds::RegistryHost host =
      kiv::feeds::RegistryHost(std::string(64, 'a'), kiv::store::read_node_epoch(),
                               kiv::store::identity_dir() / "registry")
          .with_node_label("bench-box");
  (void)host.advertise_local(kiv::store::zezava_dir());

  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  std::atomic<long long> max_wait_ns{0};
  std::atomic<long long> total_wait_ns{0};
  std::atomic<long long> waits{0};
  std::thread reader([&] {
    while (!stop.load()) {
      if (!running.load()) {
        std::this_thread::yield();
        continue;
      }
      const auto start = Clock::now();
      benchmark::DoNotOptimize(host.subnets());
      const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
      total_wait_ns += ns;
      ++waits;
      long long seen = max_wait_ns.load();
      while (ns > seen && !max_wait_ns.compare_exchange_weak(seen, ns)) {
      }
    }
  });
  long long worst = 0;
  for (auto _ : state) {
    max_wait_ns = 0;
    running = true;
    auto items = host.advertise_local(kiv::store::zezava_dir());
    running = false;
    benchmark::DoNotOptimize(items);
    worst = std::max(worst, max_wait_ns.load());
  }
  stop = true;
  reader.join();
  state.counters["registries_hold_us_max"] = static_cast<double>(worst) / 1000.0;
  state.counters["registries_wait_us_mean"] =
      waits.load() ? static_cast<double>(total_wait_ns.load()) / 1000.0 / static_cast<double>(waits.load()) : 0.0;
  state.SetItemsProcessed(state.iterations() * perches * subnets);
}
BENCHMARK(BM_AdvertiseLocal)->Args({10, 1})->Args({100, 3})->Args({500, 5})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
