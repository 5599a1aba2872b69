/*
 * Tests the host that turns the perches on disk into registry adverts and keeps one registry per
 * subnet in memory and in snapshot files. Most tests lay out a home folder, call advertise_local
 * once per round, and compare the returned list with the host's registry, its files and its log
 * lines. Rounds build on each other: the host remembers what it advertised, which is how an erased
 * perch gets its offline row, and epochs must keep rising from round to round. Later tests cover
 * the shared epoch counter, the advertise-now marker and the atomic snapshot write, the last also
 * with two processes on one file.
 */
#include "kiv/feeds/registryhost.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "kiv/base/log_testing.hpp"
#include "kiv/lifecycle/resting.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/store/visibility.hpp"
#include "kiv/testing/child.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"
#include "registryhost_probe.hpp"

namespace kiv::feeds {
namespace {

using kiv::testing::read_file;
using kiv::testing::write_file;
using net::Status;

// The node the hosts under test run as; rows under the other id stand for a foreign node.
const std::string kNode = std::string(64, 'a');
const std::string kOther = std::string(64, 'b');

// A home folder with subnets, perches and adapters on disk.
class Home {
 public:
  fs::path root() const { return temp_.path(); }
  fs::path zezava() const { return store::zezava_dir(); }
  // The snapshot folder. Nothing here creates it, so its absence shows that a host wrote no file.
  fs::path dir() const { return store::identity_dir() / kRegistryDirName; }

  // Replaces the whole subnet store, keeping the order given, which the order of the adverts
  // follows. Names are not checked, so a test can store ones that are unfit as file names.
  void subnets(std::vector<std::string> names) {
    store::SubnetStore s;
    for (auto& name : names) {
      store::SubnetRecord record;
      record.name = name;
      record.seed_hex = std::string(40, '0');
      record.epoch = 1;
      s.subnets.push_back(std::move(record));
    }
    // In a helper, ASSERT leaves only the helper: the failure is recorded, but the calling test
    // runs on.
    ASSERT_TRUE(store::save_subnets(s));
  }

  // Writing the same id again replaces its record. The checks use EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  fs::path perch(const std::string& id, const std::string& type, std::optional<std::string> status = "online") {
    const fs::path folder = store::perch_dir(id);
    fs::create_directories(folder);
    auto record = store::InfoJson::make(id, "0", 1, "sess", type);
    record.status = std::move(status);
    EXPECT_TRUE(store::write_info(folder, record));
    return folder;
  }

  // Builds a manifest in a source folder and registers the adapter from there. An empty broadcast
  // leaves the key out of the manifest, which is a different case from an empty value.
  void shell_adapter(const std::string& name, const std::string& broadcast) {
    const fs::path source = root() / "src" / name;
    write_file(source / "manifest.toml",
               "[adapter]\nname = \"" + name + "\"\nkind = \"shell\"\nversion = \"1\"\n"
               "min_kiv_core_version = \"0\"\n[shell]\nspawn = \"p\"\n" +
                   (broadcast.empty() ? "" : "broadcast = \"" + broadcast + "\"\n"));
    ASSERT_TRUE(runtime::register_adapter(store::adapters_dir(), source, 1));
  }

  // Each call reads the node epoch from disk again, so a new host carries on from the epochs an
  // earlier one saved.
  RegistryHost host(bool labelled = true) {
    RegistryHost host(kNode, store::read_node_epoch(), dir());
    // The operand of a conditional expression is not moved implicitly on return, so the unlabelled
    // arm has to say std::move itself.
    return labelled ? std::move(host).with_node_label("box-1") : std::move(host);
  }

