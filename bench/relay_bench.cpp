// The mesh endpoint through a TURN relay next to the direct path, on
// loopback: the handshake latency of a dial (p50/p99) by its direct address
// and by its Relay entry alone, and 50 MB on one stream each way (MB/s and
// the direct/relayed ratio). The relay is coturn's turnserver as
// scripts/deps.sh unpacks it; without it the benchmarks say so and skip.
#include <benchmark/benchmark.h>

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"
#include "kiv/net/endpoint.hpp"
#include "kiv/net/endpoint_asio.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/platform/udp.hpp"
#include "mesh_pair.hpp"

namespace {

using namespace kiv::net;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kTotal = 50'000'000;
constexpr std::size_t kChunk = 1u << 20;
constexpr const char* kUser = "kiv-bench";
constexpr const char* kCredential = "bench-relay-pw";

// coturn on 127.0.0.1 for the length of one benchmark, found where
// scripts/deps.sh unpacks it; `running()` once its UDP listener is open.
class Relay {
 public:
  Relay() {
    fs::path cache;
    if (auto c = kiv::platform::get_env("KIV_DEPS_CACHE"); c && !c->empty())
      cache = *c;
    else if (auto x = kiv::platform::get_env("XDG_CACHE_HOME"); x && !x->empty())
      cache = fs::path(*x) / "kiv-deps";
    else if (auto h = kiv::platform::get_env("HOME"); h && !h->empty())
      cache = fs::path(*h) / ".cache" / "kiv-deps";
    auto bin = cache / "coturn/usr/bin/turnserver";
    std::error_code ec;
    if (cache.empty() || !fs::exists(bin, ec)) {
      why_ = "turnserver is not unpacked (scripts/deps.sh)";
      return;
    }
    std::array<std::uint8_t, 8> r{};
    kiv::crypto::random_bytes(r);
    dir_ = fs::temp_directory_path() / ("kiv-relay-bench-" + kiv::text::to_hex(r));
    fs::create_directories(dir_);
    {
      auto probe = kiv::platform::UdpSocket::bind(
          kiv::platform::SocketAddress::loopback(kiv::platform::AddressFamily::ipv4, 0));
      port_ = probe ? probe->local_address().port() : 0;
    }
    kiv::platform::Command c;
    c.program = bin.string();
    c.args = {"-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--listening-port=" + std::to_string(port_),
              "--realm=kiv.bench", "--lt-cred-mech", std::string("--user=") + kUser + ":" + kCredential,
              "--allow-loopback-peers", "--no-cli", "--no-tls", "--no-dtls", "--no-tcp-relay",
              "--db=" + (dir_ / "turndb").string(), "--pidfile=" + (dir_ / "pid").string(),
              "--log-file=" + (dir_ / "turn.log").string(), "--simple-log",
              // Only a verbose log says when the UDP listener is open.
              "--verbose"};
    // Its own output would land in the middle of the benchmark table.
    c.stdout_mode = kiv::platform::Stdio::null;
    c.stderr_mode = kiv::platform::Stdio::null;
    auto child = kiv::platform::Child::spawn(c);
    if (!child) {
      why_ = "turnserver did not start: " + child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    // An endpoint bound before the listener is open waits out the 5 s retry
    // of its allocation, so the benchmarks start once it is (bounded).
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (log().find("listener opened on") != std::string::npos) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why_ = "turnserver did not open its listener within 10 s";
  }
  ~Relay() {
    if (child_) {
      child_->kill_tree();
      (void)child_->wait();
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  bool running() const { return ready_; }
  const std::string& why() const { return why_; }
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_); }

 private:
  // Every log file it wrote (coturn adds a date to the name).
  std::string log() const {
    std::string all;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir_, ec)) {
      auto name = e.path().filename().string();
      if (name.rfind("turn", 0) != 0 || e.path().extension() != ".log") continue;
      if (auto text = kiv::platform::read_file(e.path())) all += *text;
    }
    return all;
  }

  fs::path dir_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
  std::string why_;
  std::optional<kiv::platform::Child> child_;
};

