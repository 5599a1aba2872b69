// The cost of the crash-safe write: atomic_write of a 1 KiB file with the
// flushes to stable storage (the file before the rename, the folder after)
// and without them. BM_AtomicWriteSyncRatio times both in the same loop and
// reports them side by side with their ratio. BM_AtomicWriteLockRatio does
// the same for the write lock: atomic_write (which takes and lets go of the
// target's lock) next to the bare steps it guards (write, fsync, rename,
// folder fsync), so the lock's cost is known. The files go to KIV_BENCH_DIR
// when set (use a folder on a real disk: a tmpfs makes the flush free), else
// to the system's temporary folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "kiv/platform/env.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/store/atomic.hpp"
#include "scratch.hpp"
#include "side_by_side.hpp"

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
  const auto dir = bench_dir();
  const auto synced = with_sync(true), unsynced = with_sync(false);
  kiv::bench::side_by_side(
      state, "fsync_us",
      [&] { return kiv::store::atomic_write(dir / "ratio-synced.json", payload(), synced).has_value(); },
      "no_fsync_us",
      [&] {
        return kiv::store::atomic_write(dir / "ratio-unsynced.json", payload(), unsynced).has_value();
      });
}
BENCHMARK(BM_AtomicWriteSyncRatio);

// The steps of atomic_write without its lock: what the lock guards.
bool bare_write(const fs::path& target, const std::string& bytes) {
  const fs::path temp = kiv::store::temp_path_for(target);
  auto file = kiv::platform::File::create_exclusive(temp, kiv::store::kPrivateFileMode);
  if (!file || !file->write_all(bytes) || !file->sync() || !file->close()) return false;
  return kiv::platform::rename_file(temp, target) && kiv::platform::sync_dir(target.parent_path());
}

void BM_AtomicWriteLockRatio(benchmark::State& state) {
  const auto dir = bench_dir();
  kiv::bench::side_by_side(
      state, "with_lock_us",
      [&] { return kiv::store::atomic_write(dir / "ratio-locked.json", payload()).has_value(); },
      "bare_us", [&] { return bare_write(dir / "ratio-bare.json", payload()); });
}
BENCHMARK(BM_AtomicWriteLockRatio);

}  // namespace

BENCHMARK_MAIN();
