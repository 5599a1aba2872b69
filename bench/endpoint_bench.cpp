// The mesh endpoint on loopback: one stream moving 200 MB next to a plain
// TCP loopback transfer of the same size in the same run (ratio), the
// handshake latency of a dial (p50/p99), and the time from binding an
// endpoint to the first successful dial of it by id alone (found through the
// machine-local directory; bench/mesh_ns_bench.sh times the same between
// two processes and between network namespaces).
#include <benchmark/benchmark.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "kiv/base/crypto.hpp"
#include "kiv/net/endpoint.hpp"
#include "kiv/net/endpoint_asio.hpp"

namespace {

using namespace kiv::net;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTotal = 200u << 20;
constexpr std::size_t kChunk = 1u << 20;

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

Endpoint bind_one(asio::io_context& ctx, std::uint8_t seed) {
  BindOptions o;
  o.secret.fill(seed);
  o.alpns = {std::string(kMeshAlpn)};
  o.relay.kind = MeshRelayKind::Disabled;
  o.skip_local_discovery = true;
  o.bind = MeshBind::loopback();
  return *bind_endpoint(ctx, o);
}

awaitable<Connection> accept_one(Endpoint b) {
  auto in = co_await async_accept_incoming(b, use_awaitable);
  auto c = co_await async_accept(b, *in, use_awaitable);
  co_return *c;
}

double quic_seconds(Runtime& rt) {
  auto a = bind_one(rt.ctx, 1);
  auto b = bind_one(rt.ctx, 2);
  auto accepted = asio::co_spawn(rt.ctx, accept_one(b), asio::use_future);
  auto dialled = *rt.run(async_dial_mesh(a, b.addr(), use_awaitable));
  auto server = accepted.get();
  Bytes chunk(kChunk, 0x5a);
  auto send = [&]() -> awaitable<void> {
    auto s = *co_await async_open_bi(a, dialled, use_awaitable);
    for (std::size_t sent = 0; sent < kTotal; sent += kChunk)
      co_await async_write(a, s, chunk, sent + kChunk >= kTotal, use_awaitable);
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

double tcp_seconds(Runtime& rt) {
  using asio::ip::tcp;
  tcp::acceptor acceptor(rt.ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = acceptor.local_endpoint().port();
  auto receive = [&]() -> awaitable<std::size_t> {
    auto sock = co_await acceptor.async_accept(use_awaitable);
    std::vector<std::uint8_t> buf(65536);
    std::size_t n = 0;
    for (;;) {
      auto [ec, k] = co_await sock.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(use_awaitable));
      n += k;
      if (ec) co_return n;
    }
  };
  Bytes chunk(kChunk, 0x5a);
  auto send = [&]() -> awaitable<void> {
    tcp::socket sock(rt.ctx);
    co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_awaitable);
    for (std::size_t sent = 0; sent < kTotal; sent += kChunk)
      co_await asio::async_write(sock, asio::buffer(chunk), use_awaitable);
    sock.shutdown(tcp::socket::shutdown_send);
  };
  auto start = Clock::now();
  auto received = asio::co_spawn(rt.ctx, receive(), asio::use_future);
  rt.run(send());
  auto got = received.get();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != kTotal) std::abort();
  return secs;
}

void BM_Stream200MBNextToTcp(benchmark::State& state) {
  Runtime rt;
  double quic = 0, tcp = 0;
  for (auto _ : state) {
    quic = quic_seconds(rt);
    tcp = tcp_seconds(rt);
    state.SetIterationTime(quic);
  }
  state.counters["quic_MBps"] = kTotal / 1e6 / quic;
  state.counters["tcp_MBps"] = kTotal / 1e6 / tcp;
  state.counters["ratio"] = tcp / quic;
}
BENCHMARK(BM_Stream200MBNextToTcp)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HandshakeLatency(benchmark::State& state) {
  Runtime rt;
  auto a = bind_one(rt.ctx, 3);
  auto b = bind_one(rt.ctx, 4);
  std::vector<double> ms;
  for (auto _ : state) {
    auto accepted = asio::co_spawn(rt.ctx, accept_one(b), asio::use_future);
    auto start = Clock::now();
    auto c = rt.run(async_dial_mesh(a, b.addr(), use_awaitable));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!c) std::abort();
    accepted.get();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_HandshakeLatency)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_BindToFirstDialById(benchmark::State& state) {
  Runtime rt;
  auto a = bind_one(rt.ctx, 5);
  std::vector<double> ms;
  for (auto _ : state) {
    BindOptions o;
    kiv::crypto::random_bytes(o.secret);  // a new id each time, as a meet endpoint has
    o.alpns = {std::string(kMeshAlpn)};
    o.relay.kind = MeshRelayKind::Disabled;
    o.skip_local_discovery = true;
    o.bind = MeshBind::loopback();
    auto start = Clock::now();
    auto b = *bind_endpoint(rt.ctx, o);
    auto accepted = asio::co_spawn(rt.ctx, accept_one(b), asio::use_future);
    auto c = rt.run(async_dial_mesh(a, EndpointAddr{b.public_key(), {}}, use_awaitable));
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!c) std::abort();
    accepted.get();
    b.close();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_BindToFirstDialById)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
