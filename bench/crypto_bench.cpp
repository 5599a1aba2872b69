// Ed25519 signatures and verifications per second (items_per_second), with
// a 64-byte message as the seed-proof and release checks sign.
#include <benchmark/benchmark.h>

#include "kiv/base/crypto.hpp"

namespace {

using namespace kiv::crypto;

void BM_Ed25519Sign(benchmark::State& state) {
  // Secret and message are drawn once, before the loop, so the cost of random bytes stays out of
  // the signing time.
  const auto secret = random_array<32>();
  const auto message = random_array<64>();
  for (auto _ : state) {
    auto sig = ed25519_sign(secret, message);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  const auto secret = random_array<32>();
  const auto pk = ed25519_public_key(secret);
  const auto message = random_array<64>();
  // Signed with the secret that `pk` was derived from, so each pass measures a verification that
  // should succeed; a false result marks the benchmark as failed.
  const auto sig = ed25519_sign(secret, message);
  for (auto _ : state) {
    bool ok = ed25519_verify(pk, message, sig);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("verify failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

// Derives the public key from a 32-byte secret. Signing and verifying are timed separately, so
// items_per_second here counts derived keys alone.
void BM_Ed25519PublicKey(benchmark::State& state) {
  const auto secret = random_array<32>();
  for (auto _ : state) {
    auto pk = ed25519_public_key(secret);
    benchmark::DoNotOptimize(pk);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519PublicKey);

}  // namespace

BENCHMARK_MAIN();
