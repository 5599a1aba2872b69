/*
 * Checks the perch record in info.json: its exact text, what the reader accepts, what each setter
 * changes, and how writers share the lock. A setter takes the lock, reads the record, changes its
 * own fields and writes the whole record back, so the tests look both for the intended change and
 * for harm to other fields. Reading needs no lock. The last test puts this process and a child
 * process on one perch to show that no field gets lost.
 */
#include "kiv/store/info.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kiv/platform/filelock.hpp"
#include "kiv/testing/child.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/temp_home.hpp"
#include "info_hammer.hpp"

namespace kiv::store {
namespace {

using json::Json;

// Gives the error as text instead of failing, so a comparison with the expected content shows why
// the file could not be read.
std::string read_text(const fs::path& p) {
  auto t = platform::read_file(p);
  return t ? *t : std::string("<unreadable: ") + t.error().message + ">";
}

// Expected files come from the source tree. A missing one fails the test here and gives empty
// text, so the caller still runs on.
std::string golden(std::string_view name) {
  auto t = platform::read_file(testing::source_dir() / "kiv-store" / "tests" / "golden" / name);
  EXPECT_TRUE(t) << name;
  return t ? *t : std::string();
}

// YYYY-MM-DDTHH:MM:SSZ
bool looks_like_utc_text(std::string_view t) {
  // A 'd' stands for any digit and every other character for itself. Only the shape is checked, so
  // "9999-99-99T99:99:99Z" would pass too.
  const std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != shape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (shape[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != shape[i]) return false;
  }
  return true;
}

// The smallest valid record: the five required fields and no optional one.
InfoJson sample() {
  return InfoJson::make("agent-1", "2024-05-01T10:00:00Z", 4242, "sess-1", "live_agent");
}

// Sets all fifteen optional fields besides the five required ones, which makes the twenty that the
// array form below counts. The empty driven_by and the false controllable are set on purpose-like
// values that must survive a round trip.
InfoJson full_record() {
  InfoJson r = sample();
  r.parent_pid = 17;
  r.cwd = "/work";
  r.status = "online";
  r.last_active_ms = 1714557600000;
  r.driven_by = "";
  r.viewer_count = 2;
  r.rest_state = "dormant";
  r.dormant_since_ms = 1714557000000;
  r.auto_suspend_after_ms = 600000;
  r.resources = "gpu: 1";
  r.home_subnet = "home";
  r.adapter = "mock-agent:fast";
  r.psyche_host_error = PsycheHostError{"spawn failed", "2024-05-01T10:01:00Z", 3};
  r.controllable = false;
  r.input_backpressure = true;
  return r;
}

// Gives each test a fresh perch folder that holds no record yet. perch_ is built from dir_, so
// dir_ has to be declared first.
class Perch : public ::testing::Test {
 protected:
  testing::TempDir dir_{"kiv-info"};
  fs::path perch_ = dir_.path() / "agent-1";
  void SetUp() override { ASSERT_TRUE(platform::create_dir_all(perch_, 0700)); }
  // Puts text in place without the serializer, so a test can start from unknown keys, odd key
  // order or a damaged record.
  void write_raw(std::string_view text) {
    ASSERT_TRUE(atomic_write(info_path_in(perch_), text));
  }
};

// ---- file form ---------------------------------------------------------------------

TEST_F(Perch, NewRecordWritesTheFiveRequiredKeysInOrder) {
  // Optional fields that are not set leave no key at all, not a null.
  ASSERT_TRUE(write_info(perch_, sample()));
  EXPECT_EQ(read_text(info_path_in(perch_)),
            R"({"id":"agent-1","started":"2024-05-01T10:00:00Z","pid":4242,)"
            R"("session_id":"sess-1","state":"live_agent"})");
  auto back = read_info(perch_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample());
}

TEST_F(Perch, FullRecordMatchesTheGoldenKeyOrderAndReadsBackEqual) {
  ASSERT_TRUE(write_info(perch_, full_record()));
  EXPECT_EQ(read_text(info_path_in(perch_)), golden("info_full.json"));
  auto back = read_info(perch_);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full_record());
}

TEST_F(Perch, WriteRefusesTextThatIsNotUtf8AndKeepsTheOldFile) {
  ASSERT_TRUE(write_info(perch_, sample()));
  const auto before = read_text(info_path_in(perch_));
  InfoJson bad = sample();
  // The byte 0xff cannot occur in UTF-8. The record has to be refused before the old file is
  // replaced.
  bad.cwd = std::string("/w\xff");
  auto r = write_info(perch_, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::FsErrorKind::invalid_input);
  EXPECT_EQ(read_text(info_path_in(perch_)), before);
}

TEST(PerchWrite, MissingFolderIsAnErrorAndCreatesNothing) {
  testing::TempDir dir{"kiv-info"};
  // Writing a record does not create the perch folder, so a perch that has been removed is not
  // brought back by a late write.
  auto r = write_info(dir.path() / "gone", sample());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::FsErrorKind::not_found);
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

// ---- reading -----------------------------------------------------------------------

TEST(InfoRead, Table) {
  // The valid end shared by most texts, so that each case is wrong in one place only. with_pid
  // inserts its argument as raw JSON, so with_pid("7") gives a number, and quotes inside the
  // argument give a text pid.
  const std::string base_tail = R"("session_id":"s","state":"psyche")";
  auto with_pid = [&](std::string pid) {
    return R"({"id":"a","started":"t","pid":)" + pid + "," + base_tail + "}";
  };
  struct Case {
    std::string text;
    bool reads;
    std::string what;
  };
  // Numbers are checked against their width: 4294967295 fits the 32-bit pid and 4294967296 does
  // not. A record may also be an array of nine to twenty values in field order, so the first nine
  // must be present, if only as null, and the rest may be left off. The nested error has an array
  // form as well.
  const std::vector<Case> cases = {
      {with_pid("7"), true, "number pid"},
      {with_pid("4294967295"), true, "largest pid"},
      {with_pid(R"("123")"), true, "text pid"},
      {with_pid("-1"), false, "negative pid"},
      {with_pid("4294967296"), false, "pid past u32"},
      {with_pid("1.5"), false, "fractional pid"},
      {with_pid("true"), false, "boolean pid"},
      {with_pid("null"), false, "null pid"},
      {with_pid("[1]"), false, "array pid"},
      {R"({"id":"a","started":"t",)" + base_tail + "}", false, "missing pid"},
      {R"({"started":"t","pid":1,)" + base_tail + "}", false, "missing id"},
      {R"({"id":"a","pid":1,)" + base_tail + "}", false, "missing started"},
      {R"({"id":"a","started":"t","pid":1,"state":"x"})", false, "missing session_id"},
      {R"({"id":"a","started":"t","pid":1,"session_id":"s"})", false, "missing state"},
      {R"({"id":"a","id":"b","started":"t","pid":1,)" + base_tail + "}", false, "repeated key"},
      {with_pid("1") + " x", false, "garbage after the object"},
      {with_pid("1") + " \n\t", true, "white space after the object"},
      {R"({"id":"a)" "\xff" R"(","started":"t","pid":1,)" + base_tail + "}", false, "not UTF-8"},
      {R"({"id":"a","started":"t","pid":1,"cwd":null,"x":{"y":[1]},)" + base_tail + "}", true,
       "null optional and unknown key"},
      {R"({"id":"a","started":"t","pid":1,"viewer_count":-1,)" + base_tail + "}", false,
       "negative u32"},
      {R"({"id":"a","started":"t","pid":1,"last_active_ms":18446744073709551615,)" + base_tail +
           "}",
       true, "largest u64"},
      {R"({"id":"a","started":"t","pid":1,"controllable":"yes",)" + base_tail + "}", false,
       "text for a boolean"},
      {R"({"id":"a","started":"t","pid":1,"psyche_host_error":{"reason":"r","ts":"t"},)" +
           base_tail + "}",
       false, "psyche_host_error without attempts"},
      {R"(["a","t",1,"s","psyche",null,null,null,null])", true, "array of nine"},
      {R"(["a","t",1,"s","psyche",null,null,null])", false, "array of eight"},
      {R"(["a","t","9","s","psyche",3,"/w","online",5,"me",2,"active",null,null,"r","home",)"
       R"("ad",["x","t",1],true,true])",
       true, "array of twenty"},
      {R"(["a","t",1,"s","psyche",null,null,null,null,null,null,null,null,null,null,null,null,)"
       R"(null,null,null,null])",
       false, "array of twenty-one"},
      {"", false, "empty file"},
      {"[]", false, "empty array"},
  };
  testing::TempDir dir{"kiv-info"};
  for (const auto& c : cases) {
    ASSERT_TRUE(atomic_write(info_path_in(dir.path()), c.text));
    // Only acceptance is checked here; the values of an array record are compared in the next
    // test.
    EXPECT_EQ(read_info(dir.path()).has_value(), c.reads) << c.what << ": " << c.text;
  }
}

TEST(InfoRead, ArrayFormsFillFieldsInOrder) {
  auto nine = parse_info(R"(["a","t","9","s","psyche",3,"/w","online",5])");
  ASSERT_TRUE(nine) << nine.error().message;
  InfoJson want = InfoJson::make("a", "t", 0, "s", "psyche");
  // The pid is either a number or text, and text is kept as text: "9" must not turn into the
  // number 9. The 0 passed above is just replaced.
  want.pid = std::string("9");
  want.parent_pid = 3;
  want.cwd = "/w";
  want.status = "online";
  want.last_active_ms = 5;
  EXPECT_EQ(*nine, want);

  auto eight = parse_info(R"(["a","t",1,"s","psyche",null,null,null])");
  ASSERT_FALSE(eight);
  EXPECT_EQ(eight.error().message, "invalid length 8, expected struct InfoJson with 20 elements");
}

TEST(InfoRead, MissingFileGivesNothing) {
  testing::TempDir dir{"kiv-info"};
  // The first folder exists without a record, the second does not exist; both read as nothing.
  EXPECT_FALSE(read_info(dir.path()));
  EXPECT_FALSE(read_info(dir.path() / "no-such-perch"));
}

// ---- setters -----------------------------------------------------------------------

TEST_F(Perch, TextPidSurvivesASetter) {
  // Turned into a number, "0042" would be written back as 42, so the leading zeros show that the
  // text form was kept.
  write_raw(R"({"id":"a","started":"t","pid":"0042","session_id":"s","state":"psyche"})");
  ASSERT_TRUE(set_info_status(perch_, "online"));
  EXPECT_EQ(read_text(info_path_in(perch_)),
            R"({"id":"a","started":"t","pid":"0042","session_id":"s","state":"psyche",)"
            R"("status":"online"})");
}

TEST_F(Perch, SetterDropsUnknownKeysAndNullOptionalsButKeepsTheRest) {
  // The keys are out of order here, with state first. The setter writes from the parsed record, so
  // they come out in field order, and what the record does not hold, such as extra, is gone.
  write_raw(R"({"state":"psyche","extra":1,"cwd":null,"id":"a","started":"t","pid":1,)"
            R"("session_id":"s","adapter":"x"})");
  ASSERT_TRUE(set_info_status(perch_, "offline"));
  EXPECT_EQ(read_text(info_path_in(perch_)),
            R"({"id":"a","started":"t","pid":1,"session_id":"s","state":"psyche",)"
            R"("status":"offline","adapter":"x"})");
}

// Each setter's change: the members it sets and the ones it removes; every
// other member stays as it was, and the file keeps field order.
TEST_F(Perch, SetterChanges) {
  using Setter = std::function<platform::FsResult<>(const fs::path&)>;
  // sets holds the members expected with their new values, removes the keys that must be gone from
  // the file.
  struct Case {
    const char* what;
    Setter setter;
    Json sets;
    std::vector<const char*> removes;
  };
  // Some values are stored by leaving the key out: a viewer count of 0 and a backpressure of false
  // remove it, as std::nullopt does for the text fields. An empty text is a value and stays.
  // Setting rest_state always settles dormant_since_ms too, so going active without a time clears
  // the old one.
  const Case cases[] = {
      {"status any text", [](auto& p) { return set_info_status(p, "weird"); },
       Json{{"status", "weird"}}, {}},
      {"driven_by empty text is kept",
       [](auto& p) { return set_info_driven_by(p, std::string()); }, Json{{"driven_by", ""}}, {}},
      {"driven_by none", [](auto& p) { return set_info_driven_by(p, std::nullopt); },
       Json::object(), {"driven_by"}},
      {"resources", [](auto& p) { return set_info_resources(p, "cpu: 4"); },
       Json{{"resources", "cpu: 4"}}, {}},
      {"resources none", [](auto& p) { return set_info_resources(p, std::nullopt); },
       Json::object(), {"resources"}},
      {"rest_state dormant with time",
       [](auto& p) { return set_info_rest_state(p, "dormant", 99); },
       Json{{"rest_state", "dormant"}, {"dormant_since_ms", 99}}, {}},
      {"rest_state active without time",
       [](auto& p) { return set_info_rest_state(p, "active", std::nullopt); },
       Json{{"rest_state", "active"}}, {"dormant_since_ms"}},
      {"last_active older time is stored", [](auto& p) { return set_info_last_active(p, 5); },
       Json{{"last_active_ms", 5}}, {}},
      {"viewer_count 3", [](auto& p) { return set_info_viewer_count(p, 3); },
       Json{{"viewer_count", 3}}, {}},
      {"viewer_count 0", [](auto& p) { return set_info_viewer_count(p, 0); }, Json::object(),
       {"viewer_count"}},
      {"backpressure true", [](auto& p) { return set_info_input_backpressure(p, true); },
       Json{{"input_backpressure", true}}, {}},
      {"backpressure false", [](auto& p) { return set_info_input_backpressure(p, false); },
       Json::object(), {"input_backpressure"}},
      {"psyche error cleared",
       [](auto& p) { return set_info_psyche_host_error(p, std::nullopt); }, Json::object(),
       {"psyche_host_error"}},
  };
  // Every field a setter touches starts out set, so removals show.
  InfoJson start = sample();
  start.status = "online";
  start.driven_by = "ctl";
  start.resources = "old";
  start.rest_state = "dormant";
  start.dormant_since_ms = 50;
  // Later than the 5 that the last_active case stores, which shows that the setter does not keep
  // the larger time.
  start.last_active_ms = 1000;
  start.viewer_count = 7;
  start.input_backpressure = true;
  start.psyche_host_error = PsycheHostError{"r", "t", 2};
  start.adapter = "ad";
  for (const auto& c : cases) {
    // Each case starts again from the full record, so no change carries over to the next one.
    ASSERT_TRUE(write_info(perch_, start));
    ASSERT_TRUE(c.setter(perch_)) << c.what;
    auto after = json::parse(read_text(info_path_in(perch_)));
    ASSERT_TRUE(after) << c.what;
    // The expected record is the starting one with the listed keys removed and the new values put
    // in; a change to any other member makes the comparison fail.
    Json expect = start.to_json();
    for (const char* key : c.removes) expect.erase(key);
    for (auto it = c.sets.begin(); it != c.sets.end(); ++it) expect[it.key()] = it.value();
    EXPECT_TRUE(json::equal_ignoring_order(*after, expect))
        << c.what << "\n got  " << after->dump() << "\n want " << expect.dump();
    auto reread = read_info(perch_);
    ASSERT_TRUE(reread) << c.what;
    // The comparison above ignores order. Writing the reread record again must give the same
    // bytes, which covers key order and form.
    EXPECT_EQ(read_text(info_path_in(perch_)), *serialize_info(*reread)) << c.what;
  }
}

TEST_F(Perch, PsycheHostErrorCountsClearsAndSaturates) {
  ASSERT_TRUE(write_info(perch_, sample()));
  // Each call replaces the reason and adds one to the stored count, so three calls give 3 with the
  // last reason.
  for (const char* reason : {"first", "second", "third"}) {
    ASSERT_TRUE(set_info_psyche_host_error(perch_, reason));
  }
  auto r = read_info(perch_);
  ASSERT_TRUE(r && r->psyche_host_error);
  EXPECT_EQ(r->psyche_host_error->attempts, 3u);
  EXPECT_EQ(r->psyche_host_error->reason, "third");
  EXPECT_TRUE(looks_like_utc_text(r->psyche_host_error->ts)) << r->psyche_host_error->ts;

  ASSERT_TRUE(set_info_psyche_host_error(perch_, std::nullopt));
  EXPECT_FALSE(read_info(perch_)->psyche_host_error);
  // Clearing drops the count along with the error, so the next failure starts at 1 and not at 4.
  ASSERT_TRUE(set_info_psyche_host_error(perch_, "again"));
  EXPECT_EQ(read_info(perch_)->psyche_host_error->attempts, 1u);

  InfoJson top = sample();
  // The count is already at 4294967295, where adding one would wrap to 0. It has to stay at the
  // top.
  top.psyche_host_error = PsycheHostError{"r", "t", std::numeric_limits<std::uint32_t>::max()};
  ASSERT_TRUE(write_info(perch_, top));
  ASSERT_TRUE(set_info_psyche_host_error(perch_, "more"));
  EXPECT_EQ(read_info(perch_)->psyche_host_error->attempts,
            std::numeric_limits<std::uint32_t>::max());
}

TEST_F(Perch, SetterWithoutARecordFailsAndCreatesOnlyTheLockFile) {
  auto r = set_info_status(perch_, "online");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::FsErrorKind::not_found);
  // The lock comes before the read, so the setter learns that there is no record only after it has
  // made the empty lock file.
  EXPECT_EQ(r.error().message, kInfoAbsentMessage);
  EXPECT_FALSE(fs::exists(info_path_in(perch_)));
  EXPECT_TRUE(fs::is_regular_file(perch_ / ".info.lock"));
  EXPECT_EQ(fs::file_size(perch_ / ".info.lock"), 0u);
}