 private:
  kiv::testing::TempHome temp_;
};

// Returns a pointer into items, or null when no row matches, so the list must be a named variable
// that outlives the pointer. Labels are passed over.
const RegistryUpdate* row_of(const std::vector<RegistryAdvert>& items, std::string_view subnet,
                             std::string_view id) {
  for (const auto& item : items) {
    const auto* row = std::get_if<RegistryUpdate>(&item);
    if (row && row->subnet == subnet && row->endpoint_id == id) return row;
  }
  return nullptr;
}

// Offline rows for erased perches are RegistryUpdates too and are counted.
std::size_t count_rows(const std::vector<RegistryAdvert>& items) {
  return std::count_if(items.begin(), items.end(),
                       [](const auto& i) { return std::holds_alternative<RegistryUpdate>(i); });
}

std::vector<std::string> lines_with(kiv::log::LogCapture& capture, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& line : capture.lines()) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// The text with every `"epoch": <digits>` written `"epoch": 0`.
std::string zero_epochs(std::string text) {
  // The space after the colon matches the indented form the snapshots are written in; the compact
  // wire form would not match.
  const std::string key = "\"epoch\": ";
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    // Stepping past the key also moves the next search on, so a replaced number is not found again
    // and the loop ends. For example, "epoch": 17 becomes "epoch": 0, and the search resumes at
    // that 0.
    at += key.size();
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    text.replace(at, end - at, "0");
  }
  return text;
}

// Lists folders as well as files, as relative paths. Directory iteration has no fixed order, so
// the result is sorted before it is compared.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    out.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the fixture home -------------------------------------------------------------------

TEST(AdvertiseLocal, FixtureHomeGivesRowsHealsAndLabelsInOrderAndGoldenSnapshots) {
  Home home;
  home.subnets({"home", "lab"});
  const fs::path alpha = home.perch("alpha", "ready_agent");
  // alpha has its own resources and activity time, while beta has neither and is at rest, so the
  // golden files cover both set and missing fields.
  ASSERT_TRUE(store::set_info_resources(alpha, "gpu box"));
  ASSERT_TRUE(store::set_info_last_active(alpha, 7000));
  const fs::path beta = home.perch("beta", "live_agent");
  ASSERT_TRUE(lifecycle::persist_rest_state(beta, lifecycle::RestState::Dormant, 5));
  home.perch("gone", "ready_agent");
  // One adapter for each broadcast setting: subnet, same-node and none given.
  home.shell_adapter("viewer", "subnet");
  home.shell_adapter("mirror", "same-node");
  home.shell_adapter("plain", "");
  write_file(home.root() / "daemon.json", R"({"resources_blurb": "shared blurb"})");
  auto host = std::move(home.host()).with_machine_id("m1");

  // A first round knows "gone"; its perch is then erased.
  (void)host.advertise_local(home.zezava());
  fs::remove_all(store::perch_dir("gone"));
  // Created after the first round, so the second round mixes known perches with a new one.
  const fs::path gamma = home.perch("gamma", "ready_agent", "busy");

  kiv::log::LogCapture capture;
  const auto items = host.advertise_local(home.zezava());

  // Rows perch by perch in listing order, each in subnet order; then heals
  // subnet by subnet; then labels. Epochs rise by one through the list.
  std::vector<std::pair<std::string, std::string>> want_rows;
  // The expected order is taken from list_perches itself, so the test does not assume how perches
  // are sorted.
  for (const auto& id : store::list_perches(home.zezava())) {
    for (const char* subnet : {"home", "lab"}) want_rows.emplace_back(subnet, id);
  }
  // With alpha, beta and gamma in two subnets there are six rows, at 0 to 5. The two heals follow
  // at 6 and 7 and the two labels at 8 and 9, ten items in all.
  ASSERT_EQ(items.size(), want_rows.size() + 2 + 2);
  for (std::size_t i = 0; i < want_rows.size(); ++i) {
    const auto& row = std::get<RegistryUpdate>(items[i]);
    EXPECT_EQ(std::pair(row.subnet, row.endpoint_id), want_rows[i]) << i;
  }
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& heal = std::get<RegistryUpdate>(items[want_rows.size() + i]);
    EXPECT_EQ(heal.subnet, i == 0 ? "home" : "lab");
    EXPECT_EQ(heal.endpoint_id, "gone");
    EXPECT_EQ(heal.instance.status, Status::Offline);
    const auto& label = std::get<NodeLabelUpdate>(items[want_rows.size() + 2 + i]);
    // The expected label borrows the actual epoch, so this compares only the other fields; the
    // loop below checks the epochs.
    EXPECT_EQ(label, (NodeLabelUpdate{i == 0 ? "home" : "lab", kNode, "box-1", label.epoch}));
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    EXPECT_EQ(advert_epoch(items[i]), advert_epoch(items[i - 1]) + 1) << debug_text(items[i]);
  }
  EXPECT_EQ(lines_with(capture, "ROSTER_GHOST_HEAL:"),
            (std::vector<std::string>{"ROSTER_GHOST_HEAL:home: erased perch advertised offline",
                                      "ROSTER_GHOST_HEAL:lab: erased perch advertised offline"}));

  // Each snapshot holds what was returned, and apart from the epochs it is
  // the golden file byte for byte.
  for (const char* subnet : {"home", "lab"}) {
    const std::string text = read_file(home.dir() / (std::string(subnet) + ".json"));
    auto registry = net::read_registry(text);
    ASSERT_TRUE(registry) << text;
    for (const char* id : {"alpha", "beta", "gamma"}) {
      ASSERT_EQ(registry->instances(id).size(), 1u) << id;
      EXPECT_EQ(registry->instances(id)[0], row_of(items, subnet, id)->instance) << id;
    }
    const std::string golden =
        read_file(kiv::testing::source_dir() / "kiv-feeds/tests/golden" / (std::string(subnet) + ".json"));
    // Epochs depend on how many adverts came before, so they are set to 0 before the comparison.
    EXPECT_EQ(zero_epochs(text), golden) << text;
  }
  // The exact list also proves that no temporary file stays behind.
  EXPECT_EQ(files_in(home.dir()), (std::vector<std::string>{"home.json", "lab.json"}));

  // A second round gives every item a greater epoch.
  const auto again = host.advertise_local(home.zezava());
  // Six rows and two labels make eight. The erased perch is already stored as offline, so it is
  // not announced again.
  ASSERT_EQ(again.size(), want_rows.size() + 2);  // healed once only
  // Epochs rise through each list, so the first new one exceeding the last old one puts the whole
  // second round above the first.
  EXPECT_GT(advert_epoch(again.front()), advert_epoch(items.back()));
  for (std::size_t i = 0; i < want_rows.size(); ++i) {
    EXPECT_GT(advert_epoch(again[i]), advert_epoch(items[i]));
  }
}

