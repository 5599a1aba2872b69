// Local IPC: framing a 64 KiB output event through memory (through the DOM,
// and on the output path's direct writer and reader), and a ping/pong
// round trip over a local socket next to a bare socket ping/pong of the same
// bytes (the counter "ratio" is framed time over bare time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "kiv/base/crypto.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/output_frame.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/platform/local_socket.hpp"

namespace {

using namespace kiv::ipc;

Envelope output_event() {
  std::string chunk(64 * 1024, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) ^ (i >> 7));
  Json payload = Json::object();
  payload["session_id"] = 7;
  payload["seq"] = 42;
  payload["data_b64"] = kiv::crypto::base64_encode(kiv::crypto::bytes_of(chunk));
  return Envelope::make("output", std::move(payload));
}

void BM_FrameEncodeDecodeOutput64K(benchmark::State& state) {
  const auto event = output_event();
  std::size_t frame_bytes = 0;
  for (auto _ : state) {
    BufferWriter out;
    if (!write_frame(out, event)) state.SkipWithError("write_frame failed");
    BufferReader in(out.data());
    auto back = read_frame(in);
    if (!back) state.SkipWithError("read_frame failed");
    benchmark::DoNotOptimize(back);
    frame_bytes = out.data().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame_bytes));
}
BENCHMARK(BM_FrameEncodeDecodeOutput64K);

// The same chunk on the output path: the frame written directly, read back
// with `read_event` and its bytes decoded.
void BM_OutputFrameFastPath64K(benchmark::State& state) {
  std::string chunk(64 * 1024, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) ^ (i >> 7));
  std::size_t frame_bytes = 0;
  for (auto _ : state) {
    const std::string frame = encode_output_frame(7, 42, chunk);
    BufferReader in(frame);
    auto event = read_event(in);
    if (!event) state.SkipWithError("read_event failed");
    const auto& bytes = std::get<OutputChunk>(*event).bytes;
    if (bytes.size() != chunk.size()) state.SkipWithError("wrong bytes");
    benchmark::DoNotOptimize(bytes);
    frame_bytes = frame.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame_bytes));
}
BENCHMARK(BM_OutputFrameFastPath64K);

std::string frame_bytes(const Envelope& envelope) {
  BufferWriter out;
  (void)write_frame(out, envelope);
  return out.take();
}

// Framed: hello, then read_frame/write_frame on both sides. Bare: the same
// frame bytes moved with plain reads and writes on a second socket.
void BM_PingPongRoundTrip(benchmark::State& state) {
  const auto ping = Envelope::make("ping", Json{{"seq", 1}});
  const auto pong = Envelope::make("pong", Json{{"seq", 1}});
  const std::string ping_bytes = frame_bytes(ping);
  const std::string pong_bytes = frame_bytes(pong);
  const auto tag = std::to_string(std::random_device{}());
  const std::string name = "kiv-bench-ipc-" + tag + ".sock";
  const std::string bare_name = "kiv-bench-bare-" + tag + ".sock";

  auto listener = bind(name);
  auto bare_listener = kiv::platform::LocalListener::bind(bare_name);
  if (!listener || !bare_listener) {
    state.SkipWithError("bind failed");
    return;
  }
  std::jthread framed_server([&] {
    auto connection = accept(*listener);
    if (!connection || !recv_hello(*connection, Role::Brain)) return;
    while (auto request = read_frame(*connection)) {
      if (!write_frame(*connection, Envelope::make("pong", request->payload))) return;
    }
  });
  std::jthread bare_server([&] {
    auto connection = bare_listener->accept();
    if (!connection) return;
    std::string buffer(ping_bytes.size(), '\0');
    while (kiv::platform::read_exact(*connection, buffer)) {
      if (!kiv::platform::write_all(*connection, pong_bytes)) return;
    }
  });

  auto framed = open_client(name);
  auto bare = kiv::platform::LocalStream::connect(bare_name);
  if (!framed || !bare) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string buffer(pong_bytes.size(), '\0');
  double framed_ns = 0;
  double bare_ns = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!write_frame(*framed, ping)) state.SkipWithError("framed write failed");
    auto answer = read_frame(*framed);
    if (!answer) state.SkipWithError("framed read failed");
    const auto t1 = std::chrono::steady_clock::now();
    if (!kiv::platform::write_all(*bare, ping_bytes)) state.SkipWithError("bare write failed");
    if (!kiv::platform::read_exact(*bare, buffer)) state.SkipWithError("bare read failed");
    const auto t2 = std::chrono::steady_clock::now();
    const std::chrono::duration<double, std::nano> f = t1 - t0;
    const std::chrono::duration<double, std::nano> b = t2 - t1;
    framed_ns += f.count();
    bare_ns += b.count();
    state.SetIterationTime(f.count() / 1e9);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["framed_ns"] = framed_ns / n;
  state.counters["bare_ns"] = bare_ns / n;
  state.counters["ratio"] = bare_ns > 0 ? framed_ns / bare_ns : 0;
  // Closing the clients ends both server loops.
  framed = std::unexpected(kiv::platform::IoError{});
  bare = std::unexpected(kiv::platform::IoError{});
}
BENCHMARK(BM_PingPongRoundTrip)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
