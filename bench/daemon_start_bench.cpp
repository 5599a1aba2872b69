// Start-to-first-answer of `kiv daemon run`: from the spawn of the daemon in
// a fresh home folder to the first "pong" on its seed channel, which is what
// the launcher waits for. The ping is retried every 1 ms, so the figure is
// the daemon's own start (settings, seed channel, brain supervisor) plus at
// most that pause. Stopping the daemon is not timed. The baseline starts
// `kiv --version` and waits for its end: the cost of starting the executable
// at all, which the daemon's figure contains.
//
// Beside it, the detached start through the launcher (`ensure_daemon_running`,
// what `kiv daemon start` runs): the first probe, the service manager's
// answer (a `systemctl --user` run), the ladder and the launcher's own wait,
// which probes every 25 ms. Once with the default ladder (on a machine
// without a user manager and without `at` the two helper rungs fail first),
// once with the breakaway rung forced.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kiv/lifecycle/launcher.hpp"
#include "kiv/lifecycle/seed.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A fresh home folder per iteration, all below one scratch folder that goes
// with the object.
class FreshHomes {
 public:
  explicit FreshHomes(std::string_view what)
      : scratch_(fs::temp_directory_path() /
                 (std::string(what) + "-" + std::to_string(kiv::platform::current_pid()))) {}
  ~FreshHomes() {
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }
  // Makes the next home current; its seed channel's name.
  std::string next() {
    const fs::path home = scratch_ / std::to_string(run_++);
    fs::create_directories(home);
    kiv::platform::set_env("KIV_HOME", home.string());
    return kiv::lifecycle::seed_socket_name();
  }

 private:
  fs::path scratch_;
  std::uint64_t run_ = 0;
};

void BM_DaemonStartToFirstPong(benchmark::State& state) {
  FreshHomes homes("kiv-bench-daemon");
  for (auto _ : state) {
    const std::string name = homes.next();

    const auto started = Clock::now();
    auto daemon = kiv::platform::Child::spawn(kiv::platform::Command{.program = KIV_BINARY, .args = {"daemon", "run"}});
    if (!daemon) {
      state.SkipWithError("cannot start the daemon");
      break;
    }
    bool answered = false;
    while (Clock::now() - started < std::chrono::seconds(30)) {
      if (kiv::lifecycle::ping(name)) {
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
    if (!kiv::lifecycle::request_stop(name)) state.SkipWithError("the daemon did not stop");
    (void)daemon->wait_for(std::chrono::seconds(30));
  }
}
BENCHMARK(BM_DaemonStartToFirstPong)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_DetachedStartToFirstAnswer(benchmark::State& state) {
  kiv::platform::set_env("KIV_FORCE_LAUNCH_RUNG", state.range(0) != 0 ? "breakaway" : "");
  FreshHomes homes("kiv-bench-launch");
  for (auto _ : state) {
    const std::string name = homes.next();

    const auto started = Clock::now();
    auto up = kiv::lifecycle::ensure_daemon_running({.program = KIV_BINARY});
    const auto elapsed = Clock::now() - started;
    if (!up) {
      state.SkipWithError(up.error().message.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (!kiv::lifecycle::request_stop(name)) state.SkipWithError("the daemon did not stop");
  }
}
BENCHMARK(BM_DetachedStartToFirstAnswer)
    ->ArgName("forced_breakaway")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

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
