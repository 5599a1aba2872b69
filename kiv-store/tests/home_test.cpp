#include "kiv/store/home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kiv/platform/filelock.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/proc_locks.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

using Names = std::vector<std::string>;
using SyncMap = decltype(VisibilityStore::sync_subnets);

SubnetRecord subnet(std::string name) {
  SubnetRecord r;
  r.name = std::move(name);
  return r;
}

std::string show(const VisibilityStore& v) { return json::to_compact(v.to_json()); }

std::string read_text(const fs::path& p) {
  auto t = platform::read_file(p);
  return t ? *t : std::string("<unreadable: ") + t.error().message + ">";
}

// A perch tree under a scratch root that remembers what it wrote, so a test
// can check that everything not stamped is exactly as it was.
class Tree {
 public:
  const fs::path& root() const { return dir_.path(); }

  // A record at `rel` (relative to the root) with the given home subnet and a
  // few other fields that a stamp must keep. Written without the lock, so no
  // `.info.lock` exists until someone takes it.
  void put(const std::string& rel, std::optional<std::string> home = std::nullopt) {
    const auto id = fs::path(rel).filename().string();
    auto r = InfoJson::make(id, "2024-05-01T10:00:00Z", 4242, "sess-" + id, "live_agent");
    r.status = "online";
    r.viewer_count = 2;
    r.home_subnet = std::move(home);
    ASSERT_TRUE(platform::create_dir_all(root() / rel, 0700));
    ASSERT_TRUE(atomic_write(info_path_in(root() / rel), *serialize_info(r)));
    records_[rel] = r;
  }
  // A file `info.json` at `rel` holding `text` as it stands.
  void raw(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(platform::create_dir_all(root() / rel, 0700));
    ASSERT_TRUE(atomic_write(info_path_in(root() / rel), text));
    raws_[rel] = text;
  }
  // An empty folder at `rel`.
  void folder(const std::string& rel) {
    ASSERT_TRUE(platform::create_dir_all(root() / rel, 0700));
    empties_.push_back(rel);
  }

  // Every record reads back as written, except that `homes` names the home
  // subnet a record must have now; raw files and empty folders are untouched.
  void expect_unchanged_except(const std::map<std::string, std::optional<std::string>>& homes,
                               const std::string& where) const {
    for (const auto& [rel, home] : homes) {
      EXPECT_TRUE(records_.contains(rel)) << where << ": no record written at " << rel;
    }
    for (const auto& [rel, original] : records_) {
      InfoJson expected = original;
      if (auto h = homes.find(rel); h != homes.end()) expected.home_subnet = h->second;
      auto now = read_info(root() / rel);
      ASSERT_TRUE(now) << where << ": " << rel;
      EXPECT_EQ(*now, expected) << where << ": " << rel << " holds "
                                << read_text(info_path_in(root() / rel));
    }
    for (const auto& [rel, text] : raws_) {
      EXPECT_EQ(read_text(info_path_in(root() / rel)), text) << where << ": " << rel;
    }
    for (const auto& rel : empties_) {
      EXPECT_TRUE(fs::is_empty(root() / rel)) << where << ": " << rel;
    }
  }

 private:
  testing::TempDir dir_{"kiv-home"};
  std::map<std::string, InfoJson> records_;
  std::map<std::string, std::string> raws_;
  Names empties_;
};

// `stamped` holds the same names as `expected`, in the order of the listing.
void expect_stamped(const Names& stamped, const Names& expected, const fs::path& root,
                    const std::string& where) {
  EXPECT_EQ(std::set<std::string>(stamped.begin(), stamped.end()),
            std::set<std::string>(expected.begin(), expected.end()))
      << where;
  Names in_listing_order;
  for (auto& name : list_perches(root)) {
    if (std::ranges::find(stamped, name) != stamped.end()) in_listing_order.push_back(name);
  }
  EXPECT_EQ(stamped, in_listing_order) << where;
}

// ---- which perches are stamped ---------------------------------------------------

