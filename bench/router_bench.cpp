// The stream router and pushed files.
//
// BM_Push256MiB: a 256 MiB file pushed from one host to another on loopback
// (push line, 64 KiB chunk lines in base64, commit), through the receiving
// host's read pump, its stream router and the transfer handler, which writes
// the part file, flushes it at the commit, checks its SHA-256 and moves it
// into place; timed from the first send to the reply. Next to it, in the
// same run, the same bytes on one bare endpoint stream written to a file
// that is flushed at the end ("bare"), and their ratio (push / bare).
//
// BM_ClassifyFirstLine: `classify_first_line` over a mix of first lines
// already parsed, in lines per second (and parse plus classify beside it).
#include <benchmark/benchmark.h>

#include <asio.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/base64.hpp"
#include "kiv/base/text.hpp"
#include "kiv/mesh/nethost.hpp"
#include "kiv/mesh/router.hpp"
#include "kiv/mesh/xfer.hpp"
#include "kiv/net/endpoint_asio.hpp"
#include "kiv/net/mesh/family.hpp"
#include "kiv/net/ndjson.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/process.hpp"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kTotal = 256u << 20;

proto::NodeIdentity identity(std::uint8_t seed) {
  proto::NodeIdentity::Secret s{};
  s.fill(seed);
  return proto::NodeIdentity::from_secret(s);
}

class OneSubnet final : public trust::SubnetSecretSource {
 public:
  std::vector<trust::SubnetSecret> secrets() override {
    return {trust::SubnetSecret{"home", crypto::Bytes(20, 5), 1, std::nullopt}};
  }
};

std::shared_ptr<mesh::NetHost> host(std::uint8_t seed) {
  auto started = mesh::NetHost::start(mesh::NetHostConfig{
      .relay = net::MeshRelay{net::MeshRelayKind::Disabled, {}},
      .identity = identity(seed),
      .secrets_source = std::make_shared<OneSubnet>(),
      .bind = mesh::BindMode::loopback_only(),
      .no_local_discovery = true,
  });
  if (!started) std::abort();
  return *started;
}

const std::string& content() {
  static const std::string bytes = [] {
    std::string out(kTotal, '\0');
    std::mt19937_64 random(58);
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const auto v = random();
      std::memcpy(out.data() + i, &v, 8);
    }
    return out;
  }();
  return bytes;
}

