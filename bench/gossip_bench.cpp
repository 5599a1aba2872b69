// A mesh dial between two hosts on loopback whose seed proof closes with
// roster gossip of a 500-row roster (membership hooks on files, both sides
// holding the same rows), next to the same dial between hosts without hooks,
// in the same loop (ratio = with gossip / without). Each dial leaves its
// connection registered, so the loop runs a fixed number of dials.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "kiv/mesh/nethost.hpp"
#include "kiv/store/roster.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/trust/secrets.hpp"
#include "scratch.hpp"
#include "side_by_side.hpp"

namespace {

using namespace kiv;

constexpr int kRows = 500;

proto::NodeIdentity identity(std::uint8_t seed) {
  proto::NodeIdentity::Secret s{};
  s.fill(seed);
  return proto::NodeIdentity::from_secret(s);
}

class Holding final : public trust::SubnetSecretSource {
 public:
  std::vector<trust::SubnetSecret> secrets() override {
    return {trust::SubnetSecret{"home", crypto::Bytes(20, 0x11), 1, std::nullopt}};
  }
};

// The files of one node: "home" at epoch 1 and a roster of `kRows` members,
// this node and its peer among them.
trust::MembershipFiles node_files(const std::filesystem::path& dir, const std::string& own, const std::string& peer) {
  trust::MembershipFiles files{dir / "roster.json", dir / "peer-addrs.json", dir / "subnet.json"};
  store::SubnetStore subnets{{{"home", std::string(40, '1'), 1, std::nullopt, std::nullopt, "0", false}}};
  if (!store::save_subnets_at(subnets, files.subnet_json)) std::abort();
  store::RosterStore roster;
  store::upsert_member(roster, "home", own, "self", "m-self", std::nullopt, "1700000000", 1);
  store::upsert_member(roster, "home", peer, "peer", "m-peer", std::nullopt, "1700000000", 1);
  for (int i = 2; i < kRows; ++i) {
    store::upsert_member(roster, "home", fmt::format("{:064x}", i), fmt::format("node-{}", i), fmt::format("m-{}", i),
                         std::nullopt, std::to_string(1700000000 + i), 1);
  }
  if (!store::save_roster_at(roster, files.roster_json)) std::abort();
  return files;
}

std::shared_ptr<mesh::NetHost> host(std::uint8_t seed, std::optional<trust::SeedProofHooks> hooks) {
  auto started = mesh::NetHost::start(mesh::NetHostConfig{
      .relay = net::MeshRelay{net::MeshRelayKind::Disabled, {}},
      .identity = identity(seed),
      .secrets_source = std::make_shared<Holding>(),
      .bind = mesh::BindMode::loopback_only(),
      .no_local_discovery = true,
      .seed_hooks = std::move(hooks),
  });
  if (!started) std::abort();
  return *started;
}

void BM_DialWithGossipOf500RowsVsWithoutHooks(benchmark::State& state) {
  bench::ScratchDir dir("kiv-bench-gossip");
  const auto hex = [](std::uint8_t seed) { return proto::public_key_hex(identity(seed).public_key()); };
  std::filesystem::create_directories(dir.path() / "a");
  std::filesystem::create_directories(dir.path() / "b");
  auto gossip_a = host(1, trust::membership_hooks(node_files(dir.path() / "a", hex(1), hex(2)), hex(1)));
  auto gossip_b = host(2, trust::membership_hooks(node_files(dir.path() / "b", hex(2), hex(1)), hex(2)));
  auto plain_a = host(3, std::nullopt);
  auto plain_b = host(4, std::nullopt);
  const auto gossip_to = gossip_b->endpoint_addr();
  const auto plain_to = plain_b->endpoint_addr();
  bench::side_by_side(
      state, "with_gossip_us", [&] { return gossip_a->dial(gossip_to).has_value(); }, "without_hooks_us",
      [&] { return plain_a->dial(plain_to).has_value(); });
}
BENCHMARK(BM_DialWithGossipOf500RowsVsWithoutHooks)->Iterations(200)->Unit(benchmark::kMillisecond);

// Where a gossiping dial's time goes: each side reads its roster for the
// member status, for `roster_out` and again under the lock in `roster_in`.
void BM_HooksOfOneSideOn500Rows(benchmark::State& state) {
  bench::ScratchDir dir("kiv-bench-gossip-hooks");
  const auto hex = [](std::uint8_t seed) { return proto::public_key_hex(identity(seed).public_key()); };
  auto hooks = trust::membership_hooks(node_files(dir.path(), hex(1), hex(2)), hex(1));
  const trust::GradeSplit split{{"home"}, {}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(hooks.member_status("home", hex(2)));
    auto rows = hooks.roster_out(split.admitted, nullptr);
    hooks.roster_in(hex(2), split, rows);
  }
}
BENCHMARK(BM_HooksOfOneSideOn500Rows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
