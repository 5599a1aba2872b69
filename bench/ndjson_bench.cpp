// Throughput of the incremental line decoder on a stream of notification-
// sized records, fed in 1-byte, 4 KiB and 64 KiB chunks. The decoder must be
// linear in the bytes fed whatever the chunk size; the 1-byte run shows the
// per-call overhead.
#include <benchmark/benchmark.h>

#include <string>

#include "kiv/net/ndjson.hpp"
#include "kiv/net/rest.hpp"

namespace {

const std::string& stream() {
  static const std::string s = [] {
    std::string out;
    for (int i = 0; out.size() < (1u << 20); ++i) {
      out += kiv::net::encode_line(kiv::net::RestRecord{kiv::net::RestRecord::Reply{
          "edge", "endpoint " + std::to_string(i) + " went from dormant to active; " +
                      std::string(static_cast<std::size_t>(i % 200), 'x')}});
    }
    return out;
  }();
  return s;
}

void feed(benchmark::State& state, bool decode_records) {
  const std::string& data = stream();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t lines = 0;
  for (auto _ : state) {
    kiv::net::LineBuffer buf;
    for (std::size_t i = 0; i < data.size(); i += chunk) {
      std::string_view piece = std::string_view(data).substr(i, chunk);
      if (decode_records) {
        lines += kiv::net::decode_lines<kiv::net::RestRecord>(buf, piece).size();
      } else {
        buf.feed(piece, [&lines](std::string_view) { ++lines; });
      }
    }
  }
  benchmark::DoNotOptimize(lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Framing and record decoding together: what a stream reader pays.
void BM_DecodeLines(benchmark::State& state) { feed(state, true); }
BENCHMARK(BM_DecodeLines)->Arg(1)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

// Framing alone: splitting chunks into lines.
void BM_SplitLines(benchmark::State& state) { feed(state, false); }
BENCHMARK(BM_SplitLines)->Arg(1)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

// One long line split across many chunks: the held tail is never rescanned.
void BM_LongLineInSmallChunks(benchmark::State& state) {
  const std::string line = "\"" + std::string(8u << 20, 'a') + "\"\n";
  const auto chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    kiv::net::LineBuffer buf;
    std::size_t n = 0;
    for (std::size_t i = 0; i < line.size(); i += chunk) {
      buf.feed(std::string_view(line).substr(i, chunk), [&n](std::string_view) { ++n; });
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_LongLineInSmallChunks)->Arg(1)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
