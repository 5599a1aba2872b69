// Newline-delimited records on one mesh stream between two hosts on
// loopback, in records per second, next to the same records on one bare
// endpoint stream in the same run (ratio). The host figure is the whole
// road a record takes between two daemons: one `NetHost::send` per record on
// the sending host (the broker's "net-stream-send" without its IPC), the
// receiving host's read pump, its log, the client's outbox and writer, and
// the subscribed client reading and decoding the "net-stream-data" frames.
#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/base/crypto.hpp"
#include "kiv/mesh/nethost.hpp"
#include "kiv/platform/process.hpp"
#include "mesh_pair.hpp"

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

double host_seconds(std::size_t& total_bytes) {
  auto a = bench::loopback_host(1);
  auto b = bench::loopback_host(2);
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
  bench::MeshRuntime rt;
  auto a = bench::bind_loopback(rt.ctx(), 3);
  auto b = bench::bind_loopback(rt.ctx(), 4);
  std::vector<std::string> records;
  std::vector<std::span<const std::uint8_t>> pieces;
  for (int i = 0; i < kRecords; ++i) records.push_back(record(i));
  for (const auto& r : records) pieces.push_back(crypto::bytes_of(r));
  const auto link = bench::dial(rt, a, b, b.addr());
  return bench::stream_seconds(rt, a, b, link, pieces);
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
