// The live host's steady state: one `reconcile` pass over 200 online live
// agents that are all hosted already (each with a running psyche and an idle
// pulse driver). A pass reads every perch record, checks each psyche without
// waiting, and clears each endpoint's `psyche_host_error` (a locked record
// rewrite), then lists the perches and finds every one hosted.
// Files go to KIV_BENCH_DIR when set, else the system's temporary folder.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "kiv/hosting/livehost.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv;

constexpr int kAgents = 200;

void BM_ReconcileHosted(benchmark::State& state) {
  kiv::bench::ScratchDir home("kiv-livehost-bench");
  kiv::platform::set_env("KIV_HOME", home.path().string());
  const fs::path source = home.path() / "adapter-src";
  fs::create_directories(source);
  // `sh` runs `sleep` in its place, so each psyche is one idle process.
  std::ofstream(source / "manifest.toml")
      << "[adapter]\nname = \"h\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n"
         "[session.psyche_init]\ncommand = 'sh -c \"exec sleep 3600\" {id}'\n";
  const fs::path adapters = kiv::store::adapters_dir();
  if (!kiv::runtime::register_adapter(adapters, source, 1)) {
    state.SkipWithError("register");
    return;
  }
  const auto registry = kiv::runtime::list_active(adapters);
  const fs::path zezava = kiv::store::zezava_dir();
  for (int i = 0; i < kAgents; ++i) {
    const std::string id = fmt::format("agent-{}", i);
    const fs::path perch = kiv::store::endpoint_dir(zezava, id);
    fs::create_directories(perch);
    auto record = kiv::store::InfoJson::make(id, "epoch-ms:0", 1, fmt::format("s{}", i), "live_agent");
    record.status = "online";
    record.adapter = "h";
    (void)kiv::store::write_info(perch, record);
  }
  lifecycle::DaemonConfig config;
  config.pulse_period = std::chrono::hours(1);
  hosting::LiveHost host(zezava);
  hosting::reconcile(zezava, registry, adapters, host, config, hosting::AnchorStart::Cold);
  if (host.hosted_count() != kAgents) {
    state.SkipWithError("not all hosted");
    host.stop_all();
    return;
  }
  for (auto _ : state) {
    hosting::reconcile(zezava, registry, adapters, host, config, hosting::AnchorStart::Update);
  }
  if (host.hosted_count() != kAgents) state.SkipWithError("a pass un-hosted an endpoint");
  host.stop_all();
}
BENCHMARK(BM_ReconcileHosted)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
