// The child-process runner's cost over a bare posix_spawn and wait, both
// starting `git --version`. The runner adds pipes for the output, a pidfd, a
// poll loop and the group clean-up; the ratio shows what that costs. The git
// runner adds its fixed environment and result record on top.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bare_spawn.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/store/gitrun.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kArgs{"--version"};

bool platform_git() {
  auto out = kiv::platform::run(kiv::platform::Command{.program = "git", .args = kArgs}, {},
                                std::chrono::seconds(30));
  return out.has_value() && out->status.success();
}

bool store_git() {
  auto out = kiv::store::run_git(kArgs);
  return out.has_value();
}

bool bare_git() { return kiv::bench::bare_spawn_and_wait("git", kArgs) == 0; }

void BM_BareSpawn(benchmark::State& state) {
  for (auto _ : state) {
    if (!bare_git()) state.SkipWithError("git --version failed");
  }
}
BENCHMARK(BM_BareSpawn)->Unit(benchmark::kMicrosecond);

void BM_Runner(benchmark::State& state) {
  for (auto _ : state) {
    if (!platform_git()) state.SkipWithError("git --version failed");
  }
}
BENCHMARK(BM_Runner)->Unit(benchmark::kMicrosecond);

// `Runner` and the bare spawn in turn, so that machine noise hits them
// alike; reports runner / bare.
template <bool (*Runner)()>
void ratio_over_bare(benchmark::State& state) {
  Clock::duration bare{}, runner{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = bare_git();
    auto t1 = Clock::now();
    ok = Runner() && ok;
    auto t2 = Clock::now();
    if (!ok) state.SkipWithError("git --version failed");
    bare += t1 - t0;
    runner += t2 - t1;
  }
  state.counters["ratio"] = bare.count() > 0 ? static_cast<double>(runner.count()) / bare.count() : 0;
}

void BM_RunnerOverBareRatio(benchmark::State& state) { ratio_over_bare<platform_git>(state); }
BENCHMARK(BM_RunnerOverBareRatio)->Unit(benchmark::kMicrosecond);

void BM_GitRunner(benchmark::State& state) {
  for (auto _ : state) {
    if (!store_git()) state.SkipWithError("git --version failed");
  }
}
BENCHMARK(BM_GitRunner)->Unit(benchmark::kMicrosecond);

// The git runner against the bare spawn.
void BM_GitRunnerOverBareRatio(benchmark::State& state) { ratio_over_bare<store_git>(state); }
BENCHMARK(BM_GitRunnerOverBareRatio)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
