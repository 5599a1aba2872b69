// Decode and encode of a 4 KiB record through the strict JSON codec, next to
// nlohmann's own parser without the repeated-key check.
#include <benchmark/benchmark.h>

#include <string>

#include "kiv/base/json.hpp"

namespace {

std::string make_record() {
  kiv::json::Json j = kiv::json::Json::object();
  int i = 0;
  while (kiv::json::to_compact(j).size() < 4096) {
    auto key = "field_" + std::to_string(i++);
    kiv::json::Json item = kiv::json::Json::object();
    item["id"] = i;
    item["name"] = "endpoint-" + std::to_string(i);
    item["ts_ms"] = 1765000000000ull + static_cast<unsigned>(i);
    item["tags"] = {"a", "b", "c"};
    j[key] = item;
  }
  return kiv::json::to_compact(j);
}

const std::string& record() {
  static const std::string r = make_record();
  return r;
}

void BM_DecodeStrict(benchmark::State& state) {
  for (auto _ : state) {
    auto v = kiv::json::parse(record(), kiv::json::Duplicates::refuse);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record().size()));
}
BENCHMARK(BM_DecodeStrict);

void BM_DecodeKeepLast(benchmark::State& state) {
  for (auto _ : state) {
    auto v = kiv::json::parse(record(), kiv::json::Duplicates::keep_last);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record().size()));
}
BENCHMARK(BM_DecodeKeepLast);

void BM_DecodeLibraryBare(benchmark::State& state) {
  for (auto _ : state) {
    auto v = kiv::json::Json::parse(record());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record().size()));
}
BENCHMARK(BM_DecodeLibraryBare);

void BM_EncodeCompact(benchmark::State& state) {
  auto v = *kiv::json::parse(record());
  for (auto _ : state) {
    auto s = kiv::json::to_compact(v);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record().size()));
}
BENCHMARK(BM_EncodeCompact);

void BM_EncodePretty(benchmark::State& state) {
  auto v = *kiv::json::parse(record());
  for (auto _ : state) {
    auto s = kiv::json::to_pretty(v);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_EncodePretty);

}  // namespace

BENCHMARK_MAIN();
