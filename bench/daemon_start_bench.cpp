// Start-to-first-answer of `kiv daemon run`: from the spawn of the daemon in
// a fresh home folder to the first "pong" on its seed channel, which is what
// the launcher waits for. The ping is retried every 1 ms, so the figure is
// the daemon's own start (settings, seed channel, brain supervisor) plus at
// most that pause. Stopping the daemon is not timed. The baseline starts
// `kiv --version` and waits for its end: the cost of starting the executable
// at all, which the daemon's figure contains.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kiv/daemon/lifecycle/seed.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BM_DaemonStartToFirstPong(benchmark::State& state) {
  const fs::path scratch = fs::temp_directory_path() / ("kiv-bench-daemon-" + std::to_string(kiv::platform::current_pid()));
  std::uint64_t run = 0;
  for (auto _ : state) {
    const fs::path home = scratch / std::to_string(run++);
    fs::create_directories(home);
    kiv::platform::set_env("KIV_HOME", home.string());
    const std::string name = kiv::daemon::lifecycle::seed_socket_name();

    const auto started = Clock::now();
    auto daemon = kiv::platform::Child::spawn(kiv::platform::Command{.program = KIV_BINARY, .args = {"daemon", "run"}});
    if (!daemon) {
      state.SkipWithError("cannot start the daemon");
      break;
    }
    bool answered = false;
    while (Clock::now() - started < std::chrono::seconds(30)) {
      if (kiv::daemon::lifecycle::ping(name)) {
        answered = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto elapsed = Clock::now() - started;
    if (!answered) {
      state.SkipWithError("the daemon did not answer within 30 s");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (!kiv::daemon::lifecycle::request_stop(name)) state.SkipWithError("the daemon did not stop");
    (void)daemon->wait_for(std::chrono::seconds(30));
  }
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
}
BENCHMARK(BM_DaemonStartToFirstPong)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ExecutableStartBaseline(benchmark::State& state) {
  for (auto _ : state) {
    auto child = kiv::platform::Child::spawn(kiv::platform::Command{.program = KIV_BINARY, .args = {"--version"}});
    if (!child || !child->wait()) {
      state.SkipWithError("kiv --version failed");
      break;
    }
  }
}
BENCHMARK(BM_ExecutableStartBaseline)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