TEST_F(Perch, SetterOnADamagedRecordLeavesItAsItWas) {
  const std::string damaged = R"({"id":"a","started":"t","pid":-1,"session_id":"s","state":"x"})";
  write_raw(damaged);
  auto r = set_info_viewer_count(perch_, 3);
  ASSERT_FALSE(r);
  // A record that cannot be parsed gives the same message as a missing one. The setter must not
  // write a fresh record over it.
  EXPECT_EQ(r.error().message, kInfoAbsentMessage);
  EXPECT_EQ(read_text(info_path_in(perch_)), damaged);
}

TEST(PerchSetter, MissingFolderFailsWithNotFoundAndCreatesNothing) {
  testing::TempDir dir{"kiv-info"};
  auto r = set_info_status(dir.path() / "gone", "online");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, platform::FsErrorKind::not_found);
  // Both failures have the kind not_found, and only the message tells a missing folder from a
  // missing record.
  EXPECT_NE(r.error().message, kInfoAbsentMessage);
  EXPECT_FALSE(fs::exists(dir.path() / "gone"));
}

// ---- the lock ----------------------------------------------------------------------

// A setter waits while another holder has the lock, and reads the record only
// once it gets it: the holder's write is not undone.
TEST_F(Perch, SetterWaitsForTheLockAndReadsAfterTheHoldersWrite) {
  ASSERT_TRUE(write_info(perch_, sample()));
  // The lock has to hold between threads of one process too, since the holder and the setter both
  // run in this test.
  auto held = platform::FileLock::acquire(info_lock_path(perch_));
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  std::thread setter([&] {
    EXPECT_TRUE(set_info_status(perch_, "online"));
    done = true;
  });
  // Gives the setter time to reach the lock. A thread that starts late cannot fail the check
  // below, because done is still false then.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  // While holding the lock, change another field the way a setter would.
  InfoJson changed = *read_info(perch_);
  changed.viewer_count = 4;
  // Written directly, since write_info would wait for the lock that this thread itself holds.
  ASSERT_TRUE(atomic_write(info_path_in(perch_), *serialize_info(changed)));
  // Release has to come before the join, or this thread would wait for a setter that is waiting
  // for the lock.
  held->release();
  setter.join();
  auto r = read_info(perch_);
  ASSERT_TRUE(r);
  // Had the setter read the record before it got the lock, it would have written back the old one
  // and lost this count.
  EXPECT_EQ(r->viewer_count, 4u);
  EXPECT_EQ(r->status, "online");
}

