// The shell link's costs: stamping and verifying one 1 KiB frame (the MAC
// over the frame, the hex, the split and the constant-time check), and
// ending a 50-process tree with the instance folder's tree kill until every
// member has ended.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "kiv/daemon/shell/instance.hpp"
#include "kiv/daemon/shell/linktoken.hpp"
#include "kiv/platform/process.hpp"

namespace {

using namespace std::chrono_literals;

void BM_StampAndVerify1KiB(benchmark::State& state) {
  const auto key = kiv::daemon::shell::link_key(kiv::daemon::shell::mint_link_token());
  std::string frame = R"(<EVENT type="shell_text" from="a1">)";
  frame.resize(1024 - 8, 'x');
  frame += "</EVENT>";
  for (auto _ : state) {
    auto stamped = kiv::daemon::shell::stamp_frame(key, frame);
    auto verified = kiv::daemon::shell::verify_stamped_frame(key, stamped);
    if (!verified || verified->size() != frame.size()) state.SkipWithError("frame did not verify");
    benchmark::DoNotOptimize(verified);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_StampAndVerify1KiB);

// Live (not zombie) processes of group `pgid`.
int live_in_group(long pgid) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = '?';
    long ppid = 0, group = 0;
    if (rest >> state >> ppid >> group && group == pgid && state != 'Z' && state != 'X') ++count;
  }
  return count;
}

// A shell that starts 7 shells of 6 sleepers each: 50 processes in 3 levels.
constexpr int kTreeSize = 50;
constexpr const char* kTreeScript =
    "for i in 1 2 3 4 5 6 7; do sh -c 'for j in 1 2 3 4 5 6; do sleep 600 & done; wait' & done; wait";

void BM_KillTree50(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto root = kiv::platform::Child::spawn(
        kiv::platform::Command{.program = "/bin/sh", .args = {"-c", kTreeScript}});
    if (!root) {
      state.SkipWithError("cannot start the tree");
      break;
    }
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (live_in_group(root->pid()) < kTreeSize && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    if (live_in_group(root->pid()) != kTreeSize) {
      state.SkipWithError("the tree did not grow to 50 processes");
      break;
    }
    state.ResumeTiming();

    kiv::daemon::shell::kill_tree(root->pid());

    state.PauseTiming();
    if (live_in_group(root->pid()) != 0) state.SkipWithError("a member outlived the kill");
    (void)root->wait();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KillTree50)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
