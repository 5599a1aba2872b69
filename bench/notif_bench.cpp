// Notifications in a scratch home:
// - `NotifFeed/10000`: building the feed of a subnet of 10,000 rows (one
//   read, one line per row); `bytes` is the feed's size.
// - `IngestFeed/10000/insert`: ingesting those 10,000 decoded records into
//   an empty store (each merge its own transaction); `/replay`: ingesting
//   them again into the store that holds them (every record `Unchanged`).
// - `StreamReceive/10000`: the same first ingest through the stream
//   receiver, the feed's bytes in 64 KiB chunks (decoding included).
// - `Resurface/1000/seen`: one rest boundary over 1,000 undismissed rows the
//   endpoint has seen (the scan alone); `/surface`: over 1,000 rows it has
//   not, each delivered to its spool and marked.
// - `Fire/100`: one first fire among 100 online perches (target choice,
//   delivery to the winner's spool, both marks).
// Files go to KIV_BENCH_DIR when set, else the system's temporary folder.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "kiv/feeds/notif.hpp"
#include "kiv/feeds/notifsync.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "scratch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kiv;

// This one string is the prefix of each notif_id, the roster key in view() and the peer named to
// ingest_feed and the receiver, so sender and records agree.
const std::string kPeer(64, 'b');

// Rows differ only in id and creation time: row 9,999 has an id ending in ":9999" and created_ms
// 10,999. Different numbers therefore give different ids.
store::NotifRow bench_row(int i) {
  store::NotifRow row;
  row.notif_id = fmt::format("{}:{}", kPeer, i);
  row.subnet = "home";
  row.kind = "psyche";
  row.from_id = "agent-x";
  row.body = "the build of the release branch finished; 3 tests were skipped";
  row.created_ms = 1000 + static_cast<std::uint64_t>(i);
  // BM_Resurface relies on this list: "agent-b" is in it, "agent-000" is not.
  row.seen = {"agent-b"};
  // 5,000 lies 9,995,000 below the 10,000,000 that BM_Resurface passes, well beyond the 3,600,000
  // passed next to it.
  row.last_surfaced_ms = 5000;
  return row;
}

// Deletes the whole folder around the database, not just the file, so a call starts from nothing.
// Each store needs a folder of its own, and a store still open at the path must be closed first.
store::NotifStore open_store(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path.parent_path(), ec);
  return std::move(*store::open_notifs_db(path));
}

void fill(store::NotifStore& store, int rows) {
  for (int i = 0; i < rows; ++i) (void)store::insert_notif_row(store, bench_row(i));
}

// The subnet name matches the one in bench_row, and the roster entry ties kPeer to that subnet.
feeds::FeedView view() {
  feeds::FeedView v;
  v.subnets = {"home"};
  store::RosterEntry entry;
  entry.pubkey_hex = kPeer;
  entry.subnet = "home";
  v.roster.members.push_back(entry);
  v.admitted = {"home"};
  return v;
}

feeds::VisibilitySnapshot home_snapshot() {
  feeds::VisibilitySnapshot snapshot;
  store::SubnetRecord record;
  record.name = "home";
  snapshot.subnets.subnets.push_back(record);
  return snapshot;
}

// Ids are padded to three digits and activity times rise by one: of 100 perches the last is
// agent-099 with 1,099. Callers set KIV_HOME before calling.
void perches(int count) {
  for (int p = 0; p < count; ++p) {
    const std::string id = fmt::format("agent-{:03}", p);
    const fs::path perch = store::perch_dir(id);
    fs::create_directories(perch);
    auto record = store::InfoJson::make(id, "0", 1, "sess", "live_agent");
    record.status = "online";
    record.last_active_ms = 1000 + static_cast<std::uint64_t>(p);
    (void)store::write_info(perch, record);
  }
}

