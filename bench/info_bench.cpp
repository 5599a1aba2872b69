// The cost of the perch record's locked setters under contention: two
// processes each call 1,000 setters on one perch at the same time (this
// program starts a second copy of itself for the other process). Reported:
// the latency of one setter call, p50 and p99 over both processes' 2,000
// calls, in microseconds. The files go to KIV_BENCH_DIR when set (use a folder
// on a real disk: a tmpfs makes the flushes free), else to the system's
// temporary folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv/platform/env.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/info.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCallsPerProcess = 1000;
constexpr const char* kChildFlag = "--info-bench-child";

std::string self_path;

fs::path scratch_base() {
  auto base = kiv::platform::get_env("KIV_BENCH_DIR");
  return (base ? fs::path(*base) : fs::temp_directory_path()) / "kiv-info-bench";
}

bool wait_for(const fs::path& p) {
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!fs::exists(p)) {
    if (Clock::now() > until) return false;
    kiv::platform::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs the calls and gives each one's latency in microseconds.
std::vector<double> run_setters(const fs::path& perch, bool as_child) {
  std::vector<double> out;
  out.reserve(kCallsPerProcess);
  for (int i = 0; i < kCallsPerProcess; ++i) {
    const auto start = Clock::now();
    auto r = as_child ? kiv::store::set_info_viewer_count(perch, static_cast<std::uint32_t>(i + 1))
                      : kiv::store::set_info_last_active(perch, static_cast<std::uint64_t>(i));
    const auto us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!r) {
      std::fprintf(stderr, "setter failed: %s\n", r.error().message.c_str());
      return {};
    }
    out.push_back(us);
  }
  return out;
}

std::string join(const std::vector<double>& values) {
  std::string out;
  for (double v : values) out += std::to_string(v) + "\n";
  return out;
}

std::vector<double> parse_lines(const std::string& text) {
  std::vector<double> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(std::stod(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return out;
}

// The child: wait for "go", run, write the latencies to `out`.
int child_main(const fs::path& perch, const fs::path& dir) {
  (void)kiv::platform::append_file(dir / "child-ready", "1", 0600);
  if (!wait_for(dir / "go")) return 1;
  auto latencies = run_setters(perch, true);
  if (latencies.empty()) return 1;
  return kiv::platform::append_file(dir / "child-latencies", join(latencies), 0600) ? 0 : 1;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return v[index];
}

void BM_InfoSetterTwoProcesses(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratch_base();
    fs::remove_all(dir);
    const fs::path perch = dir / "agent";
    fs::create_directories(perch);
    if (!kiv::store::write_info(perch, kiv::store::InfoJson::make("agent", "s", 1, "x", "live_agent"))) {
      state.SkipWithError("cannot write the record");
      return;
    }
    kiv::platform::Command command;
    command.program = self_path;
    command.args = {kChildFlag, perch.string(), dir.string()};
    command.stderr_mode = kiv::platform::Stdio::inherit;
    auto child = kiv::platform::Child::spawn(command);
    if (!child || !wait_for(dir / "child-ready")) {
      state.SkipWithError("cannot start the second process");
      return;
    }
    state.ResumeTiming();
    (void)kiv::platform::append_file(dir / "go", "1", 0600);
    auto latencies = run_setters(perch, false);
    auto ended = child->wait();
    const int status = ended && ended->code ? *ended->code : -1;
    state.PauseTiming();
    auto child_text = kiv::platform::read_file(dir / "child-latencies");
    if (latencies.empty() || status != 0 || !child_text) {
      state.SkipWithError("a setter failed");
      return;
    }
    auto theirs = parse_lines(*child_text);
    latencies.insert(latencies.end(), theirs.begin(), theirs.end());
    state.counters["p50_us"] = percentile(latencies, 0.50);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.counters["calls"] = static_cast<double>(latencies.size());
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InfoSetterTwoProcesses)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  self_path = argv[0];
  if (argc == 4 && std::strcmp(argv[1], kChildFlag) == 0) return child_main(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
