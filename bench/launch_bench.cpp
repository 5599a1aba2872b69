// The launch runtime's bounded runs: what one costs over a bare posix_spawn
// and wait (both starting `true`), how far past its time-out a run that must
// be killed returns, and the throughput and peak memory of capturing 100 MB
// of standard output.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bare_spawn.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/runtime/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const kiv::runtime::Variables kNoVariables;

// Sets p50 and p99 of `samples` (microseconds) as counters.
void report_percentiles(benchmark::State& state, std::vector<double> samples, const char* prefix) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  state.counters[std::string(prefix) + "p50_us"] = at(0.50);
  state.counters[std::string(prefix) + "p99_us"] = at(0.99);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_BareSpawnAndWait(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (kiv::bench::bare_spawn_and_wait("true", {}) != 0) state.SkipWithError("true failed");
    samples.push_back(micros(Clock::now() - t0));
  }
  report_percentiles(state, std::move(samples), "");
}
BENCHMARK(BM_BareSpawnAndWait)->Unit(benchmark::kMicrosecond);

void BM_BoundedNoOp(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto out = kiv::runtime::run_bounded_on_path("true", kNoVariables, 30s, std::nullopt);
    samples.push_back(micros(Clock::now() - t0));
    if (!out || !out->succeeded()) state.SkipWithError("bounded true failed");
  }
  report_percentiles(state, std::move(samples), "");
}
BENCHMARK(BM_BoundedNoOp)->Unit(benchmark::kMicrosecond);

// How long after a 100 ms time-out a run of `sleep 30` comes back, the
// kill and the reap included.
void BM_TimeoutOvershoot(benchmark::State& state) {
  std::vector<double> overshoot;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto out = kiv::runtime::run_bounded_on_path("sleep 30", kNoVariables, 100ms, std::nullopt);
    overshoot.push_back(micros(Clock::now() - t0 - 100ms));
    if (out) state.SkipWithError("sleep 30 was not timed out");
  }
  report_percentiles(state, std::move(overshoot), "overshoot_");
}
BENCHMARK(BM_TimeoutOvershoot)->Unit(benchmark::kMillisecond)->Iterations(20);

// The resident-set high-water mark of this process, in MiB.
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_Capture100MB(benchmark::State& state) {
  constexpr std::size_t kBytes = 100'000'000;
  const std::string command = "head -c " + std::to_string(kBytes) + " /dev/zero";
  double peak_growth = 0;
  for (auto _ : state) {
    // Resets the high-water mark to the present resident set.
    std::ofstream("/proc/self/clear_refs") << "5";
    const double before = peak_rss_mib();
    auto out = kiv::runtime::run_bounded_on_path(command, kNoVariables, 120s, std::nullopt);
    if (!out || out->stdout.size() != kBytes) state.SkipWithError("capture failed");
    peak_growth = std::max(peak_growth, peak_rss_mib() - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["peak_rss_growth_mib"] = peak_growth;
}
BENCHMARK(BM_Capture100MB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
