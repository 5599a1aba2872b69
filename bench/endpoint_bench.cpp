// The mesh endpoint on loopback: one stream moving 200 MB next to a plain
// TCP loopback transfer of the same size in the same run (ratio), the
// handshake latency of a dial (p50/p99), and the time from binding an
// endpoint to the first successful dial of it by id alone (found through the
// machine-local directory; bench/mesh_ns_bench.sh times the same between
// two processes and between network namespaces).
#include <benchmark/benchmark.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <span>
#include <vector>

#include "kiv/base/crypto.hpp"
#include "kiv/net/endpoint.hpp"
#include "kiv/net/endpoint_asio.hpp"
#include "mesh_pair.hpp"

namespace {

using namespace kiv::net;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTotal = 200u << 20;
constexpr std::size_t kChunk = 1u << 20;

using kiv::bench::MeshRuntime;

double quic_seconds(MeshRuntime& rt) {
  auto a = kiv::bench::bind_loopback(rt.ctx(), 1);
  auto b = kiv::bench::bind_loopback(rt.ctx(), 2);
  const auto link = kiv::bench::dial(rt, a, b, b.addr());
  const Bytes chunk(kChunk, 0x5a);
  const std::vector<std::span<const std::uint8_t>> pieces(kTotal / kChunk, chunk);
  return kiv::bench::stream_seconds(rt, a, b, link, pieces);
}

double tcp_seconds(MeshRuntime& rt) {
  using asio::ip::tcp;
  tcp::acceptor acceptor(rt.ctx(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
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
    tcp::socket sock(rt.ctx());
    co_await sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_awaitable);
    for (std::size_t sent = 0; sent < kTotal; sent += kChunk)
      co_await asio::async_write(sock, asio::buffer(chunk), use_awaitable);
    sock.shutdown(tcp::socket::shutdown_send);
  };
  auto start = Clock::now();
  auto received = asio::co_spawn(rt.ctx(), receive(), asio::use_future);
  rt.run(send());
  auto got = received.get();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != kTotal) std::abort();
  return secs;
}

void BM_Stream200MBNextToTcp(benchmark::State& state) {
  MeshRuntime rt;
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
  MeshRuntime rt;
  auto a = kiv::bench::bind_loopback(rt.ctx(), 3);
  auto b = kiv::bench::bind_loopback(rt.ctx(), 4);
  std::vector<double> ms;
  for (auto _ : state) ms.push_back(kiv::bench::dial(rt, a, b, b.addr()).dial_ms);
  state.counters["p50_ms"] = kiv::bench::percentile(ms, 50);
  state.counters["p99_ms"] = kiv::bench::percentile(ms, 99);
}
BENCHMARK(BM_HandshakeLatency)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_BindToFirstDialById(benchmark::State& state) {
  MeshRuntime rt;
  auto a = kiv::bench::bind_loopback(rt.ctx(), 5);
  std::vector<double> ms;
  for (auto _ : state) {
    auto o = kiv::bench::loopback_options(0);
    kiv::crypto::random_bytes(o.secret);  // a new id each time, as a meet endpoint has
    auto start = Clock::now();
    auto b = kiv::bench::bind_or_abort(rt.ctx(), o);
    kiv::bench::dial(rt, a, b, EndpointAddr{b.public_key(), {}});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    b.close();
  }
  state.counters["p50_ms"] = kiv::bench::percentile(ms, 50);
  state.counters["p99_ms"] = kiv::bench::percentile(ms, 99);
}
BENCHMARK(BM_BindToFirstDialById)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
