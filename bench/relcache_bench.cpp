// The staged release cache: what the apply step pays to ask whether an
// update waits (`staged_update` over a set of four platforms: one small
// file read, two JSON parses, an existence check), and to take a 100 MB
// artifact from the cache and plan it (`load_artifact_for_platform`, then
// `plan_verified_update_set`: the set's signature and policy checks and the
// SHA-256 of the bytes; and the load alone). Files live in a scratch folder (KIV_BENCH_DIR to put
// it on a real disk).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>

#include "kiv/base/crypto.hpp"
#include "kiv/update/relcache.hpp"
#include "kiv/update/update.hpp"
#include "scratch.hpp"

namespace {

using namespace kiv::update;

struct Signer {
  kiv::crypto::Key32 secret = kiv::crypto::random_array<32>();

  ReleasePolicy policy() const {
    ReleasePolicy p;
    p.trusted_keys.insert_or_assign("rel-bench",
                                    *parse_verifying_key(hex_encode(kiv::crypto::ed25519_public_key(secret))));
    p.current_version = 5;
    p.now_ms = 1000;
    return p;
  }

  SignedUpdateSet set_of(const PlatformArtifacts& artifacts) const {
    UpdateSetMetadata m;
    m.version = 6;
    m.channel = "stable";
    m.expires_at_ms = 10000;
    m.key_id = "rel-bench";
    for (const auto& [key, bytes] : artifacts) {
      m.artifacts.emplace(key, UpdateArtifactMetadata{sha256_hex(bytes), 1, 1, "kiv-" + key});
    }
    const std::string text = write_record(m);
    return {text, hex_encode(kiv::crypto::ed25519_sign(secret, kiv::crypto::bytes_of(text)))};
  }
};

Bytes filled(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 131 + seed);
  return out;
}

void BM_StagedUpdateSetOfFour(benchmark::State& state) {
  kiv::bench::ScratchDir dir("kiv-bench-relcache-offer");
  const ReleaseCache cache(dir.path() / "update");
  PlatformArtifacts artifacts;
  for (const char* key : {"aarch64-apple-darwin", "aarch64-unknown-linux-gnu", "x86_64-pc-windows-msvc",
                          "x86_64-unknown-linux-gnu"}) {
    artifacts.emplace(key, filled(4096, static_cast<std::uint8_t>(artifacts.size())));
  }
  const Signer signer;
  if (!cache.stage_update_set(signer.set_of(artifacts), artifacts)) state.SkipWithError("stage failed");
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
  const Signer signer;
  const auto set = signer.set_of(artifacts);
  if (!cache.stage_update_set(set, artifacts)) state.SkipWithError("stage failed");
  artifacts.clear();  // what is measured is the staged file, not this copy
  const auto policy = signer.policy();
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
  if (!cache.stage_update_set(Signer().set_of(artifacts), artifacts)) state.SkipWithError("stage failed");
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