// ---- one row's fields -------------------------------------------------------------------

TEST(AdvertiseLocal, RowFieldsFollowThePerchRecordAndTheHost) {
  Home home;
  home.subnets({"home"});
  write_file(home.root() / "daemon.json", R"({"resources_blurb": "shared blurb"})");
  const fs::path own = home.perch("own", "ready_agent");
  ASSERT_TRUE(store::set_info_resources(own, "my blurb"));
  ASSERT_TRUE(store::set_info_last_active(own, 7000));
  home.perch("bare", "live_agent");

  struct Case {
    bool labelled;
    std::optional<std::string> label;
  };
  // Both cases use the same home but a new host each. The perch edits made in the body are undone
  // at its end, or the second pass would start from the wrong values.
  for (const Case& c : {Case{true, "box-1"}, Case{false, std::nullopt}}) {
    SCOPED_TRACE(c.labelled);
    auto host = home.host(c.labelled);
    const auto first = host.advertise_local(home.zezava());
    const auto* own_row = row_of(first, "home", "own");
    const auto* bare_row = row_of(first, "home", "bare");
    ASSERT_TRUE(own_row && bare_row);
    EXPECT_EQ(own_row->instance.node_label, c.label);
    EXPECT_EQ(own_row->instance.endpoint_type, "ready_agent");
    EXPECT_EQ(own_row->instance.last_active_ms, 7000u);
    EXPECT_EQ(own_row->instance.resources, "my blurb");
    EXPECT_EQ(bare_row->instance.endpoint_type, "live_agent");
    // A perch without a recorded activity time advertises none, not 0.
    EXPECT_EQ(bare_row->instance.last_active_ms, std::nullopt);
    // The daemon's shared blurb stands in only where the perch has no resources of its own.
    EXPECT_EQ(bare_row->instance.resources, "shared blurb");
    EXPECT_EQ(host.registry("home")->instances("own")[0], own_row->instance);
    // Labels are the only items that are not rows, so the two counts agree exactly when the host
    // has no label.
    EXPECT_EQ(count_rows(first) == first.size(), !c.labelled);
    if (c.labelled) {
      EXPECT_EQ(std::get<NodeLabelUpdate>(first.back()).label, "box-1");
      EXPECT_EQ(host.registry("home")->node_labels().at(kNode).label, "box-1");
    }

    ASSERT_TRUE(store::set_info_last_active(own, 9000));
    ASSERT_TRUE(store::set_info_resources(own, "new blurb"));
    // The host must read the perch record again in each round, because these edits reach it only
    // through the disk.
    const auto second = host.advertise_local(home.zezava());
    const auto* changed = row_of(second, "home", "own");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->instance.last_active_ms, 9000u);
    EXPECT_EQ(changed->instance.resources, "new blurb");
    EXPECT_GT(changed->instance.epoch, own_row->instance.epoch);
    ASSERT_TRUE(store::set_info_last_active(own, 7000));
    ASSERT_TRUE(store::set_info_resources(own, "my blurb"));
  }
}