struct Case {
  const char* what;
  std::function<void(Tree&, VisibilityStore&)> setup;
  Names stamped;
  std::map<std::string, std::optional<std::string>> homes;  // folder -> home afterwards
  SyncMap sync;                                             // the store's sync map afterwards
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"no home: stamped, and the subnet becomes its only sync subnet",
       [](Tree& t, VisibilityStore&) { t.put("a"); },
       {"a"},
       {{"a", "home"}},
       {{"a", {"home"}}}},
      {"a home naming another subnet is kept; not listed; its sync entry untouched",
       [](Tree& t, VisibilityStore& v) {
         t.put("b", "other");
         v.set_sync_subnets("b", {"z"});
       },
       {},
       {},
       {{"b", {"z"}}}},
      {"an empty home text counts as a home",
       [](Tree& t, VisibilityStore&) { t.put("c", ""); },
       {},
       {},
       {}},
      {"an existing sync entry is kept and the endpoint still listed",
       [](Tree& t, VisibilityStore& v) {
         t.put("d");
         v.set_sync_subnets("d", {"x", "y"});
       },
       {"d"},
       {{"d", "home"}},
       {{"d", {"x", "y"}}}},
      {"an existing empty sync entry is kept too",
       [](Tree& t, VisibilityStore& v) {
         t.put("e");
         v.set_sync_subnets("e", {});
       },
       {"e"},
       {{"e", "home"}},
       {{"e", {}}}},
      {"a folder without info.json is never considered and stays empty",
       [](Tree& t, VisibilityStore&) { t.folder("f"); },
       {},
       {},
       {}},
      {"a damaged record is skipped and left as it was",
       [](Tree& t, VisibilityStore&) { t.raw("g", "{broken"); },
       {},
       {},
       {}},
      {"a top-level sub-endpoint name resolves into its parent's nested folder: no record there",
       [](Tree& t, VisibilityStore&) { t.put("p-psyche"); },
       {},
       {},
       {}},
      {"a top-level sub-endpoint name resolves into its parent's nested folder: that record "
       "is stamped",
       [](Tree& t, VisibilityStore&) {
         t.put("q", "other");
         t.put("q/nested/q-w1");
         t.put("q-w1");
       },
       {"q-w1"},
       {{"q/nested/q-w1", "home"}},
       {{"q-w1", {"home"}}}},
      {"nested perches are not visited",
       [](Tree& t, VisibilityStore&) {
         t.put("r");
         t.put("r/nested/r-psyche");
       },
       {"r"},
       {{"r", "home"}},
       {{"r", {"home"}}}},
      {"a failed write leaves the perch out; the others are still stamped",
       [](Tree& t, VisibilityStore&) {
         // A folder where the lock file belongs: the locked write cannot start.
         for (auto name : {"s1", "s2"}) {
           t.put(name);
           t.folder(std::string(name) + "/" + std::string(kInfoLockName));
         }
         t.put("t1");
         t.put("t2");
       },
       {"t1", "t2"},
       {{"t1", "home"}, {"t2", "home"}},
       {{"t1", {"home"}}, {"t2", {"home"}}}},
  };
  return table;
}

void run_case(const Case& c, const std::string& where) {
  Tree tree;
  VisibilityStore vis;
  vis.set_default_hide("untouched", true);
  vis.set_visibility_override("untouched", "home", false);
  c.setup(tree, vis);
  VisibilityStore expected_vis = vis;
  expected_vis.sync_subnets = c.sync;

  const std::vector<SubnetRecord> one = {subnet("home")};
  auto stamped = stamp_home_subnet(tree.root(), one, vis);
  expect_stamped(stamped, c.stamped, tree.root(), where);
  tree.expect_unchanged_except(c.homes, where);
  EXPECT_EQ(vis, expected_vis) << where << ": " << show(vis);

  // A second run finds nothing left to stamp and changes nothing.
  EXPECT_EQ(stamp_home_subnet(tree.root(), one, vis), Names{}) << where << " (second run)";
  tree.expect_unchanged_except(c.homes, where + " (second run)");
  EXPECT_EQ(vis, expected_vis) << where << " (second run): " << show(vis);
}

TEST(StampHomeSubnet, EdgeCases) {
  for (const auto& c : cases()) run_case(c, c.what);
}

// Every case's perches side by side in one root (their folder names differ):
// each perch is judged on its own, whatever the others are, and the result
// follows the listing order.
TEST(StampHomeSubnet, AllCasesInOneRoot) {
  Case all{"all cases in one root", nullptr, {}, {}, {}};
  all.setup = [](Tree& t, VisibilityStore& v) {
    for (const auto& c : cases()) c.setup(t, v);
  };
  for (const auto& c : cases()) {
    all.stamped.insert(all.stamped.end(), c.stamped.begin(), c.stamped.end());
    all.homes.insert(c.homes.begin(), c.homes.end());
    all.sync.insert(c.sync.begin(), c.sync.end());
  }
  run_case(all, all.what);
}

