// One registry round of the peer pump against 1, 10 and 50 peers on
// loopback.
//
// BM_RegistryRound/<peers>: the registry leg of a node with 8 local
// endpoints in one subnet, woken by the advertise-now marker, runs a whole
// round: sweep, rotations (none due), advertisement (snapshots written),
// then one stream per peer carrying that subnet's rows and label, on
// connections dialled before the timing starts. Each peer is a network
// host of its own on loopback, admitted by the subnet's seed proof. The
// pump reaches the hosts directly here, not through the broker. Counters:
// bytes sent per round, streams per round.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/feeds/pump.hpp"
#include "kiv/feeds/pump_legs.hpp"
#include "kiv/feeds/registryhost.hpp"
#include "kiv/lifecycle/resting.hpp"
#include "kiv/mesh/nethost.hpp"
#include "kiv/net/endpoint.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/store/epoch.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/rotation.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/trust/secrets.hpp"
#include "scratch.hpp"

namespace {

using namespace kiv;
using namespace std::chrono_literals;

// Sets how many agent directories the benchmark writes into its scratch home, agent-0 to agent-7.
constexpr int kEndpoints = 8;

// Derives the secret from n alone, so calling this again with the same number gives the same key
// pair. BM_RegistryRound relies on that to put a peer's public key in the roster without asking
// the host for it.
proto::NodeIdentity identity(std::uint32_t n) {
  proto::NodeIdentity::Secret s{};
  // Byte i is byte i % 4 of n plus i, cut to 8 bits. For n = 100 the secret starts 100, 1, 2, 3,
  // 104. Different n give different secrets, since the first four bytes alone determine n.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>((n >> (8 * (i % 4))) + i);
  return proto::NodeIdentity::from_secret(s);
}

// Gives every host the same subnet secret, whatever its identity, so that each can prove
// membership to the others.
class OneSubnet final : public trust::SubnetSecretSource {
 public:
  std::vector<trust::SubnetSecret> secrets() override {
    return {trust::SubnetSecret{"home", crypto::Bytes(20, 5), 1, std::nullopt}};
  }
};

// Starts a host with relay and local discovery off, so peers are reached only through the
// addresses the benchmark passes around. A failed start aborts, so callers use the result
// unchecked.
std::shared_ptr<mesh::NetHost> host(std::uint32_t n) {
  auto started = mesh::NetHost::start(mesh::NetHostConfig{
      .relay = net::MeshRelay{net::MeshRelayKind::Disabled, {}},
      .identity = identity(n),
      .secrets_source = std::make_shared<OneSubnet>(),
      .bind = mesh::BindMode::loopback_only(),
      .no_local_discovery = true,
  });
  if (!started) std::abort();
  return *started;
}

// The pump's mesh operations straight on a network host, counting what goes out.
class HostNet final : public feeds::PumpNet {
 public:
  explicit HostNet(std::shared_ptr<mesh::NetHost> host) : host_(std::move(host)) {}
  std::expected<feeds::Dialed, feeds::IoError> dial(const json::Json& addr) override {
    // An address that does not parse is reported as invalid_input without touching the host; a
    // failed dial passes the host's own error on.
    auto parsed = net::endpoint_addr_from_json(addr);
    if (!parsed) return std::unexpected(feeds::IoError::make(feeds::IoErrorKind::invalid_input, parsed.error()));
    auto dialed = host_->dial(*parsed);
    if (!dialed) return std::unexpected(std::move(dialed.error()));
    return feeds::Dialed{dialed->conn_id, host_->remote_addr(dialed->conn_id)};
  }
  std::expected<std::uint64_t, feeds::IoError> open_stream(std::uint64_t conn_id) override {
    // Counted before the attempt, so a stream that fails to open is included.
    ++streams;
    return host_->open_stream(conn_id);
  }
  feeds::StepResult send(std::uint64_t stream_id, std::string_view bytes, bool finish) override {
    // The parameter hides the member of the same name, hence `this->`. The size is added before
    // the send, whatever its result.
    this->bytes += bytes.size();
    return host_->send(stream_id, bytes, finish);
  }
  // Public so that the timing loop can zero both totals before a round and read them after it.
  std::uint64_t bytes = 0;
  std::uint64_t streams = 0;