// Each step rewrites the same perch and runs one round on the same host, so a status left over
// from the step before would show.
TEST(AdvertiseLocal, StatusFollowsLivenessAndRestState) {
  Home home;
  home.subnets({"home"});
  const fs::path perch = home.perch("agent", "ready_agent");
  auto host = home.host(false);
  struct Step {
    std::optional<lifecycle::RestState> rest;
    std::string status;
    Status want;
  };
  // Liveness outranks the rest state: a perch that is offline or stopped is Dormant, even when its
  // rest state says Active or Suspended. Status Offline does not occur here, as the perch folder
  // still exists.
  const Step steps[] = {
      {std::nullopt, "online", Status::Active},
      {lifecycle::RestState::Dormant, "online", Status::Dormant},
      {lifecycle::RestState::Suspended, "online", Status::Suspended},
      {lifecycle::RestState::Active, "online", Status::Active},
      {lifecycle::RestState::Active, "offline", Status::Dormant},
      {lifecycle::RestState::Suspended, "stopped", Status::Dormant},
  };
  std::uint64_t last_epoch = 0;
  for (const auto& step : steps) {
    if (step.rest) {
      // With no rest state given, nothing is written, so the first step covers a perch that never
      // had one.
      ASSERT_TRUE(lifecycle::persist_rest_state(perch, *step.rest, 1));
    }
    ASSERT_TRUE(store::set_info_status(perch, step.status));
    const auto items = host.advertise_local(home.zezava());
    ASSERT_EQ(items.size(), 1u);
    const auto& row = std::get<RegistryUpdate>(items[0]).instance;
    EXPECT_EQ(row.status, step.want) << step.status;
    // The epoch rises even when the status repeats, as in the last two steps.
    EXPECT_GT(row.epoch, last_epoch);
    last_epoch = row.epoch;
  }
}

TEST(AdvertiseLocal, HiddenPerchIsNeitherStoredNorAdvertised) {
  Home home;
  home.subnets({"home"});
  home.perch("shown", "ready_agent");
  home.perch("secret", "ready_agent");
  store::VisibilityStore visibility;
  // Hides one perch in one subnet; the other perch shows that the rest of the round goes on as
  // usual.
  visibility.set_visibility_override("secret", "home", true);
  ASSERT_TRUE(store::save_visibility(visibility));
  auto host = home.host();

  const auto first = host.advertise_local(home.zezava());
  EXPECT_TRUE(row_of(first, "home", "shown"));
  EXPECT_FALSE(row_of(first, "home", "secret"));
  EXPECT_TRUE(std::holds_alternative<NodeLabelUpdate>(first.back()));
  EXPECT_TRUE(host.registry("home")->instances("secret").empty());
  const auto second = host.advertise_local(home.zezava());
  EXPECT_GT(row_of(second, "home", "shown")->instance.epoch, row_of(first, "home", "shown")->instance.epoch);
  auto snapshot = net::read_registry(read_file(home.dir() / "home.json"));
  ASSERT_TRUE(snapshot);
  // Read back from the file, since a hidden id must not reach the disk either.
  EXPECT_EQ(snapshot->ids(), std::vector<std::string>{"shown"});

  // A visibility store that cannot be read hides every endpoint, and is left
  // as it is for the user.
  write_file(store::visibility_json_path(), "{not json");
  const auto blind = host.advertise_local(home.zezava());
  // Heals would count as rows too, so this also shows that "shown", advertised before and still on
  // disk, is not announced as offline. Labels are not counted here.
  EXPECT_EQ(count_rows(blind), 0u);
}

