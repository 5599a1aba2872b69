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
#include <future>
#include <optional>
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

namespace {

using namespace kiv::net;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kTotal = 50'000'000;
constexpr std::size_t kChunk = 1u << 20;
constexpr const char* kUser = "kiv-bench";
constexpr const char* kCredential = "bench-relay-pw";

struct Runtime {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~Runtime() {
    work.reset();
    for (auto& t : threads) t.join();
  }
  template <class T>
  T run(awaitable<T> a) {
    return asio::co_spawn(ctx, std::move(a), asio::use_future).get();
  }
};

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
  BindOptions o;
  o.secret.fill(seed);
  o.alpns = {std::string(kMeshAlpn)};
  o.relay = MeshRelay{MeshRelayKind::Custom, {{relay.url(), kUser, kCredential}}};
  o.skip_local_discovery = true;
  o.bind = MeshBind::loopback();
  return *bind_endpoint(ctx, o);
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

awaitable<Connection> accept_one(Endpoint b) {
  auto in = co_await async_accept_incoming(b, use_awaitable);
  auto c = co_await async_accept(b, *in, use_awaitable);
  co_return *c;
}

double stream_seconds(Runtime& rt, Endpoint a, Endpoint b, EndpointAddr to, bool relayed) {
  auto accepted = asio::co_spawn(rt.ctx, accept_one(b), asio::use_future);
  auto dialled = *rt.run(async_dial_mesh(a, to, use_awaitable));
  auto server = accepted.get();
  if (via_relay(dialled) != relayed) std::abort();
  Bytes chunk(kChunk, 0x5a);
  auto send = [&]() -> awaitable<void> {
    auto s = *co_await async_open_bi(a, dialled, use_awaitable);
    for (std::size_t sent = 0; sent < kTotal; sent += kChunk) {
      auto n = std::min(kChunk, kTotal - sent);
      co_await async_write(a, s, Bytes(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n)),
                           sent + n >= kTotal, use_awaitable);
    }
  };
  auto receive = [&]() -> awaitable<std::size_t> {
    auto s = *co_await async_accept_bi(b, server, use_awaitable);
    std::size_t n = 0;
    for (;;) {
      auto r = co_await async_read(b, s, use_awaitable);
      if (!r || !*r) co_return n;
      n += (*r)->size();
    }
  };
  auto start = Clock::now();
  auto sender = asio::co_spawn(rt.ctx, send(), asio::use_future);
  auto got = rt.run(receive());
  sender.get();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != kTotal) std::abort();
  return secs;
}

void BM_Stream50MBRelayedNextToDirect(benchmark::State& state) {
  kiv::platform::set_env("KIV_RELAYS", "on");
  Relay relay;
  if (!relay.running()) return state.SkipWithError(relay.why().c_str());
  Runtime rt;
  auto a = bind_relayed(rt.ctx, 1, relay);
  auto b = bind_relayed(rt.ctx, 2, relay);
  auto direct = path_addr(b, false);
  auto relayed = path_addr(b, true);
  if (!direct || !relayed || !path_addr(a, true)) return state.SkipWithError("no allocation");
  double d = 0, r = 0;
  for (auto _ : state) {
    d = stream_seconds(rt, a, b, *direct, false);
    r = stream_seconds(rt, a, b, *relayed, true);
    state.SetIterationTime(r);
  }
  state.counters["direct_MBps"] = kTotal / 1e6 / d;
  state.counters["relayed_MBps"] = kTotal / 1e6 / r;
  state.counters["direct_over_relayed"] = r / d;
}
BENCHMARK(BM_Stream50MBRelayedNextToDirect)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HandshakeRelayedNextToDirect(benchmark::State& state) {
  kiv::platform::set_env("KIV_RELAYS", "on");
  Relay relay;
  if (!relay.running()) return state.SkipWithError(relay.why().c_str());
  Runtime rt;
  auto a = bind_relayed(rt.ctx, 3, relay);
  auto b = bind_relayed(rt.ctx, 4, relay);
  auto direct = path_addr(b, false);
  auto relayed = path_addr(b, true);
  if (!direct || !relayed || !path_addr(a, true)) return state.SkipWithError("no allocation");
  std::vector<double> dm, rm;
  auto time_dial = [&](const EndpointAddr& to, bool relayed) {
    auto accepted = asio::co_spawn(rt.ctx, accept_one(b), asio::use_future);
    auto start = Clock::now();
    auto c = rt.run(async_dial_mesh(a, to, use_awaitable));
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!c || via_relay(*c) != relayed) std::abort();
    accepted.get();
    return ms;
  };
  for (auto _ : state) {
    dm.push_back(time_dial(*direct, false));
    rm.push_back(time_dial(*relayed, true));
  }
  std::sort(dm.begin(), dm.end());
  std::sort(rm.begin(), rm.end());
  auto p = [](const std::vector<double>& v, std::size_t pct) { return v[std::min(v.size() - 1, v.size() * pct / 100)]; };
  state.counters["direct_p50_ms"] = p(dm, 50);
  state.counters["direct_p99_ms"] = p(dm, 99);
  state.counters["relayed_p50_ms"] = p(rm, 50);
  state.counters["relayed_p99_ms"] = p(rm, 99);
  state.counters["relayed_over_direct_p50"] = p(rm, 50) / p(dm, 50);
}
BENCHMARK(BM_HandshakeRelayedNextToDirect)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
