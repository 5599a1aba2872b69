// A job's reap: 200 members (each a shell waiting on a sleep, so 400
// processes) ended by `KillOnCloseJob::terminate`, and the same members
// ended by the orderly stop's sweep of the owner's subtree. The job is made
// in both forms: a control group (where this process may make one; else
// that case is skipped) and the marker form (members found through /proc).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kiv/platform/env.hpp"
#include "kiv/platform/job.hpp"
#include "kiv/platform/process.hpp"

namespace {

constexpr int kMembers = 200;

std::vector<kiv::platform::Child> start_members(const kiv::platform::KillOnCloseJob* job) {
  std::vector<kiv::platform::Child> members;
  for (int i = 0; i < kMembers; ++i) {
    kiv::platform::Command command{.program = "/bin/sh", .args = {"-c", "sleep 600 & wait"}};
    if (job != nullptr) job->assign(command);
    auto child = kiv::platform::Child::spawn(command);
    if (child) members.push_back(std::move(*child));
  }
  return members;
}

void reap_members(benchmark::State& state, bool cgroup) {
  if (!cgroup) kiv::platform::set_env(kiv::platform::kJobCgroupEnv, "off");
  auto job = kiv::platform::KillOnCloseJob::create();
  kiv::platform::unset_env(kiv::platform::kJobCgroupEnv);
  if (!job) {
    state.SkipWithError("no job");
    return;
  }
  if (cgroup && !(*job)->cgroup()) {
    state.SkipWithError("no control group can be made here");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto members = start_members(job->get());
    state.ResumeTiming();
    benchmark::DoNotOptimize((*job)->terminate());
    state.PauseTiming();
    members.clear();
    state.ResumeTiming();
  }
}
void BM_ReapMarkedMembers(benchmark::State& state) { reap_members(state, false); }
BENCHMARK(BM_ReapMarkedMembers)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReapCgroupMembers(benchmark::State& state) { reap_members(state, true); }
BENCHMARK(BM_ReapCgroupMembers)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReapSubtree(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto members = start_members(nullptr);
    state.ResumeTiming();
    benchmark::DoNotOptimize(kiv::platform::terminate_descendants({}));
    state.PauseTiming();
    members.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReapSubtree)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
