// Newline-delimited records on one mesh stream between two hosts on
// loopback, in records per second, next to the same records on one bare
// endpoint stream in the same run (ratio). The host figure is the whole
// road a record takes between two daemons: one `NetHost::send` per record on
// the sending host (the broker's "net-stream-send" without its IPC), the
// receiving host's read pump, its log, the client's outbox and writer, and
// the subscribed client reading and decoding the "net-stream-data" frames.
#include <benchmark/benchmark.h>

#include <asio.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/mesh/nethost.hpp"
#include "kiv/net/endpoint_asio.hpp"
#include "kiv/platform/process.hpp"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 50'000;

// One record line of about 100 bytes, numbered.
std::string record(int n) {
  return fmt::format(R"({{"kind":"notif","id":"n{:08}","subnet":"home","body":"a record of about one hundred bytes"}})",
                     n) +
         "\n";
}

proto::NodeIdentity identity(std::uint8_t seed) {
  proto::NodeIdentity::Secret s{};
  s.fill(seed);
  return proto::NodeIdentity::from_secret(s);
}

std::shared_ptr<mesh::NetHost> host(std::uint8_t seed) {
  auto started = mesh::NetHost::start(mesh::NetHostConfig{
      .relay = net::MeshRelay{net::MeshRelayKind::Disabled, {}},
      .identity = identity(seed),
      .secrets_source = nullptr,
      .bind = mesh::BindMode::loopback_only(),
      .no_local_discovery = true,
  });
  if (!started) std::abort();
  return *started;
}

double host_seconds(std::size_t& total_bytes) {
  auto a = host(1);
  auto b = host(2);
  auto dialed = a->dial(b->endpoint_addr());
  if (!dialed) std::abort();
  auto stream = a->open_stream(dialed->conn_id);
  if (!stream) std::abort();
  const auto first = record(0);
  if (!a->send(*stream, first, false)) std::abort();
  std::uint64_t on_b = 0;
  while (on_b == 0) {
    for (const auto& s : b->streams()) on_b = s.stream_id;
    std::this_thread::yield();
  }

  // The subscribed client: a local connection whose far end reads frames.
  const auto name = fmt::format("kiv-bench-nethost-{}.sock", platform::current_pid());
  auto listener = ipc::bind(name);
  if (!listener) std::abort();
  auto client = ipc::connect(name);
  auto server = ipc::accept(*listener);
  if (!client || !server) std::abort();
  auto [recv, send] = std::move(*server).split();
  auto writer = std::make_shared<ipc::ConnWriter>(std::move(send), std::chrono::seconds(60));

  std::size_t expected = first.size();
  std::vector<std::string> records;
  for (int i = 1; i < kRecords; ++i) {
    records.push_back(record(i));
    expected += records.back().size();
  }
  total_bytes = expected;

  const auto start = Clock::now();
  auto reader = std::async(std::launch::async, [&] {
    std::size_t got = 0;
    while (got < expected) {
      auto event = ipc::read_event(*client);
      if (!event) std::abort();
      if (auto* chunk = std::get_if<ipc::NetStreamChunk>(&*event)) got += chunk->bytes.size();
    }
  });
  if (!b->subscribe_stream(on_b, writer, 0)) std::abort();
  for (const auto& r : records) {
    if (!a->send(*stream, r, false)) std::abort();
  }
  reader.get();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  writer->close();
  b->release_client(*writer);
  return secs;
}

double endpoint_seconds() {
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ctx.run(); });
  auto bind = [&](std::uint8_t seed) {
    net::BindOptions o;
    o.secret = identity(seed).secret_bytes();
    o.alpns = {std::string(net::kMeshAlpn)};
    o.relay.kind = net::MeshRelayKind::Disabled;
    o.skip_local_discovery = true;
    o.bind = net::MeshBind::loopback();
    return *net::bind_endpoint(ctx, o);
  };
  auto a = bind(3);
  auto b = bind(4);
  std::vector<net::Bytes> records;
  std::size_t expected = 0;
  for (int i = 0; i < kRecords; ++i) {
    const auto r = record(i);
    records.emplace_back(r.begin(), r.end());
    expected += r.size();
  }
  auto receive = [&]() -> asio::awaitable<std::size_t> {
    auto in = co_await net::async_accept_incoming(b, asio::use_awaitable);
    auto conn = co_await net::async_accept(b, *in, asio::use_awaitable);
    auto s = co_await net::async_accept_bi(b, *conn, asio::use_awaitable);
    std::size_t n = 0;
    while (n < expected) {
      auto chunk = co_await net::async_read(b, *s, asio::use_awaitable);
      if (!chunk || !*chunk) break;
      n += (*chunk)->size();
    }
    co_return n;
  };
  auto send = [&]() -> asio::awaitable<void> {
    auto dial = net::async_dial_mesh(a, b.addr(), asio::use_awaitable);
    auto conn = co_await std::move(dial);
    auto s = co_await net::async_open_bi(a, *conn, asio::use_awaitable);
    for (const auto& r : records) {
      auto write = net::async_write(a, *s, r, false, asio::use_awaitable);
      co_await std::move(write);
    }
    // Holds the connection open until the reader has everything.
    asio::steady_timer hold(ctx, std::chrono::seconds(30));
    co_await hold.async_wait(asio::use_awaitable);
  };
  const auto start = Clock::now();
  auto received = asio::co_spawn(ctx, receive(), asio::use_future);
  asio::co_spawn(ctx, send(), asio::detached);
  if (received.get() != expected) std::abort();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  a.close();
  b.close();
  work.reset();
  ctx.stop();
  for (auto& t : threads) t.join();
  return secs;
}

void BM_RecordsOnOneStreamBetweenTwoHosts(benchmark::State& state) {
  double via_hosts = 0, bare = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    via_hosts = host_seconds(bytes);
    bare = endpoint_seconds();
    state.SetIterationTime(via_hosts);
  }
  state.counters["host_records_per_s"] = kRecords / via_hosts;
  state.counters["endpoint_records_per_s"] = kRecords / bare;
  state.counters["host_MBps"] = static_cast<double>(bytes) / 1e6 / via_hosts;
  state.counters["ratio"] = bare / via_hosts;
}
BENCHMARK(BM_RecordsOnOneStreamBetweenTwoHosts)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
