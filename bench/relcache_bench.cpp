// The staged release cache: what the apply step pays to ask whether an
// update waits (`staged_update` over a set of four platforms: one small
// file read, two JSON parses, an existence check), and to take a 100 MB
// artifact from the cache and plan it (`load_artifact_for_platform`, then
// `plan_verified_update_set`: the set's signature and policy checks and the
// SHA-256 of the bytes; and the load alone). Files live in a scratch folder (KIV_BENCH_DIR to put
// it on a real disk).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "kiv/update/relcache.hpp"
#include "kiv/update/update.hpp"
#include "release_signer.hpp"
#include "scratch.hpp"

namespace {

using namespace kiv::update;

using kiv::bench::filled;

// The update set of version 6 over `artifacts`, signed by `signer`, as the
// policy `signer.policy(5, 1000)` judges it (version 5 running, the set not
// yet expired).
SignedUpdateSet set_of(const kiv::bench::ReleaseSigner& signer, const PlatformArtifacts& artifacts) {
  return signer.update_set(artifacts, 6, 10000);
}

void BM_StagedUpdateSetOfFour(benchmark::State& state) {
  kiv::bench::ScratchDir dir("kiv-bench-relcache-offer");
  const ReleaseCache cache(dir.path() / "update");
  PlatformArtifacts artifacts;
  for (const char* key : {"aarch64-apple-darwin", "aarch64-unknown-linux-gnu", "x86_64-pc-windows-msvc",
                          "x86_64-unknown-linux-gnu"}) {
    artifacts.emplace(key, filled(4096, static_cast<std::uint8_t>(artifacts.size())));
  }
  const kiv::bench::ReleaseSigner signer;
  if (!cache.stage_update_set(set_of(signer, artifacts), artifacts)) state.SkipWithError("stage failed");
  for (auto _ : state) {
    auto staged = cache.staged_update();
    if (!staged) state.SkipWithError("nothing offered");
    benchmark::DoNotOptimize(staged);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StagedUpdateSetOfFour);

void BM_LoadAndPlan100MB(benchmark::State& state) {
  kiv::bench::ScratchDir dir("kiv-bench-relcache-plan");
  const ReleaseCache cache(dir.path() / "update");
  const std::string local(local_platform());
  PlatformArtifacts artifacts;
  artifacts.emplace(local, filled(100'000'000, 7));
  artifacts.emplace("aarch64-apple-darwin", filled(1000, 9));
  const kiv::bench::ReleaseSigner signer;
  const auto set = set_of(signer, artifacts);
  if (!cache.stage_update_set(set, artifacts)) state.SkipWithError("stage failed");
  artifacts.clear();  // what is measured is the staged file, not this copy
  const auto policy = signer.policy(5, 1000);
  const auto compat = broker_compat_current();
  for (auto _ : state) {
    auto artifact = cache.load_artifact_for_platform(local);
    if (!artifact) {
      state.SkipWithError("load failed");
      break;
    }
    auto plan = plan_verified_update_set(compat, set, local, *artifact, policy);
    if (!plan) state.SkipWithError("plan refused");
    benchmark::DoNotOptimize(plan);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100'000'000);
}
BENCHMARK(BM_LoadAndPlan100MB)->Unit(benchmark::kMillisecond);

// The load alone, to tell the read from the digest in the figure above.
void BM_Load100MB(benchmark::State& state) {
  kiv::bench::ScratchDir dir("kiv-bench-relcache-load");
  const ReleaseCache cache(dir.path() / "update");
  const std::string local(local_platform());
  PlatformArtifacts artifacts;
  artifacts.emplace(local, filled(100'000'000, 7));
  if (!cache.stage_update_set(set_of(kiv::bench::ReleaseSigner(), artifacts), artifacts)) state.SkipWithError("stage failed");
  artifacts.clear();
  for (auto _ : state) {
    auto artifact = cache.load_artifact_for_platform(local);
    if (!artifact) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(artifact);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 100'000'000);
}
BENCHMARK(BM_Load100MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