Endpoint bind_relayed(asio::io_context& ctx, std::uint8_t seed, const Relay& relay) {
  auto o = kiv::bench::loopback_options(seed);
  o.relay = MeshRelay{MeshRelayKind::Custom, {{relay.url(), kUser, kCredential}}};
  return kiv::bench::bind_or_abort(ctx, o);
}

// The endpoint's address with only its Relay entry, or only its IP ones;
// waits (bounded) for the allocation.
std::optional<EndpointAddr> path_addr(const Endpoint& e, bool relayed) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    auto a = e.addr();
    EndpointAddr out{a.id, {}};
    bool has_relay = false;
    for (auto& t : a.addrs) {
      bool is_relay = std::holds_alternative<RelayAddr>(t);
      has_relay = has_relay || is_relay;
      if (is_relay == relayed) out.addrs.push_back(t);
    }
    if (has_relay) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Whether the connection's path runs through a relay allocation. Each
// measurement checks it, so a dial that took the other path is never timed
// under the wrong name.
bool via_relay(const Connection& c) {
  auto a = c.remote_addr();
  return std::ranges::any_of(a.addrs, [](const auto& t) { return std::holds_alternative<RelayAddr>(t); });
}

// What both benchmarks start from: the relay, two endpoints holding an
// allocation on it, and b's address by each path. `why` says what is missing
// when not `ready()`.
struct RelayedPair {
  Relay relay;
  kiv::bench::MeshRuntime rt;
  Endpoint a, b;
  std::optional<EndpointAddr> direct, relayed;
  std::string why;

  explicit RelayedPair(std::uint8_t seed) {
    if (!relay.running()) {
      why = relay.why();
      return;
    }
    a = bind_relayed(rt.ctx(), seed, relay);
    b = bind_relayed(rt.ctx(), static_cast<std::uint8_t>(seed + 1), relay);
    direct = path_addr(b, false);
    relayed = path_addr(b, true);
    if (!direct || !relayed || !path_addr(a, true)) why = "no allocation";
  }
  bool ready() const { return why.empty(); }

  // A connection dialled by the direct or the relayed path, checked to have
  // taken it.
  kiv::bench::Dialled dial(bool via) {
    auto link = kiv::bench::dial(rt, a, b, via ? *relayed : *direct);
    if (via_relay(link.out) != via) std::abort();
    return link;
  }
};

double stream_seconds(RelayedPair& p, bool relayed) {
  const auto link = p.dial(relayed);
  const Bytes bytes(kTotal, 0x5a);
  return kiv::bench::stream_seconds(p.rt, p.a, p.b, link, kiv::bench::pieces_of(bytes, kChunk));
}

void BM_Stream50MBRelayedNextToDirect(benchmark::State& state) {
  kiv::platform::set_env("KIV_RELAYS", "on");
  RelayedPair p(1);
  if (!p.ready()) return state.SkipWithError(p.why.c_str());
  double d = 0, r = 0;
  for (auto _ : state) {
    d = stream_seconds(p, false);
    r = stream_seconds(p, true);
    state.SetIterationTime(r);
  }
  state.counters["direct_MBps"] = kTotal / 1e6 / d;
  state.counters["relayed_MBps"] = kTotal / 1e6 / r;
  state.counters["direct_over_relayed"] = r / d;
}
BENCHMARK(BM_Stream50MBRelayedNextToDirect)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HandshakeRelayedNextToDirect(benchmark::State& state) {
  kiv::platform::set_env("KIV_RELAYS", "on");
  RelayedPair p(3);
  if (!p.ready()) return state.SkipWithError(p.why.c_str());
  std::vector<double> dm, rm;
  for (auto _ : state) {
    dm.push_back(p.dial(false).dial_ms);
    rm.push_back(p.dial(true).dial_ms);
  }
  using kiv::bench::percentile;
  state.counters["direct_p50_ms"] = percentile(dm, 50);
  state.counters["direct_p99_ms"] = percentile(dm, 99);
  state.counters["relayed_p50_ms"] = percentile(rm, 50);
  state.counters["relayed_p99_ms"] = percentile(rm, 99);
  state.counters["relayed_over_direct_p50"] = percentile(rm, 50) / percentile(dm, 50);
}
BENCHMARK(BM_HandshakeRelayedNextToDirect)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
