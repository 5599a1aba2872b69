// The adapter registry reads the disk afresh on every call: a listing reads
// and parses every record and manifest, a resolution one of each and then
// lays the profile over the manifest (write back, merge, re-read, validate).
// Fifty copy-mode adapters, each the shell manifest that sets every key.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "kiv/runtime/registry.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv::runtime;

constexpr int kAdapters = 50;

std::string kitchen_sink() {
  const auto path = fs::path(KIV_SOURCE_DIR) / "kiv-runtime/fuzz/corpus/manifest/kitchen_sink_shell";
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A registry root holding `kAdapters` adapters named mock-shell-00 ...
class Fixture {
 public:
  Fixture() : scratch_("kiv-adapter-registry-bench") {
    const std::string base = kitchen_sink();
    const std::string name_line = "\nname = \"mock-shell\"\n";
    const auto at = base.find(name_line);
    if (at == std::string::npos) std::abort();
    for (int i = 0; i < kAdapters; ++i) {
      std::string text = base;
      text.replace(at, name_line.size(), fmt::format("\nname = \"mock-shell-{:02}\"\n", i));
      const fs::path src = scratch_.path() / "sources" / fmt::format("{:02}", i);
      write_file(src / "manifest.toml", text);
      write_file(src / "strings/greeting.txt", "hello");
      write_file(src / "strings/nested/farewell.txt", "bye");
      if (!register_adapter(root(), src, 1)) std::abort();
    }
  }
  fs::path root() const { return scratch_.path() / "adapters"; }

 private:
  kiv::bench::ScratchDir scratch_;
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_AdapterListActive(benchmark::State& state) {
  const fs::path root = fixture().root();
  for (auto _ : state) {
    auto listed = list_active(root);
    if (listed.size() != kAdapters) state.SkipWithError("adapters missing from the listing");
    benchmark::DoNotOptimize(listed);
  }
  state.SetItemsProcessed(state.iterations() * kAdapters);
}
BENCHMARK(BM_AdapterListActive)->Unit(benchmark::kMillisecond);

void BM_AdapterResolvePlain(benchmark::State& state) {
  const fs::path root = fixture().root();
  for (auto _ : state) {
    auto r = resolve(root, "mock-shell-17");
    if (!r) state.SkipWithError("resolution failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AdapterResolvePlain)->Unit(benchmark::kMicrosecond);

void BM_AdapterResolveShippedProfile(benchmark::State& state) {
  const fs::path root = fixture().root();
  for (auto _ : state) {
    auto r = resolve(root, "mock-shell-17:waker");
    if (!r || !r->manifest.shell->wake_command) state.SkipWithError("profile not applied");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AdapterResolveShippedProfile)->Unit(benchmark::kMicrosecond);

// The overlay alone, on a listing already in memory (no file is read).
void BM_AdapterResolveInShippedProfile(benchmark::State& state) {
  const fs::path root = fixture().root();
  const auto listed = list_active(root);
  for (auto _ : state) {
    auto r = resolve_in(listed, root, "mock-shell-17:waker");
    if (!r) state.SkipWithError("resolution failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AdapterResolveInShippedProfile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
