// The shell link's costs: stamping and verifying one 1 KiB frame (the MAC
// over the frame, the hex, the split and the constant-time check), ending a
// 50-process tree with the instance folder's tree kill until every member has
// ended, and delivering a shell's spool through the broker.
//
// BM_DeliverSpool1000: frames per second that `deliver_shell_spool` hands to
// a stdin shell's broker session (one connection, the sessions listing, then
// per row an "input" with its op id, the wait for its "applied" and the
// spool mark), 1,000 stamped frames a call, queued beforehand; next to bare
// "input" + "applied" round trips of the same lines on one client attached to
// the same session. Counters: deliver_fps, bare_fps and ratio (deliver over
// bare).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "kiv/base/log.hpp"
#include "kiv/base/log_testing.hpp"
#include "kiv/brain/client.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/shell/instance.hpp"
#include "kiv/shell/linktoken.hpp"
#include "kiv/shell/shellchan.hpp"
#include "kiv/shell/shellhost.hpp"
#include "kiv/shell/shellspool.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/shellinfo.hpp"
#include "scratch.hpp"

namespace {

using namespace std::chrono_literals;

void BM_StampAndVerify1KiB(benchmark::State& state) {
  const auto key = kiv::proto::link_key(kiv::proto::mint_link_token());
  std::string frame = R"(<EVENT type="shell_text" from="a1">)";
  frame.resize(1024 - 8, 'x');
  frame += "</EVENT>";
  for (auto _ : state) {
    auto stamped = kiv::proto::stamp_frame(key, frame);
    auto verified = kiv::proto::verify_stamped_frame(key, stamped);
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

    kiv::shell::kill_tree(root->pid());

    state.PauseTiming();
    if (live_in_group(root->pid()) != 0) state.SkipWithError("a member outlived the kill");
    (void)root->wait();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KillTree50)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_DeliverSpool1000(benchmark::State& state) {
  namespace shell = kiv::shell;
  namespace broker = kiv::broker;
  namespace ipc = kiv::ipc;
  namespace proto = kiv::proto;
  using Clock = std::chrono::steady_clock;
  constexpr int kFrames = 1000;
  kiv::log::set_sink([](std::string_view) {});
  kiv::log::start_background();

  const kiv::bench::ScratchDir scratch("kiv-shell-spool-bench");
  kiv::platform::set_env("XDG_RUNTIME_DIR", scratch.path().string());
  const std::string name = "kiv-daemon-broker-00000000000000bf.sock";
  auto bound = broker::Broker::bind_without_net(
      name, broker::BrokerSettings{scratch.path() / "daemon-effects.log", ipc::DEFAULT_SEND_TIMEOUT, {}});
  if (!bound) {
    state.SkipWithError("bind failed");
    return;
  }
  auto served = *bound;
  std::thread accept_loop([&] { (void)served->serve(); });
  const auto stop = [&] {
    served->stop();
    accept_loop.join();
  };

  // The shell: a stdin session that takes its input raw and drops it.
  const auto zezava = scratch.path() / "zezava";
  if (!kiv::store::save_shell_info(kiv::store::shell_path(zezava, "a1", "s1"),
                                   kiv::store::ShellInfo::make("a1", "Sink"))) {
    state.SkipWithError("no instance");
    stop();
    return;
  }
  kiv::runtime::Shell sink;
  sink.spawn = "/bin/sh -c \"exec cat > /dev/null\"";
  if (!shell::launch_via_broker(name, zezava, "a1", "s1", "Sink", sink)) {
    state.SkipWithError("launch failed");
    stop();
    return;
  }
  const auto key = proto::link_key(proto::mint_link_token());
  const auto frame = proto::stamp_frame(key, shell::shell_text_frame("a1", "move north 3 steps, then report"));

  // The bare client, attached to the same session.
  auto bare = kiv::brain::BrainClient::connect(name, 0);
  std::optional<std::uint64_t> session;
  if (bare) {
    bare->set_read_deadline(std::chrono::seconds(30));
    if (auto listed = bare->list_sessions(); listed && !listed->sessions.empty()) {
      session = listed->sessions.front().session_id;
    }
  }
  if (!session || !bare->attach(*session, kiv::ipc::FROM_LIVE)) {
    state.SkipWithError("bare client failed");
    stop();
    return;
  }
  const std::string line = frame + "\n";
  std::uint64_t op = std::uint64_t{1} << 40;  // far from the spool's row ids

  double deliver_s = 0;
  double bare_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kFrames; ++i) {
      if (!shell::enqueue_shell_frame(zezava, "a1", "s1", frame)) state.SkipWithError("enqueue failed");
    }
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto delivered = shell::deliver_shell_spool(name, zezava, "a1", "s1");
    const auto t1 = Clock::now();
    if (!delivered || *delivered != kFrames) {
      state.SkipWithError("delivery failed");
      break;
    }
    for (int i = 0; i < kFrames; ++i) {
      const auto id = ++op;
      if (!bare->send_input(id, line)) state.SkipWithError("bare send failed");
      for (;;) {
        auto event = bare->recv_event();
        if (!event) {
          state.SkipWithError("bare read failed");
          break;
        }
        if (const auto* applied = std::get_if<kiv::ipc::AppliedEvent>(&*event); applied && applied->op_id == id) {
          break;
        }
      }
    }
    const auto t2 = Clock::now();
    deliver_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double frames = static_cast<double>(state.iterations()) * kFrames;
  state.counters["deliver_fps"] = frames / deliver_s;
  state.counters["bare_fps"] = frames / bare_s;
  state.counters["ratio"] = bare_s / deliver_s;
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  bare = std::unexpected(kiv::platform::IoError{});  // closes the bare connection
  stop();
}
BENCHMARK(BM_DeliverSpool1000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
