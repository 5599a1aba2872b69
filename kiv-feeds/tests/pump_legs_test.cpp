// The registry leg (marker wake, sweep with seed rotation, advertisement,
// rows per subnet) and the notification leg, in a temporary home.
#include "kiv/feeds/pump_legs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/feeds/registry_wire.hpp"
#include "kiv/lifecycle/resting.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/rotation.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"
#include "notif_rows.hpp"

namespace kiv::feeds {
namespace {

using namespace std::chrono_literals;
using kiv::testing::read_file;

// Puts subnet and pending-rotation files on disk through the store, runs a sweep or a worker step,
// then reads the files back, so the checks see what was really saved. Sweeps are called directly
// with a chosen wall value, or through the worker's round, which takes it from an injected
// function. Peer traffic goes to a recording link, and the captured bytes are parsed again or
// compared with the feed built from the database. Log lines and the record of fired rotations live
// in the fixture, so that several sweeps in one test share them.
const std::string kNode = std::string(64, 'a');
const std::string kSeedHome = std::string(40, '1');
const std::string kSeedWork = std::string(40, '2');

// Streams opened and bytes sent, nothing else.
class RecordingLink final : public PeerLink {
 public:
  // The first stream is 41, the next 42. These differ from the connection numbers the tests use, 9
  // and 3, so a connection passed where a stream belongs is noticed.
  std::expected<std::uint64_t, IoError> open_stream(std::uint64_t conn) override {
    opened.push_back(conn);
    return 40 + opened.size();
  }
  StepResult send(std::uint64_t stream, std::string_view bytes, bool finish) override {
    if (stream != 40 + opened.size()) return std::unexpected(IoError::make(IoErrorKind::other, "not the open stream"));
    // Appending keeps a feed whole even if it arrives in several sends. The parameter hides the
    // member, hence this->.
    this->bytes += bytes;
    // Holds the flag of the latest send, so it ends true only if the last one closed the stream.
    finished = finish;
    return {};
  }
  std::vector<std::uint64_t> opened;
  std::string bytes;
  bool finished = false;
};

class PumpLegs : public ::testing::Test {
 protected:
  fs::path subnets_path() const { return store::subnet_json_path(); }
  fs::path rotations_path() const { return store::identity_dir() / store::kRotationPendingFile; }

  // Saves a store holding exactly these subnets. Each record starts at epoch 1, so a single
  // rotation shows as epoch 2 and a second one would show as 3.
  void subnets(std::vector<std::pair<std::string, std::string>> named) {
    store::SubnetStore s;
    for (auto& [name, seed] : named) {
      store::SubnetRecord record;
      record.name = name;
      record.seed_hex = seed;
      record.epoch = 1;
      record.created = "0";
      s.subnets.push_back(std::move(record));
    }
    // ASSERT_TRUE needs a void function and returns from this helper only. The calling test goes
    // on, already marked as failed.
    ASSERT_TRUE(store::save_subnets(s));
  }
  // Deadlines are on the same scale as the time handed to the sweep: at 1000, an entry for 1000 is
  // due and one for 5000 is not.
  void pending(std::vector<std::pair<std::string, std::uint64_t>> entries) {
    store::RotationPending p;
    for (auto& [name, deadline] : entries) p.set_pending_rotation(name, {"revoked"}, deadline);
    ASSERT_TRUE(store::save_rotations_at(p, rotations_path()));
  }
  std::vector<std::string> pending_names() const {
    std::vector<std::string> names;
    for (const auto& [name, _] : store::load_rotations_at(rotations_path()).subnets) names.push_back(name);
    return names;
  }
  // Returns a reference into s, so s has to live as long as the result is used. The name must be
  // in the store.
  const store::SubnetRecord& record(const store::SubnetStore& s, std::string_view name) {
    const auto* found = store::find_subnet(s, name);
    EXPECT_TRUE(found) << name;
    return *found;
  }
  void perch(const std::string& id) {
    const fs::path folder = store::perch_dir(id);
    fs::create_directories(folder);
    auto info = store::InfoJson::make(id, "0", 1, "sess", "ready_agent");
    info.status = "online";
    ASSERT_TRUE(store::write_info(folder, info));
  }
  // With the default wall value of 1000, a round fires pending entries whose deadline is 1000 or
  // less. The worker's log writes to this fixture, and the host is passed by reference, so tests
  // declare the host before the worker.
  RegistryWorker worker(RegistryHost& host, std::function<std::uint64_t()> wall = [] { return 1000; }) {
    return RegistryWorker(host,
                          {store::zezava_dir(), subnets_path(), rotations_path(),
                           lifecycle::advertise_now_marker_path()},
                          30s, 300s, [this](std::string_view l) { lines.emplace_back(l); }, std::move(wall));
  }
  RegistryHost host() {
    return RegistryHost(kNode, store::read_node_epoch(), store::identity_dir() / kRegistryDirName)
        .with_node_label("box-1");
  }