TEST(AdvertiseLocal, ErasedPerchIsHealedOfflineOnce) {
  Home home;
  home.subnets({"home"});
  home.perch("short", "ready_agent");
  // Without a label the list holds rows only, so the sizes below count them directly.
  auto host = home.host(false);
  EXPECT_EQ(std::get<RegistryUpdate>(host.advertise_local(home.zezava())[0]).instance.status, Status::Active);
  fs::remove_all(store::perch_dir("short"));

  kiv::log::LogCapture capture;
  const auto healed = host.advertise_local(home.zezava());
  ASSERT_EQ(healed.size(), 1u);
  const auto& heal = std::get<RegistryUpdate>(healed[0]);
  EXPECT_EQ(heal.endpoint_id, "short");
  // The offline row keeps nothing but node, status and epoch. Its epoch is copied from the result,
  // so the comparison covers the other fields.
  EXPECT_EQ(heal.instance, (net::Instance{kNode, Status::Offline, heal.instance.epoch, {}, {}, {}, {}, {}, {}}));
  EXPECT_EQ(host.registry("home")->instances("short")[0].status, Status::Offline);
  EXPECT_TRUE(host.registry("home")->live_resources([](std::string_view) { return false; }).empty());
  // A third round finds the id already offline and returns nothing, so the single log line below
  // stands for both rounds.
  EXPECT_TRUE(host.advertise_local(home.zezava()).empty());
  EXPECT_EQ(lines_with(capture, "ROSTER_GHOST_HEAL:").size(), 1u);
}

// ---- collisions -------------------------------------------------------------------------

TEST(AdvertiseLocal, NewIdHeldByAnotherNodeIsRefusedWithOneLine) {
  Home home;
  home.subnets({"home"});
  home.perch("shared", "ready_agent");
  // Another node's row reaches the host first, as a peer's feed would put it.
  auto fresh = home.host(false);
  // The foreign row has to be in place before the first round: a new id is refused, while an id
  // this node already advertises keeps updating.
  RegistryHostProbe::merge(fresh, "home", "shared", net::Instance{kOther, Status::Active, 1, {}, {}, {}, {}, {}, {}});

  kiv::log::LogCapture capture;
  const auto items = fresh.advertise_local(home.zezava());
  EXPECT_EQ(count_rows(items), 0u);
  // One instance means the foreign row stayed and no local one was stored beside it.
  EXPECT_EQ(fresh.registry("home")->instances("shared").size(), 1u);
  EXPECT_EQ(lines_with(capture, "REGISTRY_COLLISION:"),
            std::vector<std::string>{"REGISTRY_COLLISION:home:endpoint id 'shared' already exists in this "
                                     "subnet on node(s): " + kOther});
}

// A foreign row stored under an id this node advertises already must not
// freeze this node's row: it is still updated, and the line still written.
TEST(AdvertiseLocal, OwnRowKeepsUpdatingAfterAForeignRowJoinsItsId) {
  Home home;
  home.subnets({"home"});
  home.perch("shared", "ready_agent");
  auto host = home.host(false);
  const auto first = host.advertise_local(home.zezava());
  // Same foreign row as in the test above, but merged after this node's first round, which is what
  // changes the outcome.
  RegistryHostProbe::merge(host, "home", "shared", net::Instance{kOther, Status::Active, 1, {}, {}, {}, {}, {}, {}});

  kiv::log::LogCapture capture;
  const auto second = host.advertise_local(home.zezava());
  ASSERT_EQ(second.size(), 1u);
  const auto& row = std::get<RegistryUpdate>(second[0]).instance;
  EXPECT_GT(row.epoch, std::get<RegistryUpdate>(first[0]).instance.epoch);
  const auto registry = host.registry("home");
  const auto stored = registry->instances("shared");
  ASSERT_EQ(stored.size(), 2u);
  // Two nodes can hold one id side by side. This node's row comes first and is the one just
  // returned, so the update reached the registry.
  EXPECT_EQ(stored[0], row);
  EXPECT_EQ(lines_with(capture, "REGISTRY_COLLISION:home:endpoint id 'shared'").size(), 1u);
}