 private:
  std::shared_ptr<mesh::NetHost> host_;
};

// Prepares a home, the hosts and a one-leg pump, runs one untimed tick to connect, then times
// further ticks over the same connections.
void BM_RegistryRound(benchmark::State& state) {
  const auto peers = static_cast<std::uint32_t>(state.range(0));
  bench::ScratchDir scratch(fmt::format("kiv-bench-pump-{}", peers));
  // Must come before the store calls below, which take no home path as an argument.
  platform::set_env("KIV_HOME", (scratch.path() / "home").string());
  {
    store::SubnetStore subnets;
    store::SubnetRecord home;
    home.name = "home";
    home.seed_hex = std::string(40, '5');
    home.epoch = 1;
    home.created = "0";
    subnets.subnets.push_back(home);
    if (!store::save_subnets(subnets)) std::abort();
  }
  for (int i = 0; i < kEndpoints; ++i) {
    const auto id = fmt::format("agent-{}", i);
    std::filesystem::create_directories(store::perch_dir(id));
    auto info = store::InfoJson::make(id, "0", 1, "sess", "ready_agent");
    info.status = "online";
    if (!store::write_info(store::perch_dir(id), info)) std::abort();
  }

  auto self = host(1);
  // Holds the peer hosts for the whole run; `addrs` keeps only their addresses, not the hosts.
  std::vector<std::shared_ptr<mesh::NetHost>> others;
  feeds::RoundCtx ctx;
  ctx.subnets = store::load_subnets();
  std::map<std::string, json::Json, std::less<>> addrs;
  for (std::uint32_t n = 0; n < peers; ++n) {
    // Peers are numbered from 100, so 50 of them use 100 to 149 and never share an identity with
    // the local host, number 1.
    others.push_back(host(100 + n));
    const auto addr = others.back()->endpoint_addr();
    store::RosterEntry member;
    member.pubkey_hex = proto::public_key_hex(identity(100 + n).public_key());
    member.subnet = "home";
    ctx.roster.members.push_back(member);
    // Keyed by the same hex key as the roster entry, which is what `resolve` looks up.
    addrs[member.pubkey_hex] = net::endpoint_addr_to_json(addr);
  }

  const auto self_id = proto::public_key_hex(identity(1).public_key());
  feeds::RegistryHost registry(self_id, store::read_node_epoch(),
                               store::identity_dir() / feeds::kRegistryDirName);
  feeds::PumpLegs legs;
  legs.push_back(std::make_unique<feeds::RegistryWorker>(
      registry,
      feeds::RegistryLegPaths{store::zezava_dir(), store::subnet_json_path(),
                              store::identity_dir() / store::kRotationPendingFile,
                              lifecycle::advertise_now_marker_path()},
      24h, 300s, [](std::string_view) {}));
  feeds::PumpLoopOptions options;
  options.self = self_id;
  options.heartbeat_path = store::identity_dir() / feeds::kPumpHeartbeatFile;
  options.peer_addrs_path = scratch.path() / "peer-addrs.json";
  // Returns a copy of the fixed context on each call, so the roster and subnets stay the same from
  // round to round.
  options.load_ctx = [&] { return ctx; };
  options.resolve = [&](std::string_view peer) -> std::optional<json::Json> {
    // The map's transparent std::less<> lets a string_view be looked up without building a string.
    auto found = addrs.find(peer);
    if (found == addrs.end()) return std::nullopt;
    return found->second;
  };
  // Goes to stderr, so log lines stay out of the benchmark's results on stdout.
  options.log = [](std::string_view line) { fmt::print(stderr, "{}\n", line); };

  HostNet net(self);
  feeds::LastRun last(legs.size());
  // Declared outside the loop, like `last`, so the connections made by the first tick carry over
  // into the timed ones.
  feeds::PumpConns conns;
  // The first round dials every peer.
  if (!feeds::pump_tick(legs, last, conns, net, options) || conns.size() != peers) std::abort();
  std::uint64_t bytes = 0;
  std::uint64_t streams = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Asked for again before each tick, because the marker is what wakes the leg; writing it is
    // not timed.
    lifecycle::request_advertise_now();
    // Zeroing here also discards what the connecting tick sent, so the averages cover timed rounds
    // only.
    net.bytes = 0;
    net.streams = 0;
    state.ResumeTiming();
    if (!feeds::pump_tick(legs, last, conns, net, options)) std::abort();
    bytes += net.bytes;
    streams += net.streams;
  }
  const auto rounds = static_cast<double>(state.iterations());
  // Both counters are means over the timed rounds: 30 streams in 3 rounds would report 10.
  state.counters["bytes_per_round"] = static_cast<double>(bytes) / rounds;
  state.counters["streams_per_round"] = static_cast<double>(streams) / rounds;
  platform::unset_env("KIV_HOME");
}
// Wall time is used because waiting on the network and work on other threads would not appear in
// this thread's CPU time.
BENCHMARK(BM_RegistryRound)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