// A whole-record write takes the lock too: it cannot fall between a setter's
// read and its write.
TEST_F(Perch, WriteInfoWaitsForTheLock) {
  ASSERT_TRUE(write_info(perch_, sample()));
  auto held = platform::FileLock::acquire(info_lock_path(perch_));
  ASSERT_TRUE(held);
  std::atomic<bool> done{false};
  InfoJson whole = sample();
  whole.home_subnet = "home";
  std::thread writer([&] {
    EXPECT_TRUE(write_info(perch_, whole));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  // Reading works while the lock is held and shows the old record, as the waiting writer has not
  // changed the file.
  EXPECT_FALSE(read_info(perch_)->home_subnet);
  held->release();
  writer.join();
  EXPECT_EQ(read_info(perch_)->home_subnet, "home");
}

// Two processes, several threads each, every thread owning one field: every
// field's last value is in the final file, and concurrent whole-record
// writes (which change only `home_subnet`) lose nothing either.
TEST_F(Perch, TwoProcessesManyThreadsLoseNoField) {
  // The record must exist before either load starts, because setters fail without one and each
  // failed call is counted.
  ASSERT_TRUE(write_info(perch_, sample()));
  // The parent's whole-record writer creates this file after its last write. Setters wait for it,
  // for a limited time, before their final calls, so that a whole record read earlier cannot put
  // old values over the final ones.
  const auto marker = dir_.path() / "writer-done";
  auto child = kiv::testing::spawn_child(KIV_INFO_HAMMER, {perch_.string(), marker.string()});
  ASSERT_TRUE(child) << child.error().message;
  const int failures = hammer::run(perch_, marker, "parent");
  // The child may still be making its final calls when the parent's load returns, so it has to end
  // before the record is read.
  EXPECT_EQ(kiv::testing::wait_code(*child), 0);
  EXPECT_EQ(failures, 0);
  auto r = read_info(perch_);
  ASSERT_TRUE(r);
  // The parent's check includes home_subnet, which must be "home-14", the last of fifteen values
  // counted from 0. The setters that ran after that write had to carry it along.
  EXPECT_TRUE(hammer::holds_final_values(*r, "parent")) << read_text(info_path_in(perch_));
  EXPECT_TRUE(hammer::holds_final_values(*r, "child")) << read_text(info_path_in(perch_));
}

}  // namespace
}  // namespace kiv::store