// Only a node with exactly one subnet stamps, and it stamps that subnet's name.
TEST(StampHomeSubnet, OnlyWithExactlyOneSubnet) {
  struct Count {
    std::vector<SubnetRecord> subnets;
    std::optional<std::string> home;  // the stamp expected, if any
  };
  const Count counts[] = {
      {{}, std::nullopt},
      {{subnet("x"), subnet("y")}, std::nullopt},
      {{subnet("x"), subnet("y"), subnet("z")}, std::nullopt},
      {{subnet("solo")}, "solo"},
  };
  for (const auto& n : counts) {
    const auto where = std::to_string(n.subnets.size()) + " subnet(s)";
    Tree tree;
    tree.put("a");
    tree.put("b");
    VisibilityStore vis;
    auto stamped = stamp_home_subnet(tree.root(), n.subnets, vis);
    if (!n.home) {
      EXPECT_EQ(stamped, Names{}) << where;
      tree.expect_unchanged_except({}, where);
      // Nothing was even locked.
      EXPECT_FALSE(fs::exists(info_lock_path(tree.root() / "a"))) << where;
      EXPECT_EQ(vis, VisibilityStore{}) << where;
      continue;
    }
    expect_stamped(stamped, {"a", "b"}, tree.root(), where);
    tree.expect_unchanged_except({{"a", n.home}, {"b", n.home}}, where);
    EXPECT_EQ(vis.sync_subnets, (SyncMap{{"a", {*n.home}}, {"b", {*n.home}}})) << where;
  }
}

// ---- a change that lands between the first read and the stamp -----------------------

// Waits (bounded) until a thread waits for the lock file, so the stamping
// thread has done its first read and is about to stamp.
bool wait_for_lock_waiter(const fs::path& lock_file) {
  const auto give_up = platform::now_ms() + 5000;
  while (platform::now_ms() < give_up) {
    for (const auto& entry : testing::locks_on(lock_file)) {
      if (entry.waiting) return true;
    }
    platform::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// While the stamp waits for the lock, another writer changes the record the
// way a setter would. A plain whole-record write of what the stamp read first
// would undo that change; the locked stamp keeps it, and does not replace a
// home subnet that was set meanwhile.
TEST(StampHomeSubnet, KeepsAChangeMadeAfterItsFirstRead) {
  struct Race {
    const char* what;
    std::function<void(InfoJson&)> meanwhile;
    Names stamped;
    SyncMap sync;
  };
  const Race races[] = {
      {"a setter's change is kept", [](InfoJson& r) { r.status = "busy"; }, {"a"},
       {{"a", {"home"}}}},
      {"a home set meanwhile wins and is not listed",
       [](InfoJson& r) { r.home_subnet = "other"; }, {}, {}},
  };
  for (const auto& race : races) {
    Tree tree;
    tree.put("a");
    const auto folder = tree.root() / "a";
    InfoJson expected = *read_info(folder);
    race.meanwhile(expected);
    if (!expected.home_subnet) expected.home_subnet = "home";

    auto held = platform::FileLock::acquire(info_lock_path(folder));
    ASSERT_TRUE(held) << race.what;
    VisibilityStore vis;
    Names stamped;
    std::thread stamper([&] {
      const std::vector<SubnetRecord> one = {subnet("home")};
      stamped = stamp_home_subnet(tree.root(), one, vis);
    });
    const bool waiting = wait_for_lock_waiter(info_lock_path(folder));
    EXPECT_TRUE(waiting) << race.what << ": the stamp never waited for the lock";
    InfoJson changed = *read_info(folder);
    race.meanwhile(changed);
    EXPECT_TRUE(atomic_write(info_path_in(folder), *serialize_info(changed))) << race.what;
    held->release();
    stamper.join();

    EXPECT_EQ(stamped, race.stamped) << race.what;
    EXPECT_EQ(read_info(folder), expected) << race.what;
    EXPECT_EQ(vis.sync_subnets, race.sync) << race.what;
  }
}

// ---- ensure_sync_subnet -------------------------------------------------------------

TEST(EnsureSyncSubnet, SetsOnlyAMissingEntry) {
  VisibilityStore vis;
  ensure_sync_subnet(vis, "a", "home");
  vis.set_sync_subnets("b", {"x", "y"});
  vis.set_sync_subnets("c", {});
  ensure_sync_subnet(vis, "a", "other");
  ensure_sync_subnet(vis, "b", "home");
  ensure_sync_subnet(vis, "c", "home");
  EXPECT_EQ(vis.sync_subnets, (SyncMap{{"a", {"home"}}, {"b", {"x", "y"}}, {"c", {}}}));
  EXPECT_TRUE(vis.default_hide.empty());
  EXPECT_TRUE(vis.overrides.empty());
}

}  // namespace
}  // namespace kiv::store
