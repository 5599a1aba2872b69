// The rest cycle's costs.
// - apply_event: one rest edge applied to a perch (read, decide, locked
//   compare-and-write), alternating Rest and Wake so every call is an edge.
// - idle pulse threads: the process CPU time that 100 hosted agents' pulse
//   threads (5 s period, nothing to fold) use over 10 s of wall time,
//   reported as `cpu_ms`. They sleep in 10 ms slices, so this is the price
//   of a prompt stop.
// Files go to KIV_BENCH_DIR when set, else the system's temporary folder.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/hosting/live.hpp"
#include "kiv/lifecycle/resting.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv::lifecycle;
using kiv::hosting::open_live_host;
using kiv::hosting::pulse_thread_body;

fs::path hosted_perch(const kiv::bench::ScratchDir& home, std::string_view agent) {
  kiv::platform::set_env("KIV_HOME", home.path().string());
  const fs::path perch = kiv::store::perch_dir(agent);
  fs::create_directories(perch);
  (void)kiv::store::write_info(perch, kiv::store::InfoJson::make(std::string(agent), "epoch-ms:0", 1, "", "Agent"));
  return perch;
}

void BM_ApplyEvent(benchmark::State& state) {
  kiv::bench::ScratchDir home("kiv-rest-bench");
  const fs::path perch = hosted_perch(home, "agent-a");
  const EchoStep echo = [] { return std::expected<void, std::string>{}; };
  const WakeStep wake = [] {};
  bool rest = true;
  for (auto _ : state) {
    auto edge = apply_event(perch, rest ? RestEvent::rest() : RestEvent::wake(), std::nullopt, 1000, echo, wake);
    if (!edge || !*edge) state.SkipWithError("not an edge");
    rest = !rest;
  }
}
BENCHMARK(BM_ApplyEvent)->Unit(benchmark::kMicrosecond);

void BM_IdlePulseThreads(benchmark::State& state) {
  kiv::bench::ScratchDir home("kiv-pulse-bench");
  (void)hosted_perch(home, "agent-a");
  auto manifest = kiv::runtime::Manifest::parse(
      "[adapter]\nname = \"h\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n"
      "[session.psyche_init]\ncommand = 'true'\n");
  if (!manifest) {
    state.SkipWithError("manifest");
    return;
  }
  DaemonConfig config;
  config.pulse_period = std::chrono::seconds(5);
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const std::clock_t cpu_start = std::clock();
    for (int i = 0; i < 100; ++i) {
      auto context = open_live_host(*manifest, "agent-a", config, std::nullopt);
      threads.emplace_back(pulse_thread_body, std::move(*context), std::optional<std::string>(fmt::format("s{}", i)),
                           std::cref(stop), AnchorStart::Cold);
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    stop = true;
    for (auto& t : threads) t.join();
    state.counters["cpu_ms"] = 1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  }
}
BENCHMARK(BM_IdlePulseThreads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
