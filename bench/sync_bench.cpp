// The cost of offering context branches to one peer (select_refs) on a real
// git repository of 1,000 branches (500 agents, 500 projects) under a
// policy of 50 subnets, the peer a live member of the last one only, every
// agent syncing to the last 10 subnets: one branch listing (one git run)
// plus the policy over every branch. The policy alone over the same names is
// measured beside it, so the share of git shows. The repository goes to
// KIV_BENCH_DIR when set, else to the system's temporary folder; git runs
// with its usual configuration of the user running the bench.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/store/contextstore.hpp"
#include "kiv/store/gitrun.hpp"
#include "kiv/trust/sync.hpp"
#include "scratch.hpp"

namespace {

constexpr int kSubnets = 50;
constexpr int kBranchesPerClass = 500;

struct SyncFixture {
  kiv::bench::ScratchDir dir{"kiv-sync-bench"};
  kiv::trust::SyncPolicy policy;
  std::optional<kiv::store::ContextStore> store;
  std::vector<std::string> names;
  std::string error;

  SyncFixture() {
    for (int s = 0; s < kSubnets; ++s) policy.subnets.push_back({"subnet-" + std::to_string(s), s % 2 == 0});
    kiv::store::RosterEntry peer;
    peer.pubkey_hex = "peer";
    peer.subnet = "subnet-" + std::to_string(kSubnets - 1);
    policy.roster.members.push_back(peer);

    auto opened = kiv::store::ContextStore::open(dir.path());
    if (!opened) {
      error = opened.error().message;
      return;
    }
    store.emplace(std::move(*opened));
    auto first = store->ensure_live_context("agent-0");
    if (!first || !store->commit_agent_context("agent-0", "seed")) {
      error = "cannot make the first branch";
      return;
    }
    // The other branches point at the first one's commit, made in one git run.
    const std::string git_dir = "--git-dir=" + (dir.path() / ".seed.git").string();
    auto head = kiv::store::run_git({git_dir, "rev-parse", "a-agent-0"}, std::nullopt, std::nullopt);
    if (!head) {
      error = head.error().message;
      return;
    }
    const auto id = head->stdout_text();
    std::vector<std::string> lists;
    for (int s = kSubnets - 10; s < kSubnets; ++s) lists.push_back("subnet-" + std::to_string(s));
    std::string updates;
    for (int i = 0; i < kBranchesPerClass; ++i) {
      const auto agent = "agent-" + std::to_string(i);
      policy.visibility.set_sync_subnets(agent, lists);
      if (i > 0) updates += "create refs/heads/a-" + agent + " " + id + "\n";
      updates += "create refs/heads/p-project-" + std::to_string(i) + " " + id + "\n";
    }
    auto made = kiv::store::run_git({git_dir, "update-ref", "--stdin"}, std::nullopt, updates);
    if (!made) {
      error = made.error().message;
      return;
    }
    auto listed = store->list_branches();
    if (listed) names = std::move(*listed);
  }
};

SyncFixture& fixture() {
  static SyncFixture f;
  return f;
}

void BM_SelectRefs(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty() || f.names.size() < 2 * kBranchesPerClass) {
    state.SkipWithError(f.error.empty() ? "too few branches" : f.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto offered = kiv::trust::select_refs(f.policy, *f.store, "peer");
    if (!offered || offered->size() != 2 * kBranchesPerClass) {
      state.SkipWithError("select_refs did not offer every branch");
      return;
    }
    benchmark::DoNotOptimize(offered);
  }
  state.counters["branches"] = static_cast<double>(f.names.size());
}
BENCHMARK(BM_SelectRefs)->Unit(benchmark::kMillisecond);

void BM_PolicyOverEveryBranch(benchmark::State& state) {
  auto& f = fixture();
  if (f.names.empty()) {
    state.SkipWithError("no branches");
    return;
  }
  for (auto _ : state) {
    std::size_t allowed = 0;
    for (const auto& name : f.names) allowed += f.policy.allows(name, "peer") ? 1 : 0;
    benchmark::DoNotOptimize(allowed);
  }
  state.counters["branches"] = static_cast<double>(f.names.size());
}
BENCHMARK(BM_PolicyOverEveryBranch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
