// The cost of ordering one shell instance's link state across processes.
//
// BM_LaunchBindClose: whole cycles per second of one instance: a direct
// launch of a program that waits to be ended, the bind by its parked token,
// the close that ends it (each taking the instance's file lock). Counter:
// cycles_per_s.
//
// BM_FileLockVsMutex: one take and release of the instance's file lock (an
// open-file-description lock on `<instance>.lock`: open, two byte locks, the
// gate let go, close) next to the process-wide mutex table that ordered the
// same operations before, which could not order the daemon's bind against
// the brain's close. Counters: file_lock_us, mutex_us and ratio (file lock
// over mutex); and lock_share_of_cycle, the three takes of a cycle over the
// cycle's time measured by BM_LaunchBindClose in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "kiv/shell/instance.hpp"
#include "kiv/shell/linktoken.hpp"
#include "kiv/shell/shellhost.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/shellinfo.hpp"
#include "scratch.hpp"
#include "side_by_side.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv;

// The mean time of one launch, bind and close, from BM_LaunchBindClose.
double g_cycle_us = 0;

// The process-wide lock table that ordered launch, close and bind of one
// instance folder before the file lock: a mutex per folder, kept while some
// operation holds or waits for it.
class MutexTableGuard {
 public:
  explicit MutexTableGuard(const fs::path& folder) : key_(folder.lexically_normal().string()) {
    {
      std::lock_guard lock(table_mutex());
      entry_ = &table()[key_];
      ++entry_->users;
    }
    entry_->mutex.lock();
  }
  ~MutexTableGuard() {
    entry_->mutex.unlock();
    std::lock_guard lock(table_mutex());
    if (--entry_->users == 0) table().erase(key_);
  }
  MutexTableGuard(const MutexTableGuard&) = delete;
  MutexTableGuard& operator=(const MutexTableGuard&) = delete;

 private:
  struct Entry {
    std::mutex mutex;
    std::size_t users = 0;
  };
  static std::map<std::string, Entry>& table() {
    static std::map<std::string, Entry> entries;
    return entries;
  }
  static std::mutex& table_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  std::string key_;
  Entry* entry_ = nullptr;
};

// An owner a1 with one offline instance s1 in a scratch zezava folder.
struct OneInstance {
  bench::ScratchDir dir{"kiv-bench-instance-lock"};
  fs::path zezava = dir.path() / "zezava";
  fs::path folder = store::shell_path(zezava, "a1", "s1");

  bool make() {
    fs::create_directories(zezava / "a1");
    return store::write_info(zezava / "a1", store::InfoJson::make("a1", "2024-05-01T10:00:00Z", 1, "s", "agent"))
               .has_value() &&
           store::save_shell_info(folder, store::ShellInfo::make("a1", "Sleeper")).has_value();
  }
};

void BM_LaunchBindClose(benchmark::State& state) {
  OneInstance instance;
  if (!instance.make()) {
    state.SkipWithError("no instance");
    return;
  }
  runtime::Shell shell;
  shell.spawn = "/bin/sleep 600";
  std::size_t cycles = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!shell::launch_shell(instance.zezava, "a1", "s1", "Sleeper", shell)) {
      state.SkipWithError("launch failed");
      break;
    }
    const auto token = shell::parked_link_token(instance.folder);
    if (!token || !shell::bind_by_token(instance.zezava, *token)) {
      state.SkipWithError("bind failed");
      break;
    }
    if (!shell::close_shell(instance.zezava, "a1", "s1", shell)) {
      state.SkipWithError("close failed");
      break;
    }
    ++cycles;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.counters["cycles_per_s"] = seconds > 0 ? static_cast<double>(cycles) / seconds : 0;
  g_cycle_us = cycles > 0 ? seconds * 1e6 / static_cast<double>(cycles) : 0;
}
BENCHMARK(BM_LaunchBindClose)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_FileLockVsMutex(benchmark::State& state) {
  OneInstance instance;
  if (!instance.make()) {
    state.SkipWithError("no instance");
    return;
  }
  bench::side_by_side(
      state, "file_lock_us", [&] { return shell::InstanceLock::take(instance.folder).has_value(); }, "mutex_us",
      [&] {
        MutexTableGuard guard(instance.folder);
        benchmark::ClobberMemory();
        return true;
      });
  if (g_cycle_us > 0) state.counters["lock_share_of_cycle"] = 3 * state.counters["file_lock_us"] / g_cycle_us;
}
BENCHMARK(BM_FileLockVsMutex);

}  // namespace

BENCHMARK_MAIN();
