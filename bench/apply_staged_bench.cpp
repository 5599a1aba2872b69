// The apply step end to end with a 50 MB artifact: what `kiv update apply`
// costs from the staged single to the broker's answer to the brain restart
// (trust file, load and digest of the artifact, the broker connection, the
// candidate written beside the seat and flushed, the rollback file linked,
// the swap, the trial record and the outcome note, the restart round trip),
// beside the same 50 MB written once with the store's atomic write, the
// floor of any crash-safe swap. A real broker serves on a private socket.
// Files live in a scratch folder (KIV_BENCH_DIR to put it on a real disk).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <thread>

#include "kiv/brain/restart.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/update/applyhost.hpp"
#include "release_signer.hpp"
#include "scratch.hpp"

namespace {

using namespace kiv::update;
namespace fs = std::filesystem;
using kiv::bench::filled;

constexpr std::size_t kArtifactBytes = 50'000'000;

void BM_ApplyStaged50MB(benchmark::State& state) {
  kiv::bench::ScratchDir dir("kiv-bench-apply-staged");
  const auto runtime = dir.path() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms(0700));
  kiv::platform::set_env("XDG_RUNTIME_DIR", runtime.string());
  const std::string broker_name = "kiv-daemon-broker-00000000000000be.sock";
  auto broker = kiv::broker::Broker::bind_without_net(broker_name, {dir.path() / "daemon-effects.log"});
  if (!broker) {
    state.SkipWithError(broker.error().message.c_str());
    return;
  }
  auto signal = kiv::brain::new_restart_signal();
  (void)(*broker)->state().wire_restart_signal(signal);
  std::thread serving([&] { (void)(*broker)->serve(); });

  // The seat, a trust file, and a single of version 7 over 50 MB.
  const auto seat = dir.path() / "bin" / "kiv";
  fs::create_directories(seat.parent_path());
  const auto old_bytes = filled(kArtifactBytes, 3);
  if (!kiv::store::atomic_write(seat, old_bytes)) state.SkipWithError("seat not written");
  fs::permissions(seat, fs::perms(0755));
  const kiv::bench::ReleaseSigner signer;
  const auto keys = dir.path() / "release-keys.json";
  if (!kiv::store::atomic_write(keys, signer.trust_file())) state.SkipWithError("trust file not written");
  const ReleaseCache cache(dir.path() / "update");
  {
    const auto artifact = filled(kArtifactBytes, 7);
    if (!cache.stage_for_platform(signer.release(artifact, 7, 4'102'444'800'000), artifact, local_platform()))
      state.SkipWithError("stage failed");
  }

  for (auto _ : state) {
    auto outcome = apply_staged(cache, keys, seat, broker_name);
    if (!outcome || !outcome->is<ApplyOutcome::AppliedPending>()) {
      state.SkipWithError(outcome ? outcome->debug_form().c_str() : outcome.error().c_str());
      break;
    }
    (void)kiv::brain::take_restart_request(*signal);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArtifactBytes));
  (*broker)->stop();
  serving.join();
}
BENCHMARK(BM_ApplyStaged50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same bytes written beside a target and renamed over it.
void BM_AtomicWrite50MB(benchmark::State& state) {
  kiv::bench::ScratchDir dir("kiv-bench-apply-floor");
  const auto target = dir.path() / "kiv";
  const auto bytes = filled(kArtifactBytes, 7);
  for (auto _ : state) {
    if (!kiv::store::atomic_write(target, bytes)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArtifactBytes));
}
BENCHMARK(BM_AtomicWrite50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
