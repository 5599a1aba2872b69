/*
 * Runs the JSON file functions against real files in temporary folders, from plain saves and loads
 * up to typed stores, moves of damaged files and locked updates. Sample is the record behind the
 * typed calls: its from_json and to_json are the two directions between a document and a store.
 * Damaged input is written as raw bytes, then the tests compare the returned state, the bytes left
 * at the path and the copies whose names contain ".corrupt-". Where a load may print a notice,
 * stderr is captured, either to check the text or to keep it out of the test log. Every test has
 * its own folder, so no files pass from one to another.
 */
#include "kiv/store/jsonfile.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "kiv/platform/time.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

using json::Json;

std::string read(const fs::path& p) { return *platform::read_file(p); }
// Binary mode keeps line ends and invalid UTF-8 exactly as given. The stream is a temporary that
// closes at the end of the statement, so the text is in the file before the next call reads it.
// The parent folder must already exist.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A small store record: a name and a list of members, both defaulted.
struct Sample {
  // The defaults are part of the expected results: a load that finds no usable file must equal
  // Sample{}, and a document without "members" must leave that list empty.
  std::string name = "default";
  std::vector<std::string> members;

  // The calls to defaulted return nothing that is checked here, so a bad member has to surface
  // through finish. A value of the wrong type, such as {"name":5}, must fail the whole record,
  // because the store loaders report that failure as damage instead of returning a half-filled
  // Sample.
  static json::Result<Sample> from_json(const Json& j) {
    auto f = json::Fields::open(j, "struct Sample");
    if (!f) return std::unexpected(f.error());
    Sample out;
    f->defaulted(out.name, "name");
    f->defaulted(out.members, "members");
    return f->finish(std::move(out));
  }
  Json to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["members"] = json::encode(members);
    return j;
  }
  // Compares member by member, so one EXPECT_EQ covers the whole record, including the order of
  // the list.
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Looks at file names only, so a folder name further up cannot match. The order of directory
// entries is unspecified, which is why callers check the count or look at each copy and never rely
// on a position beyond a single one.
std::vector<fs::path> corrupt_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

TEST(SaveJsonFile, LayoutsCreateTheFolderChainPrivately) {
  testing::TempDir dir;
  const auto home = dir.path() / "home";
  const auto path = home / "identity" / "trust" / "access.json";
  Json doc = Json::object();
  // The names go in as b, a, e, not alphabetically, so the expected text also proves that
  // insertion order survives the save.
  doc["b"] = 1;
  doc["a"] = Json::array({"x", Json::object()});
  doc["e"] = Json::array();
  ASSERT_TRUE(save_json_file(path, doc, JsonLayout::pretty));
  EXPECT_EQ(read(path), "{\n  \"b\": 1,\n  \"a\": [\n    \"x\",\n    {}\n  ],\n  \"e\": []\n}");
  // One save had to create all three folders. Checking each of them catches a chain where only the
  // innermost folder gets the private mode.
  for (const auto& folder : {home, home / "identity", home / "identity" / "trust"}) {
    EXPECT_EQ(*platform::file_mode(folder), kPrivateDirMode) << folder;
  }
  EXPECT_EQ(*platform::file_mode(path), kPrivateFileMode);
  // The same document is saved over the existing file, so this also covers replacing a longer text
  // with a shorter one.
  ASSERT_TRUE(save_json_file(path, doc, JsonLayout::compact));
  EXPECT_EQ(read(path), R"({"b":1,"a":["x",{}],"e":[]})");
}

// A regular file stands where the parent folder should be, so the folder chain cannot be completed
// and the error must name that cause.
TEST(SaveJsonFile, AFileInTheFolderChainFails) {
  testing::TempDir dir;
  put(dir.path() / "identity", "a file, not a folder");
  auto r = save_json_file(dir.path() / "identity" / "x.json", Json::object(), JsonLayout::pretty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::FsErrorKind::not_a_directory);
}

