// The cost of the effect journal's durability: a durable effect writes and
// flushes two lines (PENDING before, DONE after), so its rate is set by the
// device's flushes. BM_DurableEffect and BM_BareAppendSync measure the journal
// and a bare append+fsync loop on their own; BM_DurableEffectRatio times both
// in one loop and reports effects per second next to bare syncs per second
// and their ratio (0.5 would mean the journal adds nothing to its two
// flushes). BM_PtyWriteEffect is the in-memory path every keystroke with an
// op id takes. Files go to KIV_BENCH_DIR when set (use a real disk: a tmpfs
// makes the flush free), else to the system's temporary folder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "kiv/broker/effect.hpp"
#include "kiv/platform/fs.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using kiv::broker::EffectJournal;
using kiv::broker::EffectKind;
using kiv::broker::EffectResult;

const fs::path& bench_dir() {
  static const kiv::bench::ScratchDir dir("kiv-effect-bench");
  return dir.path();
}

EffectResult nothing() { return {}; }

std::shared_ptr<EffectJournal> fresh_journal(const std::string& name) {
  fs::remove(bench_dir() / name);
  auto journal = EffectJournal::open(bench_dir() / name);
  return journal ? *journal : nullptr;
}

void BM_DurableEffect(benchmark::State& state) {
  auto journal = fresh_journal("durable.log");
  if (!journal) return state.SkipWithError("open failed");
  std::uint64_t op = 0;
  for (auto _ : state) {
    if (!journal->apply_once({0, ++op}, EffectKind::NetSend, nothing)) return state.SkipWithError("apply failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DurableEffect)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What one durable line costs at least: append a line of the same size, flush.
void BM_BareAppendSync(benchmark::State& state) {
  fs::remove(bench_dir() / "bare.log");
  auto file = kiv::platform::File::open_append(bench_dir() / "bare.log", 0600);
  if (!file) return state.SkipWithError("open failed");
  const std::string line = "PENDING 0 123456 net-send\n";
  for (auto _ : state) {
    if (!file->write_all(line) || !file->sync()) return state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareAppendSync)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DurableEffectRatio(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  auto journal = fresh_journal("ratio.log");
  fs::remove(bench_dir() / "ratio-bare.log");
  auto file = kiv::platform::File::open_append(bench_dir() / "ratio-bare.log", 0600);
  if (!journal || !file) return state.SkipWithError("open failed");
  const std::string line = "PENDING 0 123456 net-send\n";
  clock::duration effects{}, bare{};
  std::uint64_t op = 0;
  for (auto _ : state) {
    const auto t0 = clock::now();
    if (!journal->apply_once({0, ++op}, EffectKind::NetSend, nothing)) return state.SkipWithError("apply failed");
    const auto t1 = clock::now();
    if (!file->write_all(line) || !file->sync()) return state.SkipWithError("write failed");
    const auto t2 = clock::now();
    effects += t1 - t0;
    bare += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations() == 0 ? 1 : state.iterations());
  const double effect_s = std::chrono::duration<double>(effects).count() / n;
  const double bare_s = std::chrono::duration<double>(bare).count() / n;
  state.counters["effects_per_s"] = effect_s > 0 ? 1 / effect_s : 0;
  state.counters["bare_syncs_per_s"] = bare_s > 0 ? 1 / bare_s : 0;
  state.counters["ratio"] = effect_s > 0 ? bare_s / effect_s : 0;
}
BENCHMARK(BM_DurableEffectRatio)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PtyWriteEffect(benchmark::State& state) {
  auto journal = fresh_journal("pty.log");
  if (!journal) return state.SkipWithError("open failed");
  std::uint64_t op = 0;
  for (auto _ : state) {
    if (!journal->apply_once({1, ++op}, EffectKind::PtyWrite, nothing)) return state.SkipWithError("apply failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PtyWriteEffect);

}  // namespace

BENCHMARK_MAIN();
