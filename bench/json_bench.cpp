// Decode and encode of a 4 KiB record through the strict JSON codec, next to
// nlohmann's own parser without the repeated-key check; decode speed of one
// object by its member count (items per second = members per second); and the
// peak heap a decode takes for frames near the limits a reader accepts (the
// counter "peak_MiB", from counting this process's allocations).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "kiv/base/json.hpp"

// ---- allocation counting -------------------------------------------------------

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const auto live = g_live.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  auto peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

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

// One object of `n` members {"member_0":{"id":0,"name":"endpoint-0"},...}.
std::string members_object(std::size_t n) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += "\"member_" + std::to_string(i) + "\":{\"id\":" + std::to_string(i) + ",\"name\":\"endpoint-" +
           std::to_string(i) + "\"}";
  }
  return out + "}";
}

void BM_DecodeMembers(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto mode = state.range(1) == 0 ? kiv::json::Duplicates::refuse : kiv::json::Duplicates::keep_last;
  const std::string text = members_object(n);
  for (auto _ : state) {
    auto v = kiv::json::parse(text, mode);
    if (!v || v->size() != n) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeMembers)
    ->ArgNames({"members", "keep_last"})
    ->Args({1'000, 0})
    ->Args({10'000, 0})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond);

constexpr std::size_t kFrame = 16 * 1024 * 1024;  // the largest frame body

// Frames that take as much memory per byte as the reader allows, each as
// large as the frame limit and the value bound let it be: 0 = 16 MiB of
// zeros (beyond the value bound: refused), 1 = short strings, 2 = an object
// of short strings under short names, 3 = one output record of 16 MiB.
std::string heavy_frame(int shape) {
  std::string out;
  out.reserve(kFrame);
  // The container holds one value itself.
  const std::size_t most_items = shape == 0 ? kFrame : kiv::json::MAX_VALUES - 1;
  auto fill = [&](const char* open, const auto& item, const char* close) {
    out = open;
    for (std::size_t i = 0; i < most_items; ++i) {
      std::string next = (i > 0 ? "," : "") + item(i);
      if (out.size() + next.size() + 1 > kFrame) break;
      out += next;
    }
    out += close;
  };
  switch (shape) {
    case 0: fill("[", [](std::size_t) { return std::string("0"); }, "]"); break;
    case 1: fill("[", [](std::size_t) { return std::string("\"abcdefghijklm\""); }, "]"); break;
    case 2:
      fill("{", [](std::size_t i) { return "\"" + std::to_string(i) + "\":\"abcd\""; }, "}");
      break;
    default:
      out = R"({"session_id":7,"seq":42,"data_b64":")" + std::string(kFrame - 64, 'A') + "\"}";
      break;
  }
  return out;
}

// Decodes a heavy frame with the default limits and reports the peak heap
// above what was live before, and whether the reader took the frame.
void BM_DecodePeakMemory(benchmark::State& state) {
  const std::string text = heavy_frame(static_cast<int>(state.range(0)));
  std::size_t peak = 0;
  bool accepted = false;
  for (auto _ : state) {
    const auto before = g_live.load();
    g_peak.store(before);
    {
      auto v = kiv::json::parse(text, kiv::json::Duplicates::keep_last);
      accepted = v.has_value();
      benchmark::DoNotOptimize(v);
    }
    peak = std::max(peak, g_peak.load() - before);
  }
  state.counters["frame_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["accepted"] = accepted ? 1 : 0;
}
BENCHMARK(BM_DecodePeakMemory)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
