// Session digests: folding 100,000 transcript records into a digest, one
// hub publish reaching 100 subscribers, and the projection of an endpoint
// whose adapter extracts five sessions (five runs of `cat`).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kiv/hosting/digest.hpp"
#include "kiv/hosting/digesthub.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/sessions.hpp"
#include "kiv/term/projection.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using kiv::term::DigestRecord;
using kiv::term::DigestRole;
using kiv::term::ProjectionItem;

// A transcript of `n` records: an input every tenth, agent text and tool
// uses between.
std::vector<ProjectionItem> transcript(std::size_t n) {
  std::vector<ProjectionItem> items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The remainder picks the role: 0 is an input, 1 and 5 are agent text, the other seven are
    // tool uses. So 30 records hold 3 inputs, 6 agent texts and 21 tool uses, and record 29
    // (remainder 9) is a tool use.
    switch (i % 10) {
      case 0:
        items.push_back({DigestRecord{DigestRole::input, "please do step " + std::to_string(i), {}, {}}});
        break;
      case 1:
      case 5:
        items.push_back({DigestRecord{DigestRole::agent, "working on it, looking at the files", {}, {}}});
        break;
      default:
        items.push_back({DigestRecord{DigestRole::tool, {},
                                      kiv::term::ToolRef{"Edit", "src/some/rather/long/path/file.cpp"},
                                      {}}});
    }
  }
  return items;
}

void BM_ProjectDigest(benchmark::State& state) {
  const auto items = transcript(static_cast<std::size_t>(state.range(0)));
  const auto options = kiv::term::DigestOptions::defaults();
  for (auto _ : state) {
    state.PauseTiming();
    // `project_digest` is handed its records by move, so each pass needs a copy of its own, made
    // while the clock is stopped.
    auto copy = items;
    state.ResumeTiming();
    benchmark::DoNotOptimize(kiv::term::project_digest(std::move(copy), options));
  }
  // An item is one transcript record, not one digest: with the argument 100,000, each pass adds
  // 100,000 to the count.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ProjectDigest)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_PublishToSubscribers(benchmark::State& state) {
  kiv::hosting::DigestHub hub;
  std::vector<kiv::hosting::DigestSubscription> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(hub.subscribe("agent"));
  // Three turns of the default window whose newest one changes its last
  // entry each time: a delta of one turn.
  auto digest = kiv::term::project_digest(transcript(30), kiv::term::DigestOptions::defaults());
  std::size_t n = 0;
  for (auto _ : state) {
    // The counter gives the last entry a new text on each pass ("0", "1", "2", ...), so no two
    // publishes carry the same digest. `back()` relies on the digest having at least one turn with
    // an entry.
    digest.turns.back().entries.back() = {kiv::term::DigestEntry::Agent{std::to_string(n++)}};
    benchmark::DoNotOptimize(hub.publish("agent", digest));
    state.PauseTiming();
    // Empties each subscriber's queue with the clock stopped: deltas do not pile up from one
    // publish to the next, and receiving them is not counted as publishing.
    for (auto& sub : subs) {
      while (sub.deltas.try_recv()) {
      }
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PublishToSubscribers)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_ProjectEndpointFiveSessions(benchmark::State& state) {
  kiv::bench::ScratchDir scratch("kiv-digest-bench");
  // Set before the adapter folder and the perch are asked for below, so that both are worked out
  // for the scratch home. The variable belongs to the whole process, hence the unset at the end.
  kiv::platform::set_env("KIV_HOME", (scratch.path() / "home").string());
  const fs::path transcripts = scratch.path() / "transcripts";
  const fs::path source = scratch.path() / "adapter";
  fs::create_directories(transcripts);
  fs::create_directories(source);
  // The source pattern has to match the transcript files written below: session s3 is read from
  // transcripts/s3.jsonl. The stream is a temporary, so the manifest is closed, and complete on
  // disk, before the adapter is registered.
  std::ofstream(source / "manifest.toml")
      << "[adapter]\nname = \"h\"\nkind = \"harness\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n"
         "[digest]\nextractor = 'cat'\nsource = '"
      << (transcripts / "{session_id}.jsonl").string() << "'\n";
  if (!kiv::runtime::register_adapter(kiv::store::adapters_dir(), source, 1)) {
    state.SkipWithError("registration failed");
    return;
  }
  const fs::path perch = kiv::store::perch_dir("agent");
  fs::create_directories(perch);
  auto info = kiv::store::InfoJson::make("agent", "t", 1, "s5", "agent");
  // Has to equal the name in the manifest above, which ties this endpoint to the `cat` extractor.
  info.adapter = "h";
  if (!kiv::store::write_info(perch, info)) state.SkipWithError("info failed");
  // The last pass logs s5, the session the info above already names. The number is pasted behind a
  // "0" in the seconds, giving 21:00:01 to 21:00:05, so this form holds for nine sessions at most.
  for (int s = 1; s <= 5; ++s) {
    const std::string id = "s" + std::to_string(s);
    if (!kiv::store::append_session(perch, {"2026-06-13T21:00:0" + std::to_string(s) + "Z", id,
                                            kiv::store::SessionTrigger::Clear, std::nullopt})) {
      state.SkipWithError("session log failed");
    }
    std::ofstream out(transcripts / (id + ".jsonl"));
    // Each session gets 40 inputs with one tool use after each, 80 lines, so the five transcripts
    // hold 400 records together. `out` closes at the end of each pass, before the timed loop reads
    // the files.
    for (int i = 0; i < 40; ++i) {
      out << R"({"role":"input","text":"step )" << i << "\"}\n"
          << R"({"role":"tool","tool":{"name":"Edit","arg":"a.cpp"}})" << "\n";
    }
  }
  for (auto _ : state) {
    auto digest = kiv::hosting::project_endpoint("agent", {});
    // An endpoint whose extraction yields nothing would look very fast; this turns such a run into
    // an error instead of a figure.
    if (digest.turns.empty()) state.SkipWithError("empty digest");
    benchmark::DoNotOptimize(digest);
  }
  kiv::platform::unset_env("KIV_HOME");
}
BENCHMARK(BM_ProjectEndpointFiveSessions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
