// The SQLite stores at 10,000 rows.
//
// BM_SpoolEnqueueVsBareInsert enqueues 10,000 messages with spool_enqueue
// (a connection opened, configured and closed per message, as the spool
// does) and then makes the same 10,000 inserts with the sqlite3 library in a
// bare loop (one connection in WAL mode, one prepared statement, each insert
// committing by itself), and reports both rates and their ratio.
// BM_SpoolDrain10k times one drain that takes 10,000 pending messages.
// BM_ListUndismissed10k times list_undismissed over a subnet of 10,000 rows.
// The files go to KIV_BENCH_DIR when set (use a folder on a real disk: a
// tmpfs makes the flushes free), else to the system's temporary folder.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "kiv/platform/env.hpp"
#include "kiv/store/notif.hpp"
#include "kiv/store/spool.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 10000;

// A fresh scratch folder per run, removed again when the object goes.
struct ScratchDir {
  fs::path path;
  explicit ScratchDir(const std::string& name) {
    auto base = kiv::platform::get_env("KIV_BENCH_DIR");
    path = (base ? fs::path(*base) : fs::temp_directory_path()) / ("kiv-sqlite-bench-" + name);
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string body(int i) { return "message number " + std::to_string(i) + " with some text"; }

// The reference: the same inserts through the C library, no wrapper at all.
bool bare_inserts(const fs::path& file, double& seconds) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db,
                         "PRAGMA journal_mode = 'WAL';"
                         "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                         " from_id TEXT NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL,"
                         " ttl_seconds INTEGER NOT NULL DEFAULT 0,"
                         " delivered INTEGER NOT NULL DEFAULT 0,"
                         " deferred INTEGER NOT NULL DEFAULT 0)",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* stmt = nullptr;
  ok = ok && sqlite3_prepare_v2(db,
                                "INSERT INTO messages (from_id, body, created_at, ttl_seconds, "
                                "deferred) VALUES (?1, ?2, ?3, ?4, 0)",
                                -1, &stmt, nullptr) == SQLITE_OK;
  const auto start = Clock::now();
  for (int i = 0; ok && i < kRows; ++i) {
    const std::string text = body(i);
    sqlite3_reset(stmt);
    sqlite3_bind_text(stmt, 1, "sender", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, kiv::store::now_unix_secs());
    sqlite3_bind_int64(stmt, 4, 0);
    ok = sqlite3_step(stmt) == SQLITE_DONE;
  }
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ok;
}

void BM_SpoolEnqueueVsBareInsert(benchmark::State& state) {
  double spool_seconds = 0, bare_seconds = 0;
  for (auto _ : state) {
    ScratchDir dir("enqueue");
    const auto start = Clock::now();
    for (int i = 0; i < kRows; ++i) {
      if (!kiv::store::spool_enqueue(dir.path / "perch", "sender", body(i))) {
        state.SkipWithError("spool_enqueue failed");
        return;
      }
    }
    spool_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!bare_inserts(dir.path / "bare.db", bare_seconds)) {
      state.SkipWithError("bare sqlite3 inserts failed");
      return;
    }
    state.SetIterationTime(spool_seconds);
  }
  state.counters["spool_msgs_per_s"] = kRows / spool_seconds;
  state.counters["bare_msgs_per_s"] = kRows / bare_seconds;
  state.counters["spool_over_bare_time"] = spool_seconds / bare_seconds;
}
BENCHMARK(BM_SpoolEnqueueVsBareInsert)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Fills a spool with kRows pending messages in one transaction.
bool fill_spool(const fs::path& folder) {
  auto conn = kiv::store::open_spool(folder);
  if (!conn || !conn->execute("BEGIN")) return false;
  auto stmt = conn->prepare(
      "INSERT INTO messages (from_id, body, created_at) VALUES ('sender', ?1, ?2)");
  if (!stmt) return false;
  for (int i = 0; i < kRows; ++i) {
    stmt->reset();
    if (!stmt->bind(1, body(i)) || !stmt->bind(2, kiv::store::now_unix_secs()) || !stmt->run())
      return false;
  }
  return conn->execute("COMMIT").has_value();
}

void BM_SpoolDrain10k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<ScratchDir> dir(std::in_place, "drain");
    const bool filled = fill_spool(dir->path);
    state.ResumeTiming();
    if (!filled) {
      state.SkipWithError("filling the spool failed");
      return;
    }
    auto taken = kiv::store::drain_spool(dir->path);
    if (!taken || taken->size() != static_cast<std::size_t>(kRows)) {
      state.SkipWithError("drain failed");
      return;
    }
    state.PauseTiming();
    dir.reset();  // the folder goes outside the timing
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SpoolDrain10k)->Unit(benchmark::kMillisecond);

void BM_ListUndismissed10k(benchmark::State& state) {
  ScratchDir dir("notifs");
  auto store = kiv::store::open_notifs_db(dir.path / "notifs.db");
  if (!store || !store->connection().execute("BEGIN")) {
    state.SkipWithError("opening the store failed");
    return;
  }
  for (int i = 0; i < kRows; ++i) {
    kiv::store::NotifRow row;
    row.notif_id = "nodea:" + std::to_string(i + 1);
    row.subnet = "home";
    row.kind = "psyche";
    row.from_id = "agent";
    row.body = body(i);
    row.created_ms = 1700000000000u + static_cast<std::uint64_t>(i % 977);
    row.seen = {"a", "b"};
    if (!kiv::store::insert_notif_row(*store, row)) {
      state.SkipWithError("insert failed");
      return;
    }
  }
  if (!store->connection().execute("COMMIT")) {
    state.SkipWithError("commit failed");
    return;
  }
  for (auto _ : state) {
    auto rows = kiv::store::list_undismissed(*store, "home");
    if (!rows || rows->size() != static_cast<std::size_t>(kRows)) {
      state.SkipWithError("list_undismissed failed");
      return;
    }
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ListUndismissed10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