// ---- subnets and epochs ----------------------------------------------------------------

TEST(AdvertiseLocal, SubnetCountShapesTheResult) {
  {
    Home home;
    home.perch("alpha", "ready_agent");
    auto host = home.host();
    // Adverts are made per subnet, so without one even the labelled host returns no label, and the
    // snapshot folder is not created.
    EXPECT_TRUE(host.advertise_local(home.zezava()).empty());
    EXPECT_FALSE(fs::exists(home.dir()));
  }
  {
    // The block above has closed, so its home is gone before this one is made.
    Home home;
    home.subnets({"one", "two"});
    home.perch("alpha", "ready_agent");
    auto host = home.host(false);
    const auto items = host.advertise_local(home.zezava());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(std::get<RegistryUpdate>(items[0]).subnet, "one");
    EXPECT_EQ(std::get<RegistryUpdate>(items[1]).subnet, "two");
    // Each subnet's row takes its own epoch, even though both describe the same perch.
    EXPECT_EQ(advert_epoch(items[1]), advert_epoch(items[0]) + 1);
  }
}

TEST(RegistryHost, WithEpochSharesTheNodeCounter) {
  kiv::testing::TempHome home;
  RegistryHost host(kNode, store::read_node_epoch(), store::identity_dir() / "registry");
  // with_epoch hands the callback the host's own counter, and its result comes back wrapped, hence
  // the dereference. A fresh home starts counting at 1.
  EXPECT_EQ(*host.with_epoch([](store::EpochCounter& c) { return store::bump_epoch(c); }), 1u);
  EXPECT_EQ(*host.with_epoch([](store::EpochCounter& c) { return store::bump_epoch(c); }), 2u);
  EXPECT_EQ(*host.with_epoch([](store::EpochCounter& c) { return store::bump_epoch(c); }), 3u);
  // The counter read from disk already stands at 3, so each bump was saved, and the next one
  // continues with 4 and repeats no epoch.
  auto reopened = store::read_node_epoch();
  EXPECT_EQ(reopened.value, 3u);
  EXPECT_EQ(store::bump_epoch(reopened), 4u);
}

// ---- files ------------------------------------------------------------------------------

TEST(RegistryHost, NoRegistryWritesNoFileEvenWithHeardEntries) {
  Home home;
  auto host = home.host();
  RegistryHostProbe::hear(host, kOther, 5);
  // Heard entries alone do not bring the folder into being; a registry must exist first.
  host.persist_snapshots();
  EXPECT_FALSE(fs::exists(home.dir()));

  home.subnets({"home"});
  (void)host.advertise_local(home.zezava());
  // The entry heard before any subnet existed was kept in memory and is written along with the
  // first snapshot.
  EXPECT_EQ(read_file(RegistryHost::heard_path(home.dir())), "{\n  \"" + kOther + "\": 5\n}");
  // Snapshots are named after the subnet plus .json, so a subnet called "heard" cannot clash with
  // heard.meta.
  EXPECT_EQ(files_in(home.dir()), (std::vector<std::string>{"heard.meta", "home.json"}));
}

TEST(RegistryHost, AdvertiseNowMarkerIsMadeWithItsFolderAndTakenOnce) {
  Home home;
  const fs::path marker = store::identity_dir() / "advertise-now";
  ASSERT_FALSE(fs::exists(store::identity_dir()));
  RegistryHost::request_advertise_now();
  // A second request before the first is taken adds nothing: one marker stands for both.
  RegistryHost::request_advertise_now();
  EXPECT_EQ(read_file(marker), "");
  EXPECT_TRUE(fs::exists(marker));
  // Taking the marker removes it, so the second take finds nothing and returns false.
  EXPECT_TRUE(RegistryHost::take_advertise_now(marker));
  EXPECT_FALSE(RegistryHost::take_advertise_now(marker));
}