fs::path scratch(std::string_view name) {
  const auto dir = fs::temp_directory_path() / fmt::format("kiv-bench-router-{}-{}", platform::current_pid(), name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

double push_seconds() {
  const auto dir = scratch("push");
  auto a = host(1);
  auto b = host(2);
  auto router = mesh::StreamRouter::start(b);
  if (!router) std::abort();
  (*router)->handle(mesh::StreamFamily::Xfer, mesh::xfer_handler({dir, nullptr}));
  auto dialed = a->dial(b->endpoint_addr());
  if (!dialed) std::abort();

  const auto& bytes = content();
  std::vector<std::string> pieces;  // about 1 MiB of lines each
  pieces.push_back(net::encode_line(mesh::XferPush{std::string(mesh::kXferPush), "bench", "f.bin", kTotal,
                                                   text::to_hex(crypto::sha256(crypto::bytes_of(bytes)))}));
  std::string piece;
  for (std::size_t at = 0; at < bytes.size(); at += mesh::kXferMaxChunk) {
    piece += net::encode_line(mesh::XferChunk{at, base64::encode_b64(std::string_view(bytes).substr(at, mesh::kXferMaxChunk))});
    if (piece.size() >= (1u << 20)) pieces.push_back(std::exchange(piece, {}));
  }
  piece += net::encode_line(mesh::XferCommit{kTotal});
  pieces.push_back(std::move(piece));

  const auto start = Clock::now();
  auto stream = a->open_stream(dialed->conn_id);
  if (!stream) std::abort();
  a->set_retentive(*stream, 64);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!a->send(*stream, pieces[i], i + 1 == pieces.size())) std::abort();
  }
  std::string reply;
  for (;;) {
    auto drained = a->drain_stream(*stream);
    if (drained) reply += drained->bytes;
    if (drained && drained->finished) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (reply.find("\"ok\"") == std::string::npos) {
    fmt::print(stderr, "push failed: {}\n", reply);
    std::abort();
  }
  (*router)->stop();
  fs::remove_all(dir);
  return secs;
}

double bare_seconds() {
  const auto dir = scratch("bare");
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
  const auto& bytes = content();
  auto receive = [&]() -> asio::awaitable<std::size_t> {
    auto in = co_await net::async_accept_incoming(b, asio::use_awaitable);
    auto conn = co_await net::async_accept(b, *in, asio::use_awaitable);
    auto s = co_await net::async_accept_bi(b, *conn, asio::use_awaitable);
    auto file = platform::File::create_or_truncate(dir / "f.bin", 0600);
    if (!file) std::abort();
    std::size_t n = 0;
    for (;;) {
      auto chunk = co_await net::async_read(b, *s, asio::use_awaitable);
      if (!chunk || !*chunk) break;
      if (!file->write_all(std::span<const std::uint8_t>(**chunk))) std::abort();
      n += (*chunk)->size();
    }
    if (!file->sync()) std::abort();
    co_return n;
  };
  auto send = [&]() -> asio::awaitable<void> {
    auto dial = net::async_dial_mesh(a, b.addr(), asio::use_awaitable);
    auto conn = co_await std::move(dial);
    auto s = co_await net::async_open_bi(a, *conn, asio::use_awaitable);
    for (std::size_t at = 0; at < bytes.size(); at += 1u << 20) {
      const auto part = std::string_view(bytes).substr(at, 1u << 20);
      auto write = net::async_write(a, *s, net::Bytes(part.begin(), part.end()), at + part.size() == bytes.size(),
                                    asio::use_awaitable);
      co_await std::move(write);
    }
    asio::steady_timer hold(ctx, std::chrono::seconds(60));
    co_await hold.async_wait(asio::use_awaitable);
  };
  const auto start = Clock::now();
  auto received = asio::co_spawn(ctx, receive(), asio::use_future);
  asio::co_spawn(ctx, send(), asio::detached);
  if (received.get() != bytes.size()) std::abort();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  a.close();
  b.close();
  work.reset();
  ctx.stop();
  for (auto& t : threads) t.join();
  fs::remove_all(dir);
  return secs;
}

void BM_Push256MiB(benchmark::State& state) {
  (void)content();
  double push = 0, bare = 0;
  for (auto _ : state) {
    push = push_seconds();
    bare = bare_seconds();
    state.SetIterationTime(push);
  }
  state.counters["push_MBps"] = static_cast<double>(kTotal) / 1e6 / push;
  state.counters["bare_MBps"] = static_cast<double>(kTotal) / 1e6 / bare;
  state.counters["ratio"] = push / bare;
}
BENCHMARK(BM_Push256MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

const std::vector<std::string>& first_lines() {
  static const std::vector<std::string> lines = {
      R"({"kind":"request","sync_id":"pull-1","refs":[],"have_tips":{}})",
      R"({"kind":"request","endpoint":"agent-1","event":"suspend","op_id":"a:1"})",
      R"({"kind":"request","owner":"agent-1","shell_ref":"term","action":"cmd","args":["x"],"op_id":"l1"})",
      R"({"kind":"push","xfer_id":"x1","path":"sub/f.bin","total":4,"sha256":"00"})",
      R"({"kind":"row","row":{"notif_id":"n:1","subnet":"home"}})",
      R"({"target":"agent-1","from":"agent-2","body":"hi","op_id":"w1"})",
      R"({"subnet":"home","endpoint_id":"agent-1","instance":{"node":"n1","status":"Active","epoch":4}})",
      R"({"kind":"nonsense","target":"t","op_id":"w1"})",
  };
  return lines;
}

void BM_ClassifyFirstLine(benchmark::State& state) {
  std::vector<json::Json> parsed;
  for (const auto& line : first_lines()) parsed.push_back(*json::parse(line));
  std::size_t n = 0;
  for (auto _ : state) {
    for (const auto& line : parsed) benchmark::DoNotOptimize(net::mesh::classify_first_line(line));
    n += parsed.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ClassifyFirstLine);

void BM_ParseAndClassifyFirstLine(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    for (const auto& line : first_lines()) {
      auto parsed = json::parse(line);
      benchmark::DoNotOptimize(net::mesh::classify_first_line(*parsed));
    }
    n += first_lines().size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ParseAndClassifyFirstLine);

}  // namespace

BENCHMARK_MAIN();