// At this level only the JSON text is judged, not any record. That is why "null" counts as parsed
// here, while loading the same text as a Sample treats it as damaged. A repeated member name is
// damage as well, so neither of the two values is silently chosen.
TEST(LoadJsonFile, States) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    JsonFileState state;
  };
  const Case cases[] = {
      {"missing", std::nullopt, JsonFileState::missing},
      {"empty", "", JsonFileState::damaged},
      {"null", "null", JsonFileState::parsed},
      {"object", R"({"a":1})", JsonFileState::parsed},
      {"invalid UTF-8", "{\"a\":\"\xff\"}", JsonFileState::damaged},
      {"truncated", R"({"a":[1,2)", JsonFileState::damaged},
      {"repeated key", R"({"a":1,"a":2})", JsonFileState::damaged},
      {"trailing junk", R"({"a":1} x)", JsonFileState::damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (std::string(c.name) + ".json");
    if (c.content) put(path, *c.content);
    auto loaded = load_json_file(path);
    EXPECT_EQ(loaded.state, c.state);
    if (c.state == JsonFileState::damaged) {
      EXPECT_FALSE(loaded.problem.empty());
    }
    EXPECT_EQ(fs::exists(path), c.content.has_value()) << "loading never creates or moves";
  }
  // Something exists at this path but cannot be read as a file, so the state is neither missing
  // nor damaged.
  fs::create_directory(dir.path() / "folder.json");
  EXPECT_EQ(load_json_file(dir.path() / "folder.json").state, JsonFileState::unreadable);
}

TEST(LoadJsonStore, DefaultsAndRoundTrip) {
  testing::TempDir dir;
  const auto path = dir.path() / "identity" / "sample.json";
  EXPECT_EQ(load_json_store<Sample>(path), Sample{});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir.path() / "identity")) << "loading never creates";
  const Sample s{"n", {"a", "b"}};
  ASSERT_TRUE(save_json_store(path, s, JsonLayout::pretty));
  EXPECT_EQ(load_json_store<Sample>(path), s);
  // Unknown members are ignored; a given fallback stands in for a missing file.
  put(path, R"({"name":"m","future":true})");
  EXPECT_EQ(load_json_store<Sample>(path), (Sample{"m", {}}));
  EXPECT_EQ(load_json_store<Sample>(dir.path() / "none.json", Sample{"fb", {}}), (Sample{"fb", {}}));
}

// With the default options a damaged file is renamed, not deleted: its bytes stay available under
// the old name plus ".corrupt-" and a time in milliseconds. The "null" and "wrong type" cases are
// valid JSON that the record refuses, and they are handled like broken text.
TEST(LoadJsonStore, DamagedFilesAreSetAsideWithTheirContent) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"empty", ""},
      {"null", "null"},
      {"invalid UTF-8", "\xff\xfe"},
      {"truncated", R"({"name":"x)"},
      {"wrong type", R"({"name":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "sample.json";
    put(path, c.content);
    // Taken before the load so that it is a lower bound for the time in the copy's name.
    const auto before = platform::now_ms();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_json_store<Sample>(path), Sample{});
    const auto err = ::testing::internal::GetCapturedStderr();
    // The notice is compared in full: one line, naming the original path and not the path of the
    // copy.
    EXPECT_EQ(err, "STORE_CORRUPT: " + path.string() + "\n");
    EXPECT_FALSE(fs::exists(path));
    const auto copies = corrupt_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read(copies[0]), c.content);
    // Cuts off the fixed part of the name, leaving the digits for stoull.
    const auto suffix = copies[0].filename().string().substr(std::string("sample.json.corrupt-").size());
    const auto ms = std::stoull(suffix);
    EXPECT_GE(ms, before);
    // The suffix may lie up to 16 past the clock. If before is 1000 and the clock now reads 1002,
    // suffixes from 1000 to 1018 pass.
    EXPECT_LE(ms, platform::now_ms() + 16);
  }
}

TEST(LoadJsonStore, KeepLeavesTheDamagedFileAlone) {
  testing::TempDir dir;
  const auto path = dir.path() / "sample.json";
  put(path, "{");
  EXPECT_EQ(load_json_store<Sample>(path, Sample{}, OnDamaged::keep), Sample{});
  EXPECT_EQ(read(path), "{");
  EXPECT_TRUE(corrupt_copies(dir.path()).empty());
  // An unreadable file is not damaged: it is never moved.
  fs::create_directory(dir.path() / "folder.json");
  // This load uses the default handling of damage, not keep, so the folder stays because of its
  // unreadable state and not because of an option.
  EXPECT_EQ(load_json_store<Sample>(dir.path() / "folder.json"), Sample{});
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder.json"));
}

