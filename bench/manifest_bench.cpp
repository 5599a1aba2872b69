// The adapter manifest's three costs, on a shell manifest that sets every key
// of every section: reading and validating the text, writing the record as a
// generic TOML value (the first step of every profile overlay), and reading
// that value back (the overlay's re-read). Registry listings and resolutions
// repeat these for every adapter.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kiv/runtime/manifest.hpp"

namespace {

using kiv::runtime::Manifest;

const std::string& kitchen_sink() {
  static const std::string text = [] {
    const auto path =
        std::filesystem::path(KIV_SOURCE_DIR) / "kiv-runtime/fuzz/corpus/manifest/kitchen_sink_shell";
    std::ifstream in(path);
    std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (s.empty() || !Manifest::parse(s)) std::abort();
    return s;
  }();
  return text;
}

void BM_ManifestParse(benchmark::State& state) {
  for (auto _ : state) {
    auto m = Manifest::parse(kitchen_sink());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kitchen_sink().size()));
}
BENCHMARK(BM_ManifestParse)->Unit(benchmark::kMicrosecond);

// The TOML facility's share of the parse: text to generic value, no records.
void BM_ManifestTomlOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto t = kiv::toml::parse(kitchen_sink());
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ManifestTomlOnly)->Unit(benchmark::kMicrosecond);

void BM_ManifestWrite(benchmark::State& state) {
  const Manifest m = *Manifest::parse(kitchen_sink());
  for (auto _ : state) {
    auto v = m.to_value();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ManifestWrite)->Unit(benchmark::kMicrosecond);

void BM_ManifestReread(benchmark::State& state) {
  const kiv::toml::Value value(*Manifest::parse(kitchen_sink())->to_value());
  for (auto _ : state) {
    auto m = Manifest::read(value);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ManifestReread)->Unit(benchmark::kMicrosecond);

void BM_ManifestValidate(benchmark::State& state) {
  const Manifest m = *Manifest::parse(kitchen_sink());
  for (auto _ : state) {
    auto r = m.validate();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ManifestValidate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
