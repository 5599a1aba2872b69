// The latency of a whole join between two network hosts on loopback, as the
// broker's "pair-join" runs it: reaching the holder (by its address, or
// through the rendezvous meeting), the ceremony with SPAKE2 and key
// confirmation, and the saves on both sides (peer address, subnet, roster
// under their locks). p50 and p99 in milliseconds. The joiner joins the same
// subnet again each round (an equal seed joins as before), so every round
// runs the full ceremony and every save. A round that happens to straddle a
// code-step boundary retries once against the previous step, as a user's
// join would: it shows in p99. Rounds start once the holder has recorded
// the previous joiner (not timed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kiv/mesh/nethost.hpp"
#include "kiv/net/pairing/ntp.hpp"
#include "kiv/net/pairing/totp.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/trust/secrets.hpp"
#include "scratch.hpp"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

proto::NodeIdentity identity_of(std::uint8_t v) {
  proto::NodeIdentity::Secret s{};
  s.fill(v);
  return proto::NodeIdentity::from_secret(s);
}

std::shared_ptr<mesh::NetHost> start(const std::filesystem::path& home, std::uint8_t key) {
  auto stores = mesh::PairStores::in_identity_dir(home / "identity");
  auto host = mesh::NetHost::start(mesh::NetHostConfig{
      .relay = net::MeshRelay{net::MeshRelayKind::Disabled, {}},
      .identity = identity_of(key),
      .secrets_source = std::make_shared<trust::StoreSecretSource>(stores.subnet_json),
      .bind = mesh::BindMode::loopback_only(),
      .no_local_discovery = true,
      .pairing = mesh::PairHostConfig{
          .stores = stores,
          .machine_name = [] { return std::optional<std::string>("bench"); },
          .machine_id = [] { return std::optional<std::string>(std::string(64, 'a')); }},
  });
  if (!host) std::abort();
  return *host;
}

void join_latency(benchmark::State& state, bool by_address) {
  platform::set_env("KIV_NTP_SERVER", "off");
  bench::ScratchDir dir("kiv-pairjoin-bench");
  platform::set_env("XDG_RUNTIME_DIR",
                    dir.path().string());  // the machine-local endpoint directory
  store::SubnetSeed seed{};
  seed.fill(0x33);
  store::SubnetStore held;
  held.subnets.push_back(store::SubnetRecord{"home", store::seed_to_hex(seed), 1, std::nullopt,
                                             std::nullopt, "0", false});
  if (!store::save_subnets_at(held, dir.path() / "b" / "identity" / "subnet.json")) std::abort();
  auto holder = start(dir.path() / "b", 2);
  auto joiner = start(dir.path() / "a", 1);
  std::optional<net::EndpointAddr> addr;
  if (by_address) addr = holder->endpoint_addr();
  std::vector<double> ms;
  for (auto _ : state) {
    // The holder records the joiner after its side of the ceremony ends, a
    // moment after the joiner's side returned; the next round starts once it
    // has (a join meanwhile is turned away as "pairing busy").
    while (holder->pair_host()->ceremony_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto code = net::pairing::expected_code(
        seed, net::pairing::current_step(net::pairing::corrected_now()));
    const auto t0 = Clock::now();
    auto joined = joiner->pair_join("home", code, addr);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!joined) {
      state.SkipWithError(joined.error().message().c_str());
      break;
    }
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_JoinByAddress(benchmark::State& state) {
  join_latency(state, true);
}
BENCHMARK(BM_JoinByAddress)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_JoinThroughTheMeeting(benchmark::State& state) {
  join_latency(state, false);
}
BENCHMARK(BM_JoinThroughTheMeeting)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