// The checked load returns the state beside the store. The fallback is named "fb" and not
// "default", so a result that ignored the caller's fallback and used the record's own defaults
// would fail the comparison.
TEST(LoadJsonStoreChecked, ReportsWhatWasFound) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    JsonFileState state;
    Sample store;
  };
  const Case cases[] = {
      {"missing", std::nullopt, JsonFileState::missing, Sample{"fb", {}}},
      {"parsed", R"({"name":"n"})", JsonFileState::parsed, Sample{"n", {}}},
      {"not JSON", "{", JsonFileState::damaged, Sample{"fb", {}}},
      // JSON, but not the record: damaged too, not an empty store.
      {"not the record", R"({"members":"x"})", JsonFileState::damaged, Sample{"fb", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (std::string(c.name) + ".json");
    if (c.content) put(path, *c.content);
    ::testing::internal::CaptureStderr();
    auto loaded = load_json_store_checked<Sample>(path, Sample{"fb", {}});
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded.state, c.state);
    EXPECT_EQ(loaded.damaged(), c.state == JsonFileState::damaged);
    EXPECT_EQ(loaded.store, c.store);
    // Only a parsed file is still at its path: a missing one was never there and must not be
    // created, and a damaged one has been moved away.
    EXPECT_EQ(fs::exists(path), c.state == JsonFileState::parsed);
  }
  fs::create_directory(dir.path() / "folder.json");
  auto unreadable = load_json_store_checked<Sample>(dir.path() / "folder.json");
  EXPECT_EQ(unreadable.state, JsonFileState::unreadable);
  EXPECT_FALSE(unreadable.damaged());
  // Kept in place on request, and still reported.
  put(dir.path() / "keep.json", "[");
  auto kept = load_json_store_checked<Sample>(dir.path() / "keep.json", Sample{}, OnDamaged::keep);
  EXPECT_TRUE(kept.damaged());
  EXPECT_EQ(read(dir.path() / "keep.json"), "[");
}

TEST(SetAsideCorrupt, NeverReplacesAnotherFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "s.json";
  put(path, "damaged");
  // Take the names of the next few milliseconds.
  const auto now = platform::now_ms();
  // Occupies eight consecutive names. If now is 5000, the suffixes 5000 to 5007 are taken, so a
  // move that falls in that span has to find another free name instead of overwriting.
  for (std::uint64_t i = 0; i < 8; ++i) {
    put(dir.path() / ("s.json.corrupt-" + std::to_string(now + i)), "older " + std::to_string(i));
  }
  ::testing::internal::CaptureStderr();
  // The move is tied to the identity of one file, here the one at the path right now, and not just
  // to its name.
  auto moved = set_aside_corrupt(path, platform::file_status(path)->id);
  (void)::testing::internal::GetCapturedStderr();
  // Checked before the result of the move, so an overwritten older copy is reported even if the
  // move itself failed.
  for (std::uint64_t i = 0; i < 8; ++i) {
    EXPECT_EQ(read(dir.path() / ("s.json.corrupt-" + std::to_string(now + i))),
              "older " + std::to_string(i));
  }
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(read(*moved), "damaged");
  EXPECT_FALSE(fs::exists(path));

  ::testing::internal::CaptureStderr();
  // With nothing at the path the error is not_found, distinct from the already_exists that is
  // expected when a different file has taken the place.
  auto missing = set_aside_corrupt(dir.path() / "none.json", platform::FileId{});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, platform::FsErrorKind::not_found);
}