// The store is filled once, before the loop, and gets no new rows in it, so the size kept from the
// last pass stands for all of them.
void BM_NotifFeed(benchmark::State& state) {
  bench::ScratchDir home("kiv-bench-notif-feed");
  auto store = open_store(home.path() / "a" / "notifs.db");
  fill(store, static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto feed = feeds::notif_feed(store, "home");
    bytes = feed->size();
    benchmark::DoNotOptimize(feed);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_NotifFeed)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_IngestFeed(benchmark::State& state) {
  bench::ScratchDir home("kiv-bench-notif-ingest");
  auto source = open_store(home.path() / "a" / "notifs.db");
  fill(source, static_cast<int>(state.range(0)));
  net::LineBuffer buffer;
  // Decoding happens here, before the loop, so the ingest figure leaves it out.
  const auto records = net::decode_lines<net::NotifRecord>(buffer, *feeds::notif_feed(source, "home"));
  const bool replay = state.range(1) != 0;
  std::optional<store::NotifStore> target;
  // For a replay the target is loaded once and kept through all passes, so each timed ingest meets
  // records it already holds.
  if (replay) {
    target.emplace(open_store(home.path() / "b" / "notifs.db"));
    (void)feeds::ingest_feed(*target, kPeer, records, view());
  }
  for (auto _ : state) {
    if (!replay) {
      state.PauseTiming();
      // The old store has to go first: emplace evaluates open_store, which deletes the folder,
      // before it destroys the previous value. Without the reset the folder would be removed under
      // an open database.
      target.reset();
      target.emplace(open_store(home.path() / "b" / "notifs.db"));
      state.ResumeTiming();
    }
    auto outcomes = feeds::ingest_feed(*target, kPeer, records, view());
    benchmark::DoNotOptimize(outcomes);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IngestFeed)
    ->ArgsProduct({{10'000}, {0, 1}})
    ->ArgNames({"rows", "replay"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_StreamReceive(benchmark::State& state) {
  bench::ScratchDir home("kiv-bench-notif-stream");
  auto source = open_store(home.path() / "a" / "notifs.db");
  fill(source, static_cast<int>(state.range(0)));
  const std::string feed = *feeds::notif_feed(source, "home");
  std::optional<store::NotifStore> target;
  for (auto _ : state) {
    state.PauseTiming();
    target.reset();
    target.emplace(open_store(home.path() / "b" / "notifs.db"));
    state.ResumeTiming();
    // Built inside the loop, the receiver carries no partial line over from an earlier pass, and
    // it is destroyed before the next pass resets the store.
    feeds::NotifFeedReceiver receiver(*target, kPeer, view());
    // Chunk edges fall anywhere in a line, and substr shortens the last piece: a feed of 150,000
    // bytes would go in as 65,536, 65,536 and 18,928.
    for (std::size_t at = 0; at < feed.size(); at += 65'536) {
      (void)receiver.receive(std::string_view(feed).substr(at, 65'536));
    }
    benchmark::DoNotOptimize(receiver.tally());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StreamReceive)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Resurface(benchmark::State& state) {
  bench::ScratchDir home("kiv-bench-notif-resurface");
  platform::set_env("KIV_HOME", home.path().string());
  perches(1);
  // With surface 1 the endpoint is missing from each row's seen list, so the rows are delivered;
  // with 0 it is listed in all of them and only the scan is left.
  const std::string endpoint = state.range(1) != 0 ? "agent-000" : "agent-b";
  const auto snapshot = home_snapshot();
  std::optional<store::NotifStore> store;
  for (auto _ : state) {
    state.PauseTiming();
    store.reset();
    store.emplace(open_store(home.path() / "identity" / "notifs.db"));
    // Surfacing marks the rows, so each pass needs a fresh set; a second pass over the same rows
    // would measure something else.
    fill(*store, static_cast<int>(state.range(0)));
    std::error_code ec;
    // Drops what the previous pass delivered, so the spool does not grow from pass to pass. The
    // file may not exist yet, which is no error here.
    fs::remove(store::perch_dir("agent-000") / "spool.db", ec);
    state.ResumeTiming();
    auto outcomes = feeds::resurface(*store, endpoint, snapshot, store::zezava_dir(), 10'000'000, 3'600'000);
    benchmark::DoNotOptimize(outcomes);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Resurface)
    ->ArgsProduct({{1'000}, {0, 1}})
    ->ArgNames({"rows", "surface"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The store is not rebuilt between passes: it grows by one row per fire. The counter restarts with
// each call of this function, as does the store, so ids do not collide.
void BM_Fire(benchmark::State& state) {
  bench::ScratchDir home("kiv-bench-notif-fire");
  platform::set_env("KIV_HOME", home.path().string());
  perches(static_cast<int>(state.range(0)));
  auto store = open_store(home.path() / "identity" / "notifs.db");
  const auto snapshot = home_snapshot();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto row = bench_row(++n);
    // A first fire needs a row that no endpoint has seen, while bench_row lists one.
    row.seen.clear();
    (void)store::insert_notif_row(store, row);
    state.ResumeTiming();
    auto outcome = feeds::first_fire_with(store, row, snapshot, store::zezava_dir(), "", {}, 10'000);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_Fire)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
