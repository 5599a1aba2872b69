// Base64 of a 64 KiB chunk (the largest stream chunk the broker forwards):
// encoding, our strict decoder, and libsodium's own decoder on the same text.
// The counter "ratio" of the strict decode is its time over libsodium's
// (measured once per run beside the loop), so above 1 means slower.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "kiv/base/base64.hpp"
#include "kiv/base/crypto.hpp"

namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string chunk() {
  std::string bytes(kChunk, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 7));
  return bytes;
}

template <class F>
double seconds_per_call(F&& f, int calls) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
}

void BM_Base64Encode64K(benchmark::State& state) {
  const auto bytes = chunk();
  for (auto _ : state) {
    auto text = kiv::base64::encode_b64(bytes);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Base64Encode64K);

void BM_Base64DecodeStrict64K(benchmark::State& state) {
  const auto text = kiv::base64::encode_b64(chunk());
  for (auto _ : state) {
    auto bytes = kiv::base64::decode_b64(text);
    if (!bytes) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));

  constexpr int kCalls = 200;
  const double ours = seconds_per_call([&] { benchmark::DoNotOptimize(kiv::base64::decode_b64(text)); }, kCalls);
  const double theirs =
      seconds_per_call([&] { benchmark::DoNotOptimize(kiv::crypto::base64_decode_reference(text)); }, kCalls);
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_Base64DecodeStrict64K);

void BM_Base64DecodeLibsodium64K(benchmark::State& state) {
  const auto text = kiv::base64::encode_b64(chunk());
  for (auto _ : state) {
    auto bytes = kiv::crypto::base64_decode_reference(text);
    if (!bytes) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Base64DecodeLibsodium64K);

}  // namespace

BENCHMARK_MAIN();