// The fault: the damaged file was read, a good one was saved over it, and
// the move aside took the good one. The move now needs the file it read.
TEST(SetAsideCorrupt, LeavesAFileSavedSinceTheRead) {
  testing::TempDir dir;
  const auto path = dir.path() / "access.json";
  put(path, "{ damaged");
  // The load hands back the identity of the file it read, which is what the later move is compared
  // with.
  const auto loaded = load_json_file(path);
  ASSERT_EQ(loaded.state, JsonFileState::damaged);
  // The save leaves a different file at the same path, so loaded.id no longer matches what is
  // there.
  ASSERT_TRUE(save_json_store(path, Sample{"good", {}}, JsonLayout::pretty));
  ::testing::internal::CaptureStderr();
  auto moved = set_aside_corrupt(path, loaded.id);
  const auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, platform::FsErrorKind::already_exists);
  EXPECT_EQ(err, "") << "nothing was set aside";
  EXPECT_EQ(load_json_store<Sample>(path), (Sample{"good", {}}));
  EXPECT_TRUE(corrupt_copies(dir.path()).empty());
}

// Loads racing saves of damaged and good documents: whatever the timing, a
// copy set aside only ever holds a damaged document, and the file left at the
// path is whole.
TEST(LoadJsonStore, ALoadRacingASaveNeverTakesTheGoodFileAway) {
  constexpr int kRounds = 300;
  testing::TempDir dir("kiv-aside-race", testing::ScratchMedium::memory);
  const auto path = dir.path() / "visibility.json";
  // The closing brace is missing, so the text is damaged. It is the same in every round, which
  // lets each copy be compared with one string.
  const std::string damaged = "{\"name\": \"x\"";
  std::atomic<bool> done{false};
  ::testing::internal::CaptureStderr();
  // Each round writes the damaged text first and the good record second, so the last write of all
  // is a good one. Whatever the loads did in between, the path must end with the record of the
  // last round.
  std::jthread saver([&] {
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(atomic_write(path, damaged));
      EXPECT_TRUE(save_json_store(path, Sample{"good", {std::to_string(i)}}, JsonLayout::pretty));
    }
    // Set only after the final save, so the loads keep running for as long as there are writes to
    // race with.
    done = true;
  });
  int loads = 0;
  while (!done.load()) {
    (void)load_json_store<Sample>(path);
    ++loads;
  }
  saver.join();
  (void)::testing::internal::GetCapturedStderr();
  // A good file moved away would show up in one of two ways: as a copy whose text differs from the
  // damaged one, or as default values in the final load. For 300 rounds the final record must
  // carry "299".
  for (const auto& copy : corrupt_copies(dir.path())) EXPECT_EQ(read(copy), damaged) << copy;
  EXPECT_EQ(load_json_store<Sample>(path), (Sample{"good", {std::to_string(kRounds - 1)}}))
      << "after " << loads << " loads";
}

// Without the rule, the load after the one that set a damaged file aside
// finds no file and reads as empty: for an access list, every endpoint open.
TEST(LoadJsonStoreChecked, FailClosedKeepsReportingDamageUntilASave) {
  testing::TempDir dir;
  const auto path = dir.path() / "access.json";
  LoadOptions fail_closed;
  fail_closed.fail_closed = true;
  auto load = [&] {
    ::testing::internal::CaptureStderr();
    auto loaded = load_json_store_checked<Sample>(path, Sample{}, fail_closed);
    (void)::testing::internal::GetCapturedStderr();
    return loaded;
  };
  EXPECT_EQ(load().state, JsonFileState::missing) << "no file and no copy: plainly missing";
  put(path, "[damaged");
  // The first load moves the file aside and reports damage. The second and third find no file at
  // the path and must report damage because of the copy alone, without producing another copy.
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(load().damaged()) << "load " << i;
  EXPECT_EQ(corrupt_copies(dir.path()).size(), 1u);
  // Without the rule the same folder reads as missing.
  EXPECT_EQ(load_json_store_checked<Sample>(path).state, JsonFileState::missing);

  // The copy is still in the folder after this save. The live file is now the newer of the two,
  // and that is what ends the damaged state.
  ASSERT_TRUE(save_json_store(path, Sample{"fresh", {}}, JsonLayout::pretty));
  auto saved = load();
  EXPECT_EQ(saved.state, JsonFileState::parsed);
  EXPECT_EQ(saved.store, (Sample{"fresh", {}}));

  // A copy set aside after the live file was written (the live file came back
  // from somewhere older) keeps the store damaged, with the record it read.
  const auto later = fs::path(path.string() + ".corrupt-1");
  put(later, "[older damage");
  // Setting the live file back by an hour makes it older than the copies beside it, so the damage
  // counts as unresolved again. The record is still parsed and returned, so a caller must look at
  // the state and not only at the store.
  fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
  auto stale = load();
  EXPECT_TRUE(stale.damaged());
  EXPECT_EQ(stale.store, (Sample{"fresh", {}}));
}