TEST(RegistryHost, SubnetsThatCannotNameAFileStayInMemory) {
  Home home;
  // A name that climbs out of the folder, one with a separator, an empty one, and one that fits.
  home.subnets({"../x", "a/b", "", "good"});
  home.perch("alpha", "ready_agent");
  auto host = home.host(false);
  kiv::log::LogCapture capture;
  const auto items = host.advertise_local(home.zezava());
  // A refused name only loses its file: the perch is still advertised in each of the four subnets.
  EXPECT_EQ(items.size(), 4u);
  (void)host.advertise_local(home.zezava());
  // Two rounds give one line per refused name. The lines come in name order, the empty name first,
  // not in the order the subnets were stored.
  EXPECT_EQ(lines_with(capture, "REGISTRY_SUBNET_NAME_REFUSED:"),
            (std::vector<std::string>{"REGISTRY_SUBNET_NAME_REFUSED:", "REGISTRY_SUBNET_NAME_REFUSED:../x",
                                      "REGISTRY_SUBNET_NAME_REFUSED:a/b"}));
  EXPECT_EQ(files_in(store::identity_dir()),
            (std::vector<std::string>{"epoch", "registry", "registry/good.json", "subnet.json"}));
  // Joined to the registry folder unchecked, "../x" would have landed here, one level up.
  EXPECT_FALSE(fs::exists(home.root() / "identity/x.json"));
  EXPECT_TRUE(host.registry("a/b")->instances("alpha").size() == 1);
}

TEST(RegistryHost, SnapshotWriteGivesUpAfterFiveRenamesAndKeepsTheTarget) {
  kiv::testing::TempDir dir;
  const fs::path target = dir.path() / "home.json";
  // A folder with something in it cannot be replaced by renaming a file onto it, so each attempt
  // is certain to fail.
  fs::create_directories(target / "kept");
  std::vector<std::chrono::milliseconds> sleeps;
  SnapshotWriteOptions options;
  // Records the waits instead of sleeping, so the test is quick and can check the exact delays.
  options.sleep = [&](std::chrono::milliseconds ms) { sleeps.push_back(ms); };
  auto written = RegistryHost::write_snapshot_atomic(target, "{}", options);
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().message.empty());
  using std::chrono::milliseconds;
  // Five attempts have four gaps between them, each twice the one before: 20 + 40 + 80 + 160 = 300
  // ms in total. There is no wait after the last failure.
  EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(20), milliseconds(40), milliseconds(80),
                                               milliseconds(160)}));
  EXPECT_TRUE(fs::is_directory(target / "kept"));
  // After giving up, the old target is intact and the temporary file has been removed.
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"home.json", "home.json/kept"}));

  fs::remove_all(target);
  sleeps.clear();
  ASSERT_TRUE(RegistryHost::write_snapshot_atomic(target, "{\n}", options));
  EXPECT_EQ(read_file(target), "{\n}");
  // With the target out of the way the first rename succeeds, so there is no delay at all.
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"home.json"});
}

TEST(RegistryHost, TwoProcessesWritingOneSnapshotNeverLeaveATornFile) {
  kiv::testing::TempDir dir("kiv-snap", kiv::testing::ScratchMedium::memory);
  const fs::path target = dir.path() / "home.json";
  // The child works on the same target path while this process runs its own loop.
  auto child = kiv::testing::spawn_child(KIV_SNAPSHOT_WRITER, {target.string(), "200", "child"});
  ASSERT_TRUE(child);
  int reads = 0;
  for (int i = 0; i < 200; ++i) {
    net::SubnetRegistry registry;
    // The long label makes the text large, so a file mixed from two writes would be more likely to
    // show as unreadable JSON.
    registry.upsert_node_label("parent", std::string(300, 'y'), static_cast<std::uint64_t>(i + 1));
    ASSERT_TRUE(RegistryHost::write_snapshot_atomic(target, json::to_pretty(registry.to_json())));
    const std::string text = read_file(target);
    // Either process may have written last, so the test asks only that the text parses, not whose
    // it is.
    EXPECT_TRUE(net::read_registry(text)) << text;
    ++reads;
  }
  // The child must have ended before the folder is listed, or a temporary file it was still using
  // could show up.
  EXPECT_EQ(kiv::testing::wait_code(*child), 0);
  EXPECT_TRUE(net::read_registry(read_file(target)));
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"home.json"});
  EXPECT_EQ(reads, 200);
}

}  // namespace
}  // namespace kiv::feeds
