// The local message inbox: deliveries per second handed live to a listener
// over loopback (connect, frame, wait for the listener to take it, which
// includes its look-up of the sender's socket owner), next to deliveries per
// second that go to the spool because nobody listens (one SQLite insert and
// the marker file per message). Both include the registry look-up that every
// delivery makes. The home goes to KIV_BENCH_DIR when set (use a folder on a
// real disk: a tmpfs makes the spool's flushes free), else to the system's
// temporary folder.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "kiv/msg/listener.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/store/perch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh home with one online perch, removed again when the object goes.
struct BenchHome {
  fs::path path;
  std::optional<std::string> previous;
  explicit BenchHome(const std::string& name) {
    auto base = kiv::platform::get_env("KIV_BENCH_DIR");
    path = (base ? fs::path(*base) : fs::temp_directory_path()) / ("kiv-inbox-bench-" + name);
    std::error_code ec;
    fs::remove_all(path, ec);
    previous = kiv::platform::get_env("KIV_HOME");
    kiv::platform::set_env("KIV_HOME", path.string());
    fs::create_directories(kiv::store::perch_dir("target"));
    std::ofstream(kiv::store::ready_marker_path("target")) << "";
    std::ofstream(kiv::store::info_path("target")) << R"({"status":"online"})";
  }
  ~BenchHome() {
    if (previous) {
      kiv::platform::set_env("KIV_HOME", *previous);
    } else {
      kiv::platform::unset_env("KIV_HOME");
    }
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const std::string kBody = "a short message between two endpoints of this machine";

void BM_LiveDelivery(benchmark::State& state) {
  BenchHome home("live");
  auto listener = kiv::msg::listen("target", 50ms);
  if (!listener) {
    state.SkipWithError(listener.error().c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> received{0};
  std::thread receiver([&] {
    while (!stop.load()) {
      if (listener->try_recv()) received.fetch_add(1);
    }
  });
  const auto folder = kiv::store::zezava_dir();
  for (auto _ : state) {
    auto outcome = kiv::msg::deliver_local("target", "sender", kBody, folder);
    if (outcome != kiv::msg::DeliverOutcome::Delivered) {
      state.SkipWithError("a delivery was not live");
      break;
    }
  }
  stop.store(true);
  receiver.join();
  state.SetItemsProcessed(state.iterations());
  state.counters["received"] = static_cast<double>(received.load());
}
BENCHMARK(BM_LiveDelivery)->UseRealTime();

void BM_SpooledDelivery(benchmark::State& state) {
  BenchHome home("spool");
  const auto folder = kiv::store::zezava_dir();
  for (auto _ : state) {
    auto outcome = kiv::msg::deliver_local("target", "sender", kBody, folder);
    if (outcome != kiv::msg::DeliverOutcome::Spooled) {
      state.SkipWithError("a delivery was not spooled");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpooledDelivery)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
