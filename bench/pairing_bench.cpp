// The pairing primitives on their hot paths: the corrected clock on a warm
// cache, read from 1 and 8 threads at once (every pairing step and every
// meet-endpoint rebind reads it; a warm read is a lock and two clock reads),
// and the decoder on a full `Seed` frame (a roster as large as one frame
// holds).
#include <benchmark/benchmark.h>

#include <string>

#include "kiv/net/pairing/ntp.hpp"
#include "kiv/net/pairing/wire.hpp"
#include "kiv/platform/env.hpp"

namespace {

using namespace kiv::net::pairing;

void BM_corrected_now_warm(benchmark::State& state) {
  if (state.thread_index() == 0) {
    // No server is asked: the cache is filled once with the zero offset.
    kiv::platform::set_env(NTP_SERVER_ENV, "off");
    (void)corrected_now();
  }
  std::uint64_t sum = 0;
  for (auto _ : state) sum += corrected_now();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_corrected_now_warm)->Threads(1)->Threads(8)->UseRealTime();

kiv::crypto::Bytes full_seed_frame(std::size_t* members_out) {
  std::vector<kiv::store::RosterEntry> members;
  std::vector<kiv::store::Tombstone> tombstones;
  TotpSeed seed{};
  for (int i = 0;; ++i) {
    kiv::store::RosterEntry e;
    e.pubkey_hex = std::string(62, 'a') + std::to_string(10 + i % 90);
    e.label = "workstation-" + std::to_string(i);
    e.machine_id = std::string(32, 'f');
    e.address = kiv::json::Json::parse(R"({"node":")" + e.pubkey_hex +
                                       R"(","addrs":["192.168.1.20:50000","[fd00::20]:50000"],"relay":null})");
    e.last_seen = "2026-12-17T21:00:00Z";
    e.lease_epoch = static_cast<std::uint64_t>(i);
    members.push_back(e);
    if (encode_seed_frame(seed, 3, members, tombstones).size() > 65536 - 200) {
      members.pop_back();
      break;
    }
  }
  for (int i = 0; i < 2; ++i) tombstones.push_back({std::string(64, 'b'), "", "2026-12-01T00:00:00Z"});
  *members_out = members.size();
  return encode_seed_frame(seed, 3, members, tombstones);
}

void BM_decode_full_seed_frame(benchmark::State& state) {
  std::size_t members = 0;
  auto body = full_seed_frame(&members);
  for (auto _ : state) {
    auto frame = decode_frame(body);
    if (!frame) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["members"] = static_cast<double>(members);
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_decode_full_seed_frame);

}  // namespace

BENCHMARK_MAIN();