  // Declared first, so the temporary home is built before the other members and removed after
  // them.
  kiv::testing::TempHome home_;
  std::vector<std::string> lines;
  // Memory of rotations already saved, carried from one sweep to the next. Without it, an entry
  // still in the pending file would turn the seed again.
  FiredRotations fired;
  PumpLog log = [this](std::string_view l) { lines.emplace_back(l); };
};

// Two requests before a poll collapse into one wake, and the poll that sees the marker uses it up.
TEST_F(PumpLegs, TheMarkerWakesTheRegistryLegOnce) {
  auto h = host();
  auto leg = worker(h);
  EXPECT_FALSE(leg.poll_wake());
  lifecycle::request_advertise_now();
  lifecycle::request_advertise_now();
  EXPECT_TRUE(leg.poll_wake());
  EXPECT_FALSE(leg.poll_wake());
}

TEST_F(PumpLegs, ADueRotationTurnsTheSeedAndLeavesTheOthersPending) {
  subnets({{"home", kSeedHome}, {"work", kSeedWork}});
  pending({{"home", 1000}, {"work", 5000}});
  // A deadline equal to now is due.
  fire_due_rotations(subnets_path(), rotations_path(), 1000, fired, log);
  const auto after = store::load_subnets();
  EXPECT_EQ(record(after, "home").epoch, 2u);
  EXPECT_EQ(record(after, "home").prev_seed_hex, kSeedHome);
  // Only the difference from the old seed is checked, because the test does not fix the new value.
  EXPECT_NE(record(after, "home").seed_hex, kSeedHome);
  EXPECT_EQ(record(after, "work").epoch, 1u);
  EXPECT_EQ(record(after, "work").seed_hex, kSeedWork);
  EXPECT_EQ(pending_names(), (std::vector<std::string>{"work"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"SEED_ROTATED:home:epoch=2 (revoke window closed)"}));
}

// The entry is dropped although nothing was rotated; if it stayed, each later sweep would report
// the same skip again.
TEST_F(PumpLegs, ARotationOfAnUnknownSubnetIsSkippedAndDropped) {
  subnets({{"home", kSeedHome}});
  pending({{"gone", 10}});
  const auto before = read_file(subnets_path());
  fire_due_rotations(subnets_path(), rotations_path(), 1000, fired, log);
  EXPECT_EQ(lines, (std::vector<std::string>{"SEED_ROTATE_SKIP:gone: subnet not found: gone"}));
  EXPECT_EQ(read_file(subnets_path()), before);
  EXPECT_TRUE(pending_names().empty());
}

TEST_F(PumpLegs, NothingDueWritesNeitherFile) {
  subnets({{"home", kSeedHome}});
  pending({{"home", 5000}});
  // Write times are compared because rewriting identical content would leave the bytes equal and
  // go unnoticed.
  const auto stamps = std::pair{fs::last_write_time(subnets_path()), fs::last_write_time(rotations_path())};
  fire_due_rotations(subnets_path(), rotations_path(), 4999, fired, log);
  EXPECT_EQ(std::pair(fs::last_write_time(subnets_path()), fs::last_write_time(rotations_path())), stamps);
  EXPECT_TRUE(lines.empty());
}

// The subnet store is saved before the pending file. When that first save fails, the pending entry
// stays and nothing is recorded as fired, so a later sweep can try the whole rotation again.
TEST_F(PumpLegs, AStoreThatCannotBeSavedLeavesBothFiles) {
  subnets({{"home", kSeedHome}});
  pending({{"home", 10}});
  const auto subnets_before = read_file(subnets_path());
  const auto pending_before = read_file(rotations_path());
  // The store's temporary file cannot be made where a folder stands.
  fs::create_directories(store::temp_path_for(subnets_path()) / "blocker");
  fire_due_rotations(subnets_path(), rotations_path(), 1000, fired, log);
  ASSERT_EQ(lines.size(), 2u);
  // This line is logged before the save is attempted, so it appears even though the file still
  // holds epoch 1.
  EXPECT_EQ(lines[0], "SEED_ROTATED:home:epoch=2 (revoke window closed)");
  EXPECT_TRUE(lines[1].starts_with("SEED_ROTATE_FAIL: subnet store io: ")) << lines[1];
  EXPECT_EQ(read_file(subnets_path()), subnets_before);
  EXPECT_EQ(read_file(rotations_path()), pending_before);
  EXPECT_TRUE(fired.empty());
}

// Here the new seed reaches disk, but the entry for home cannot be removed. The next sweep still
// finds it due, and only the shared fired record keeps the epoch at 2.
TEST_F(PumpLegs, APendingFileThatCannotBeSavedDoesNotRotateTwice) {
  subnets({{"home", kSeedHome}});
  pending({{"home", 10}});
  const fs::path blocker = store::temp_path_for(rotations_path()) / "blocker";
  fs::create_directories(blocker);
  fire_due_rotations(subnets_path(), rotations_path(), 1000, fired, log);
  const auto rotated = store::load_subnets();
  EXPECT_EQ(record(rotated, "home").epoch, 2u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SEED_ROTATED:home:epoch=2 (revoke window closed)");
  EXPECT_TRUE(lines[1].starts_with("SEED_ROTATE_FAIL: ")) << lines[1];

  // Next rounds retry the pending file only: the seed stays as rotated.
  lines.clear();
  fire_due_rotations(subnets_path(), rotations_path(), 2000, fired, log);
  EXPECT_EQ(store::load_subnets(), rotated);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("SEED_ROTATE_FAIL: ")) << lines[0];
  EXPECT_EQ(pending_names(), (std::vector<std::string>{"home"}));

  // The folder standing at the temporary file's path has to go, not just the blocker inside it.
  fs::remove_all(blocker.parent_path());
  lines.clear();
  // The retry now succeeds: the entry goes, with no second rotation and no log line.
  fire_due_rotations(subnets_path(), rotations_path(), 3000, fired, log);
  EXPECT_EQ(store::load_subnets(), rotated);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(pending_names().empty());
}

TEST_F(PumpLegs, ARoundRotatesAdvertisesAndSendsEachPeerItsSubnetOnly) {
  subnets({{"home", kSeedHome}, {"work", kSeedWork}});
  pending({{"home", 10}});
  perch("alpha");
  auto h = host();
  auto leg = worker(h);
  EXPECT_TRUE(leg.adverts().empty());
  leg.pre_round({});
  EXPECT_EQ(record(store::load_subnets(), "home").epoch, 2u);
  const auto count = leg.adverts().size();
  std::size_t in_home = 0;
  for (const auto& advert : leg.adverts()) {
    // An advert is a variant whose alternatives all have a subnet; the comparison adds 0 or 1.
    in_home += std::visit([](const auto& item) { return item.subnet == "home"; }, advert);
  }
  EXPECT_GT(in_home, 0u);
  // Some adverts must belong to another subnet, or the filtering checked below would prove
  // nothing.
  EXPECT_LT(in_home, count);
  // A second round replaces the adverts instead of adding to them, and finds no pending entry left
  // to fire.
  leg.pre_round({});
  EXPECT_EQ(leg.adverts().size(), count);
  EXPECT_EQ(record(store::load_subnets(), "home").epoch, 2u);

  RecordingLink link;
  ASSERT_TRUE(leg.peer_step({}, {"home", "peer"}, 9, link));
  EXPECT_EQ(link.opened, (std::vector<std::uint64_t>{9}));
  EXPECT_TRUE(link.finished);
  RegistryBatch batch;
  ASSERT_TRUE(batch.feed(link.bytes));
  batch.finish();
  EXPECT_EQ(batch.dropped(), 0u);
  // in_home counted every kind of advert, so rows and labels are summed to match it.
  EXPECT_EQ(batch.rows().size() + batch.labels().size(), in_home);
  for (const auto& row : batch.rows()) EXPECT_EQ(row.subnet, "home");
  for (const auto& label : batch.labels()) EXPECT_EQ(label.subnet, "home");

  // A subnet with nothing advertised opens no stream.
  RecordingLink none;
  ASSERT_TRUE(leg.peer_step({}, {"lab", "peer"}, 9, none));
  EXPECT_TRUE(none.opened.empty());
}

// The leg opens the database by path, on its own, and sees the rows inserted here through another
// handle.
TEST_F(PumpLegs, TheNotificationLegSendsTheSubnetsFeedOnOneStream) {
  auto db = store::open_node_notifs();
  ASSERT_TRUE(db);
  for (const auto& r : {notif_testing::row(kNode + ":1", "home", 1), notif_testing::row(kNode + ":2", "home", 2),
                        notif_testing::row(kNode + ":3", "work", 3)}) {
    ASSERT_TRUE(store::insert_notif_row(*db, r));
  }
  NotifWorker leg(store::notifs_db_path(), 15s);
  EXPECT_EQ(leg.cadence(), 15s);
  EXPECT_FALSE(leg.poll_wake());
  RecordingLink link;
  ASSERT_TRUE(leg.peer_step({}, {"home", "peer"}, 3, link));
  EXPECT_EQ(link.opened, (std::vector<std::uint64_t>{3}));
  // The expected bytes come from notif_feed itself, so this checks that the leg passes the feed on
  // unaltered, not what its format is.
  EXPECT_EQ(link.bytes, *notif_feed(*db, "home"));
  EXPECT_TRUE(link.finished);
  RecordingLink none;
  ASSERT_TRUE(leg.peer_step({}, {"lab", "peer"}, 3, none));
  EXPECT_TRUE(none.opened.empty());
}

}  // namespace
}  // namespace kiv::feeds