TEST(SaveJsonFile, RefusesTextThatIsNotUtf8AndKeepsTheOldFile) {
  struct Case {
    const char* name;
    Json doc;
    // The place of the bad text as a path of member names and zero-based array positions:
    // "/rows/1/agent" is the second row. A bad byte in a member name appears as the replacement
    // character, so the message itself stays valid UTF-8.
    std::string where;
  };
  // The byte 0xff cannot occur anywhere in valid UTF-8.
  const std::string bad = "a\xff";
  Json nested = Json::object();
  nested["rows"] = Json::array({Json::object({{"agent", "ok"}}), Json::object({{"agent", bad}})});
  const Case cases[] = {
      {"a member value", Json::object({{"name", bad}}), "/name"},
      {"a member name", Json::object({{bad, 1}}), "/a\xef\xbf\xbd"},
      {"deep in an array", nested, "/rows/1/agent"},
      {"the document itself", Json(bad), "/"},
  };
  testing::TempDir dir;
  const auto path = dir.path() / "grants.json";
  ASSERT_TRUE(save_json_file(path, Json::object({{"name", "old"}}), JsonLayout::pretty));
  const auto before = read(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both layouts must refuse the text, and the bytes are compared after every attempt, so a save
    // that truncated the file before failing would be noticed.
    for (auto layout : {JsonLayout::pretty, JsonLayout::compact}) {
      auto r = save_json_file(path, c.doc, layout);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, platform::FsErrorKind::invalid_input);
      EXPECT_EQ(r.error().message, "text is not valid UTF-8 at \"" + c.where + "\"");
      EXPECT_EQ(read(path), before);
    }
  }
}

TEST(UpdateJsonStore, SavesOnlyWhatChangedUnderTheLock) {
  testing::TempDir dir;
  const auto path = dir.path() / "identity" / "sample.json";
  auto add = [&](std::string member) {
    // The callback changes the loaded store in place and returns whether it did. Returning false
    // skips the save, and the update then yields false; an error is a third outcome, apart from
    // both.
    return update_json_store<Sample>(path, JsonLayout::pretty, [&](StoreLoad<Sample>& loaded) {
      auto& members = loaded.store.members;
      if (std::ranges::find(members, member) != members.end()) return false;
      members.push_back(member);
      return true;
    });
  };
  EXPECT_EQ(add("a"), true) << "creates the folder chain";
  EXPECT_EQ(load_json_store<Sample>(path), (Sample{"default", {"a"}}));
  const auto written = fs::last_write_time(path);
  // Backdating the file makes a needless rewrite visible, even one that would fall within the
  // resolution of the file time.
  fs::last_write_time(path, written - std::chrono::hours(1));
  EXPECT_EQ(add("a"), false);
  EXPECT_EQ(fs::last_write_time(path), written - std::chrono::hours(1)) << "nothing written";

  // Two threads adding their own members keep every one of them.
  constexpr int kEach = 100;
  // The threads add x0 to x99 and y0 to y99, so no name is refused as a duplicate. Reading,
  // changing and saving must happen under one lock, or one thread could save a list that lacks
  // what the other has just added.
  auto adder = [&](char prefix) {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(add(prefix + std::to_string(i)));
  };
  {
    // The threads join when this block ends, so the count below sees finished work: the "a" from
    // before plus 2 * 100 names makes 201.
    std::jthread x(adder, 'x'), y(adder, 'y');
  }
  EXPECT_EQ(load_json_store<Sample>(path).members.size(), 1u + 2 * kEach);

  // A change that fails to save leaves the file as it was.
  const auto before = read(path);
  // The callback accepts this name and reports a change. The refusal comes from the save, so the
  // result is an error and not false.
  auto refused = add("bad\xff");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, platform::FsErrorKind::invalid_input);
  EXPECT_EQ(read(path), before);
}

}  // namespace
}  // namespace kiv::store
