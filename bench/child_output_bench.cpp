// What a bounded run costs when the child writes without end: the peak
// resident set while `yes` runs into a 3 s time-out and while a child writes
// 1.5 GB and exits (each stream keeps at most platform::kOutputKeep), and how
// far past its time-out a run under `yes` returns, against one under
// `sleep` (the ratio of the two overshoots). Also the time and peak resident
// set of projecting an endpoint whose `digest.log` holds 1 MB, 100 MB and
// 1 GB, with the default window.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "kiv/hosting/digest.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/store/history.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "scratch.hpp"

namespace {

using namespace std::chrono_literals;

double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

kiv::platform::Command sh(std::string script) {
  return kiv::platform::Command{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

// The peak growth of the resident set over one run of `script`.
void run_peak(benchmark::State& state, const std::string& script, std::chrono::milliseconds timeout) {
  double growth = 0;
  for (auto _ : state) {
    reset_peak();
    const double before = peak_rss_mib();
    auto out = kiv::platform::run(sh(script), std::nullopt, timeout);
    benchmark::DoNotOptimize(out);
    growth = peak_rss_mib() - before;
  }
  state.counters["peak_growth_MiB"] = growth;
}

void BM_YesFor3s(benchmark::State& state) { run_peak(state, "exec yes", 3s); }
void BM_Write1_5GB(benchmark::State& state) { run_peak(state, "head -c 1610612736 /dev/zero", 600s); }

// How long after its time-out a run returns.
double overshoot_ms(const std::string& script, std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  auto out = kiv::platform::run(sh(script), std::nullopt, timeout);
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start - timeout).count();
}

void BM_TimeoutOvershoot(benchmark::State& state) {
  double yes = 0;
  double sleep = 0;
  for (auto _ : state) {
    yes = overshoot_ms("exec yes", 2s);
    sleep = overshoot_ms("exec sleep 30", 2s);
  }
  state.counters["yes_overshoot_ms"] = yes;
  state.counters["sleep_overshoot_ms"] = sleep;
  state.counters["ratio"] = sleep > 0 ? yes / sleep : 0;
}

// An endpoint without an adapter whose digest.log holds `mib` MiB of turns.
void BM_ProjectDigestLog(benchmark::State& state) {
  kiv::bench::ScratchDir scratch("kiv-child-output-bench");
  kiv::platform::set_env("KIV_HOME", (scratch.path() / "home").string());
  const auto perch = kiv::store::perch_dir("agent");
  std::filesystem::create_directories(perch);
  auto info = kiv::store::InfoJson::make("agent", "t", 1, "s", "agent");
  (void)kiv::store::write_info(perch, info);
  {
    std::ofstream log(perch / kiv::store::kDigestLogName, std::ios::binary);
    const std::uint64_t want = static_cast<std::uint64_t>(state.range(0)) << 20;
    std::uint64_t written = 0;
    for (std::uint64_t i = 0; written < want; ++i) {
      const std::string line = R"({"role":"input","text":"turn )" + std::to_string(i) +
                               R"(","ts":"2026-01-01T00:00:00Z"})" + "\n" +
                               R"({"role":"agent","text":"a reply of some length to fill the log with"})" + "\n";
      log << line;
      written += line.size();
    }
  }
  double growth = 0;
  for (auto _ : state) {
    reset_peak();
    const double before = peak_rss_mib();
    auto digest = kiv::hosting::project_endpoint("agent", {});
    benchmark::DoNotOptimize(digest);
    growth = peak_rss_mib() - before;
  }
  state.counters["peak_growth_MiB"] = growth;
  kiv::platform::unset_env("KIV_HOME");
}

}  // namespace

BENCHMARK(BM_YesFor3s)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write1_5GB)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimeoutOvershoot)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectDigestLog)->Arg(1)->Arg(100)->Arg(1024)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
