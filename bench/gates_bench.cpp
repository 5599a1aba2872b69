// The cost of the inbound access gate on real files, per call:
// - record_outbound on a full store (512 rows inside the reply window): the
//   file's lock, its load, the change and the atomic save, for a new pair
//   (which evicts the oldest row) and for a pair already there;
// - one inbound message: classify_origin then gate_inbound, with the full
//   outbound store, an access store of 64 entries and the node key on disk,
//   for a listed sender and for a stranger (the refused path).
// The files go to KIV_BENCH_DIR when set (use a folder on a real disk: a
// tmpfs makes every flush free), else to the system's temporary folder.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kiv/store/access.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/trust/access.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using kiv::store::kOutboundRowCap;
using kiv::trust::AccessFiles;

// Node ids as the gate stores them: 64 hex characters.
std::string node_id(std::uint64_t i) {
  std::string hex = std::to_string(i);
  return std::string(64 - hex.size(), 'a') + hex;
}

// A home's trust files: 512 outbound rows stamped one ms apart ending at
// `now`, 64 access entries each listing 4 nodes, and a node key.
struct GateFiles {
  kiv::bench::ScratchDir dir{"kiv-gates-bench"};
  AccessFiles files{dir.path() / "trust" / "access.json", dir.path() / "trust" / "recent-outbound.json",
                    dir.path() / "node.key"};
  std::uint64_t now = 1'000'000;
  bool ok = false;

  GateFiles() {
    kiv::store::RecentOutbound rows;
    for (std::uint64_t i = 0; i < kOutboundRowCap; ++i) {
      rows.rows.push_back({"endpoint-" + std::to_string(i % 8), node_id(i), now - kOutboundRowCap + i});
    }
    kiv::store::AccessStore access;
    for (std::uint64_t e = 0; e < 64; ++e) {
      for (std::uint64_t n = 0; n < 4; ++n) access.whitelist_node("endpoint-" + std::to_string(e), node_id(e * 4 + n));
    }
    ok = kiv::store::save_recent_outbound_at(rows, files.recent_outbound).has_value() &&
         kiv::store::save_access_at(access, files.access).has_value() &&
         kiv::store::load_or_create_identity_at(files.node_key).has_value();
  }
};

// A new pair each call, later than every row: the 513th row pushes out the
// oldest, so the store stays at 512 rows.
void BM_RecordOutboundNewPairAt512Rows(benchmark::State& state) {
  GateFiles g;
  if (!g.ok) return state.SkipWithError("cannot write the bench's trust files");
  std::uint64_t next = 1'000'000;
  for (auto _ : state) {
    kiv::trust::record_outbound(g.files, "endpoint-new", node_id(next++), g.now++);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordOutboundNewPairAt512Rows)->Unit(benchmark::kMicrosecond);

// A pair already in the full store: refreshed in place.
void BM_RecordOutboundRefreshAt512Rows(benchmark::State& state) {
  GateFiles g;
  if (!g.ok) return state.SkipWithError("cannot write the bench's trust files");
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::uint64_t k = kOutboundRowCap - 1 - (i++ % 64);
    kiv::trust::record_outbound(g.files, "endpoint-" + std::to_string(k % 8), node_id(k), g.now);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordOutboundRefreshAt512Rows)->Unit(benchmark::kMicrosecond);

// One inbound message, as a handler judges it: classify, then gate.
void inbound(benchmark::State& state, bool listed) {
  GateFiles g;
  if (!g.ok) return state.SkipWithError("cannot write the bench's trust files");
  std::uint64_t i = 0;
  const auto expected = listed ? kiv::trust::GateDecision::Allow : kiv::trust::GateDecision::Deny;
  for (auto _ : state) {
    const std::uint64_t e = i++ % 64;
    const std::string endpoint = "endpoint-" + std::to_string(e);
    const std::string sender = listed ? node_id(e * 4 + 1) : node_id(900'000 + e);
    const auto origin = kiv::trust::classify_origin(g.files, endpoint, sender, g.now);
    const auto decision = kiv::trust::gate_inbound(g.files, endpoint, sender, origin);
    if (decision != expected) {
      state.SkipWithError("unexpected verdict");
      break;
    }
    benchmark::DoNotOptimize(decision);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InboundListedSender(benchmark::State& state) { inbound(state, true); }
BENCHMARK(BM_InboundListedSender)->Unit(benchmark::kMicrosecond);

void BM_InboundUnlistedSender(benchmark::State& state) { inbound(state, false); }
BENCHMARK(BM_InboundUnlistedSender)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
