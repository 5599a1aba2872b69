// The cost of the crash-safe write: atomic_write of a 1 KiB file with the
// flushes to stable storage (the file before the rename, the folder after)
// and without them. BM_AtomicWriteSyncRatio times both in the same loop and
// reports them side by side with their ratio. The files go to KIV_BENCH_DIR
// when set (use a folder on a real disk: a tmpfs makes the flush free), else
// to the system's temporary folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "kiv/store/atomic.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& bench_dir() {
  static const kiv::bench::ScratchDir dir("kiv-atomic-bench");
  return dir.path();
}

const std::string& payload() {
  static const std::string p(1024, 'x');
  return p;
}

kiv::store::AtomicWriteOptions with_sync(bool sync) {
  kiv::store::AtomicWriteOptions o;
  o.sync = sync;
  return o;
}

void BM_AtomicWrite1KiB(benchmark::State& state) {
  const bool sync = state.range(0) != 0;
  const auto target = bench_dir() / (sync ? "synced.json" : "unsynced.json");
  const auto options = with_sync(sync);
  for (auto _ : state) {
    if (!kiv::store::atomic_write(target, payload(), options)) {
      state.SkipWithError("atomic_write failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(sync ? "fsync file+folder" : "no fsync");
}
BENCHMARK(BM_AtomicWrite1KiB)->Arg(1)->Arg(0)->ArgName("sync");

void BM_AtomicWriteSyncRatio(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const auto dir = bench_dir();
  const auto synced = with_sync(true), unsynced = with_sync(false);
  clock::duration with{}, without{};
  for (auto _ : state) {
    auto t0 = clock::now();
    if (!kiv::store::atomic_write(dir / "ratio-synced.json", payload(), synced)) {
      state.SkipWithError("atomic_write failed");
      break;
    }
    auto t1 = clock::now();
    if (!kiv::store::atomic_write(dir / "ratio-unsynced.json", payload(), unsynced)) {
      state.SkipWithError("atomic_write failed");
      break;
    }
    auto t2 = clock::now();
    with += t1 - t0;
    without += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations() == 0 ? 1 : state.iterations());
  const double with_us = std::chrono::duration<double, std::micro>(with).count() / n;
  const double without_us = std::chrono::duration<double, std::micro>(without).count() / n;
  state.counters["fsync_us"] = with_us;
  state.counters["no_fsync_us"] = without_us;
  state.counters["ratio"] = without_us > 0 ? with_us / without_us : 0;
}
BENCHMARK(BM_AtomicWriteSyncRatio);

}  // namespace

BENCHMARK_MAIN();
