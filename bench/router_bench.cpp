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

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/base64.hpp"
#include "kiv/base/text.hpp"
#include "kiv/mesh/nethost.hpp"
#include "kiv/mesh/router.hpp"
#include "kiv/mesh/xfer.hpp"
#include "kiv/net/mesh/family.hpp"
#include "kiv/net/ndjson.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/process.hpp"
#include "mesh_pair.hpp"
#include "scratch.hpp"

namespace {

using namespace kiv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kTotal = 256u << 20;

class OneSubnet final : public trust::SubnetSecretSource {
 public:
  std::vector<trust::SubnetSecret> secrets() override {
    return {trust::SubnetSecret{"home", crypto::Bytes(20, 5), 1, std::nullopt}};
  }
};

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

// A scratch folder of this process's own.
std::string scratch_name(std::string_view name) {
  return fmt::format("kiv-bench-router-{}-{}", platform::current_pid(), name);
}

double push_seconds() {
  const bench::ScratchDir scratch(scratch_name("push"));
  const auto& dir = scratch.path();
  auto a = bench::loopback_host(1, std::make_shared<OneSubnet>());
  auto b = bench::loopback_host(2, std::make_shared<OneSubnet>());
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
  return secs;
}

double bare_seconds() {
  const bench::ScratchDir scratch(scratch_name("bare"));
  bench::MeshRuntime rt;
  auto a = bench::bind_loopback(rt.ctx(), 3);
  auto b = bench::bind_loopback(rt.ctx(), 4);
  const auto link = bench::dial(rt, a, b, b.addr());
  auto file = platform::File::create_or_truncate(scratch.path() / "f.bin", 0600);
  if (!file) std::abort();
  return bench::stream_seconds(
      rt, a, b, link, bench::pieces_of(crypto::bytes_of(content()), 1u << 20),
      [&](std::span<const std::uint8_t> chunk) {
        if (!file->write_all(chunk)) std::abort();
      },
      [&] {
        if (!file->sync()) std::abort();
      });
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
