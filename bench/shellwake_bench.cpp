// The shell wake sweep's costs with 200 offline instances whose watchers
// all run (each waiting for a long `sleep` as its wake command).
//
// BM_SweepOver200Watched: one steady-state `reconcile` (every watcher found
// running and its record still "offline", nothing started or stopped), in
// milliseconds.
//
// BM_IdleWatchers200: the CPU time this process spends over 10 s while the
// 200 watchers wait for their children (counter cpu_ms_per_10s; the
// watchers block on their children's exits, so it should be close to 0).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "kiv/base/log_testing.hpp"
#include "kiv/shell/instance.hpp"
#include "kiv/shell/shellwake.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/shellinfo.hpp"
#include "scratch.hpp"

namespace {

using namespace std::chrono_literals;
namespace shell = kiv::shell;
namespace fs = std::filesystem;

constexpr int kInstances = 200;
constexpr const char* kOwner = "a1";

// A home with one owner, a shell adapter whose wake command sleeps, and 200
// offline instances, each watched after the first sweep.
class WatchedHome {
 public:
  WatchedHome() : scratch_("kiv-bench-shellwake") {
    kiv::platform::set_env("KIV_HOME", scratch_.path().string());
    zezava_ = kiv::store::zezava_dir();
    registry_ = kiv::store::adapters_dir();
    const fs::path perch = zezava_ / kOwner;
    fs::create_directories(perch);
    (void)kiv::store::write_info(
        perch, kiv::store::InfoJson::make(kOwner, "2024-05-01T10:00:00Z", 1, "s", "agent"));
    const fs::path source = scratch_.path() / "source";
    fs::create_directories(source);
    std::ofstream(source / "manifest.toml")
        << "[adapter]\nname = \"Sleeper\"\nkind = \"shell\"\nversion = \"1\"\n"
           "min_kiv_core_version = \"0\"\n[shell]\nspawn = \"x\"\nwake_command = \"sleep 600\"\n";
    (void)kiv::runtime::register_adapter(registry_, source, 1);
    for (int i = 1; i <= kInstances; ++i) {
      (void)kiv::store::save_shell_info(
          kiv::store::shell_path(zezava_, kOwner, fmt::format("Sleeper-{}", i)),
          kiv::store::ShellInfo::make(kOwner, "Sleeper"));
    }
    adapters_ = kiv::runtime::list_active(registry_);
    sweep();
  }
  ~WatchedHome() { table_->stop_all(zezava_); }

  void sweep() { shell::reconcile(zezava_, adapters_, registry_, *table_, shell::kServiceWakerPolicy); }
  std::size_t watching() { return table_->count(); }

 private:
  kiv::bench::ScratchDir scratch_;
  fs::path zezava_;
  fs::path registry_;
  std::vector<kiv::runtime::RegisteredAdapter> adapters_;
  std::shared_ptr<shell::WakeWatchers> table_ = shell::WakeWatchers::create();
};

void BM_SweepOver200Watched(benchmark::State& state) {
  kiv::log::LogCapture quiet;
  WatchedHome home;
  if (home.watching() != kInstances) state.SkipWithError("not every instance is watched");
  for (auto _ : state) home.sweep();
  if (home.watching() != kInstances) state.SkipWithError("a sweep changed the watchers");
}
BENCHMARK(BM_SweepOver200Watched)->Unit(benchmark::kMillisecond);

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_IdleWatchers200(benchmark::State& state) {
  kiv::log::LogCapture quiet;
  WatchedHome home;
  if (home.watching() != kInstances) state.SkipWithError("not every instance is watched");
  std::this_thread::sleep_for(1s);  // every child started and waited for
  double spent = 0;
  for (auto _ : state) {
    const double before = cpu_ms();
    std::this_thread::sleep_for(10s);
    spent = cpu_ms() - before;
  }
  state.counters["cpu_ms_per_10s"] = spent;
}
BENCHMARK(BM_IdleWatchers200)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
