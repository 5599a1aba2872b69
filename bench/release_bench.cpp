// Release verification: one signed release judged against a policy
// (parse, revocation and trust look-ups, Ed25519, channel, expiry, version),
// and the SHA-256 digest of a 100 MB artifact as `verify_artifact` takes it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/base/crypto.hpp"
#include "kiv/update/verify.hpp"

namespace {

using namespace kiv::update;

// Key, policy and signed text are made once before the loop, so an iteration pays for
// `verify_release` alone.
void BM_VerifyRelease(benchmark::State& state) {
  const auto secret = kiv::crypto::random_array<32>();
  ReleasePolicy policy;
  policy.trusted_keys.insert_or_assign(
      "rel-bench", *parse_verifying_key(hex_encode(kiv::crypto::ed25519_public_key(secret))));
  // Neither id is the signer's "rel-bench", so the revocation look-up has entries to compare with
  // but finds no match.
  policy.revoked_keys = {"rel-old-1", "rel-old-2"};
  policy.current_version = 5;
  policy.now_ms = 1000;
  // Chosen to pass the policy above: version 6 is over the running 5, and expiry 10000 lies after
  // the clock's 1000.
  const ReleaseMetadata metadata{6, "stable", 10000, "rel-bench", sha256_hex(std::string_view("artifact")), 1, 1,
                                 "0.6.0"};
  const std::string text = write_record(metadata);
  // The signature covers the exact bytes of `text`, so the release must carry that same string;
  // writing the record differently would break it.
  const SignedRelease release{text, hex_encode(kiv::crypto::ed25519_sign(secret, kiv::crypto::bytes_of(text)))};
  for (auto _ : state) {
    auto verdict = verify_release(release, policy);
    if (!verdict) state.SkipWithError("release refused");
    benchmark::DoNotOptimize(verdict);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyRelease);

void BM_Sha256Hex100MB(benchmark::State& state) {
  std::vector<std::uint8_t> artifact(100'000'000);
  // The cast keeps the low byte: i = 0, 1, 2 give 7, 138 and 13 (269 - 256).
  for (std::size_t i = 0; i < artifact.size(); ++i) artifact[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (auto _ : state) {
    auto digest = sha256_hex(artifact);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(artifact.size()));
}
BENCHMARK(BM_Sha256Hex100MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
