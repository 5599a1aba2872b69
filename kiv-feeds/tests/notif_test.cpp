/*
 * Tests notification delivery in a temporary home: choosing the target of a new row, offering a
 * row again to a later endpoint, the update and rollback notices, and the commands that attached
 * shells run. Most tests put a row in the store, send it on with an explicit time, and judge the
 * returned outcome, the messages in the perch spools, and the row's seen set and last_surfaced_ms.
 * ShellNotifs adds registered adapters and a small program that saves its arguments, because those
 * commands run as separate processes.
 */
#include "kiv/feeds/notif.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kiv/base/log.hpp"
#include "kiv/base/log_testing.hpp"
#include "kiv/hosting/psyrelay.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/shellinfo.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"
#include "notif_rows.hpp"

namespace kiv::feeds {
namespace {

using kiv::testing::read_file;
using kiv::testing::write_file;
using notif_testing::row;
using ::testing::ElementsAre;

// Compared with the node of gossiped rows. It is separate from the "cafe" prefix of the row ids.
constexpr std::string_view kOwnNode = "node-a";

// Sets no overrides, so perches are visible in the listed subnets; a test hides one by adding an
// override of true.
VisibilitySnapshot snapshot_of(std::initializer_list<std::string_view> subnets) {
  VisibilitySnapshot snapshot;
  for (auto name : subnets) {
    store::SubnetRecord record;
    record.name = std::string(name);
    snapshot.subnets.subnets.push_back(std::move(record));
  }
  return snapshot;
}

// A last_active of nullopt makes a row that cannot be ranked by activity.
net::Instance gossiped(std::string node, std::optional<std::uint64_t> last_active,
                       net::Status status = net::Status::Active) {
  net::Instance row;
  row.node = std::move(node);
  row.status = status;
  row.epoch = 1;
  row.last_active_ms = last_active;
  return row;
}

// A home with a notification store, perches under its zezava folder and the
// subnet "home".
class NotifHome : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::open_node_notifs();
    ASSERT_TRUE(opened) << opened.error().message;
    store_.emplace(std::move(*opened));
  }

  store::NotifStore& notifs() { return *store_; }
  fs::path perches() const { return store::zezava_dir(); }

  // A perch with a perch record; `status` "" leaves the field out.
  void perch(const std::string& id, std::string_view status, std::optional<std::uint64_t> last_active) {
    // The JSON is put together by hand, so ids must not need escaping. A second call for the same
    // id replaces the record, which is how a test makes a perch more recent.
    std::string record = R"({"id":")" + id + R"(","started":"s","pid":1,"session_id":"s","state":"live_agent")";
    if (!status.empty()) record += R"(,"status":")" + std::string(status) + "\"";
    if (last_active) record += R"(,"last_active_ms":)" + std::to_string(*last_active);
    record += "}";
    write_file(store::perch_dir(id) / "info.json", record);
  }

  std::vector<store::PeekedMessage> spool(const std::string& id) {
    auto messages = store::peek_spool(store::perch_dir(id));
    // The error text is read only if the check fails; the empty list returned afterwards lets the
    // test go on.
    EXPECT_TRUE(messages) << messages.error().message;
    return messages ? *messages : std::vector<store::PeekedMessage>{};
  }

  // The result has two levels: the outer one tells whether the read worked, the inner one whether
  // the row exists. If either is missing the test fails and gets a blank row instead of
  // dereferencing nothing.
  store::NotifRow stored(const std::string& id) {
    auto row = store::get_notif(notifs(), id);
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : store::NotifRow{};
  }

  // Hands back the row as it went in, without marks the store adds later, ready to be passed to
  // fire().
  store::NotifRow inserted(store::NotifRow r) {
    EXPECT_TRUE(store::insert_notif_row(notifs(), r));
    return r;
  }

  // Takes gossip and time from the test, so the outcome does not depend on the clock or on what
  // other nodes sent.
  std::expected<FireOutcome, std::string> fire(const store::NotifRow& r, const VisibilitySnapshot& snapshot,
                                               const lifecycle::RegistrySnapshots& gossip, std::uint64_t now) {
    return first_fire_with(notifs(), r, snapshot, perches(), kOwnNode, gossip, now);
  }

  kiv::testing::TempHome home_;
  // Optional because opening can fail: SetUp fills it once the temporary home exists, and a
  // failure there stops the test before its body.
  std::optional<store::NotifStore> store_;
};

// ---- first fire -------------------------------------------------------------------------------------

TEST_F(NotifHome, FiresAtTheMostRecentlyActiveOnlineVisiblePerchAndMarksTheRow) {
  // agent-c is by far the latest at 9000 but offline, so it does not compete; 500 beats 100 and
  // agent-b wins.
  perch("agent-a", "online", 100);
  perch("agent-b", "online", 500);
  perch("agent-c", "offline", 9000);
  const auto r = inserted(row("cafe:1"));

  auto outcome = fire(r, snapshot_of({"home"}), {}, 50000);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, FireOutcome(Fired{"agent-b", msg::DeliverOutcome::Spooled})) << debug_text(*outcome);

  // One message from the row's sender whose body is the notify frame itself,
  // not wrapped again.
  const auto messages = spool("agent-b");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].from_id, "agent-x");
  EXPECT_EQ(messages[0].body, notify_frame(r));
  // Spelled out besides the comparison with notify_frame, so a change to the frame's format fails
  // here.
  EXPECT_EQ(messages[0].body,
            R"(<EVENT type="notify" from="agent-x" notif_id="cafe:1" subnet="home">build-done</EVENT>)");
  EXPECT_TRUE(spool("agent-a").empty());

  const auto marked = stored("cafe:1");
  // These marks are what resurface works from: agent-b is not offered the row again, and the
  // window runs from 50000.
  EXPECT_EQ(marked.seen, (std::set<std::string>{"agent-b"}));
  EXPECT_EQ(marked.last_surfaced_ms, 50000u);
}

TEST_F(NotifHome, AHiddenOverrideAnOfflineWinnerOrAForeignSubnetChangeTheTarget) {
  struct Case {
    const char* name;
    bool hide_b;
    bool only_offline;
    const char* subnet;
    FireOutcome want;
  };
  const Case cases[] = {
      {"b hidden by an override", true, false, "home", Fired{"agent-a", msg::DeliverOutcome::Spooled}},
      {"only an offline perch", false, true, "home", NoTarget{}},
      {"a subnet the node is not a member of", false, false, "elsewhere", NoTarget{}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the records and spools of the previous case, so the message count below starts from
    // zero.
    fs::remove_all(perches());
    if (!c.only_offline) {
      perch("agent-a", "online", 100);
      perch("agent-b", "online", 500);
    }
    perch("agent-c", "offline", 9000);
    auto snapshot = snapshot_of({"home"});
    if (c.hide_b) snapshot.visibility.overrides["agent-b"]["home"] = true;
    // A new id per case, cafe:1 to cafe:3, since the store and its rows last through the whole
    // loop.
    const auto r = inserted(row("cafe:" + std::to_string(++n), c.subnet));

    auto outcome = fire(r, snapshot, {}, 50000);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, c.want) << debug_text(*outcome);
    if (const auto* fired = std::get_if<Fired>(&*outcome)) {
      EXPECT_EQ(spool(fired->to).size(), 1u);
      EXPECT_TRUE(spool("agent-b").empty());
    } else {
      // Without a target the row gets no marks, so it stays open for a later resurfacing.
      const auto unmarked = stored(r.notif_id);
      EXPECT_TRUE(unmarked.seen.empty());
      EXPECT_EQ(unmarked.last_surfaced_ms, 0u);
    }
  }
}

TEST_F(NotifHome, AStrictlyNewerGossipedRowIsARemoteTargetUntilTheLocalPerchIsNewer) {
  perch("agent-a", "online", 1000);
  net::SubnetRegistry registry;
  // The gossiped row says agent-a was active on node-b at 9000, after the local 1000, so the agent
  // is taken to be there now.
  registry.upsert("agent-a", gossiped("node-b", 9000));
  const lifecycle::RegistrySnapshots gossip{{"home", registry}};
  const auto r = inserted(row("cafe:1"));

  auto outcome = fire(r, snapshot_of({"home"}), gossip, 5000);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, FireOutcome(RemoteTarget{"agent-a", "node-b"})) << debug_text(*outcome);
  // A remote target is reported, not delivered to: nothing is spooled and the row is not marked,
  // so the same row can be fired again below.
  EXPECT_TRUE(spool("agent-a").empty());
  EXPECT_TRUE(stored("cafe:1").seen.empty());
  EXPECT_EQ(stored("cafe:1").last_surfaced_ms, 0u);

  perch("agent-a", "online", 99000);
  // The local perch now has 99000 against the gossiped 9000, so it is the newer one.
  outcome = fire(r, snapshot_of({"home"}), gossip, 100000);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, FireOutcome(Fired{"agent-a", msg::DeliverOutcome::Spooled})) << debug_text(*outcome);
  EXPECT_EQ(spool("agent-a").size(), 1u);
}

TEST_F(NotifHome, GossipedRowsOfThisNodeOfflineTimelessOrOnlyEquallyRecentNeverWin) {
  perch("agent-a", "online", 1000);
  struct Case {
    const char* name;
    net::Instance row;
  };
  // The first three rows are ruled out by their node, their status or the missing time. The last
  // one ties at 1000, and a tie goes to the local perch.
  const Case cases[] = {
      {"this node's own row", gossiped(std::string(kOwnNode), 9000)},
      {"an offline row", gossiped("node-b", 9000, net::Status::Offline)},
      {"a row without a last-active time", gossiped("node-b", std::nullopt)},
      {"a row as recent as the local perch", gossiped("node-b", 1000)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::SubnetRegistry registry;
    // Stored under agent-g, an id without a local perch, so a win by the gossiped row would show
    // as a different target.
    registry.upsert("agent-g", c.row);
    const auto r = inserted(row("cafe:" + std::to_string(++n)));
    auto outcome = fire(r, snapshot_of({"home"}), {{"home", registry}}, 5000);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, FireOutcome(Fired{"agent-a", msg::DeliverOutcome::Spooled})) << debug_text(*outcome);
  }
}

TEST_F(NotifHome, OfEquallyRecentLocalPerchesTheFirstListedWins) {
  perch("agent-p", "online", 700);
  perch("agent-q", "online", 700);
  // The expected winner is taken from the listing itself, so the test assumes no particular order
  // of the folder.
  const auto listed = store::list_perches(perches());
  ASSERT_EQ(listed.size(), 2u);
  auto outcome = fire(inserted(row("cafe:1")), snapshot_of({"home"}), {}, 5000);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, FireOutcome(Fired{listed.front(), msg::DeliverOutcome::Spooled}));
}

TEST_F(NotifHome, RaiseMintsTheIdFromThePrefixAndTheNextEpochAndReturnsTheRowAsMinted) {
  perch("agent-a", "online", 100);
  // raise_notif draws its numbers from this counter; the first in a new home is 1, hence the id
  // cafe:1.
  auto epoch = store::read_node_epoch();
  auto raised = raise_notif(notifs(), "cafe", epoch, "home", "psyche", "agent-x", "hello", snapshot_of({"home"}),
                            perches(), 50000);
  ASSERT_TRUE(raised) << raised.error();
  EXPECT_EQ(raised->row.notif_id, "cafe:1");
  EXPECT_EQ(raised->row.kind, "psyche");
  EXPECT_TRUE(raised->row.seen.empty());  // as minted, before the marks
  EXPECT_EQ(raised->outcome, FireOutcome(Fired{"agent-a", msg::DeliverOutcome::Spooled}));
  EXPECT_EQ(stored("cafe:1").seen, (std::set<std::string>{"agent-a"}));

  // Text the store does not keep stores nothing and fires nothing.
  auto refused = raise_notif(notifs(), "cafe", epoch, "home", "psyche", "agent-x", "\xff", snapshot_of({"home"}),
                             perches(), 50000);
  // The byte 0xFF cannot occur in UTF-8 text. The refusal comes back as an error, and the spool
  // still holds just the message of the first raise.
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::StartsWith("notif produce: "));
  EXPECT_EQ(spool("agent-a").size(), 1u);
}

TEST_F(NotifHome, TheFrameShowsControlCharactersInsteadOfPassingThemOn) {
  auto r = row("cafe:1");
  r.from_id = "a\x1b[31m";
  // 0xC2 0x9B is U+009B in UTF-8. The literal is split after it because a hex escape takes in
  // every hex digit that follows, and the 2 would become part of it. In the frame the newline
  // turns into a br tag, the tab stays, and the other control characters appear as visible
  // escapes.
  r.body = "line one\nbell\x07 csi\xc2\x9b" "2J tab\tend";
  EXPECT_EQ(notify_frame(r),
            "<EVENT type=\"notify\" from=\"a\\u{1b}[31m\" notif_id=\"cafe:1\" subnet=\"home\">"
            "line one<br>bell\\u{7} csi\\u{9b}2J tab\tend</EVENT>");
}

TEST_F(NotifHome, APsycheNotifyReachesTheSpoolThroughTheRelay) {
  perch("agent-a", "online", 100);
  auto epoch = store::read_node_epoch();
  const hosting::VisibilitySnapshot visibility{{{"home", false}}, {}};
  const hosting::NotifContext context{notifs(), epoch, "cafe", "home", visibility, 50000, raise_notif_fn()};
  const live::TurnEvent event{live::TurnEventKind::Notify, "deploy finished"};

  // The event comes from agent-a-psyche but lands in the spool of agent-a; the frame keeps
  // agent-a-psyche as the sender.
  const auto outcome = hosting::relay_event(event, "agent-a-psyche", context, std::nullopt, perches());
  EXPECT_EQ(outcome, hosting::RelayOutcome(hosting::Notified{"agent-a", msg::DeliverOutcome::Spooled}))
      << hosting::debug_text(outcome);
  const auto messages = spool("agent-a");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].body, R"(<EVENT type="notify" from="agent-a-psyche" notif_id="cafe:1" subnet="home">)"
                              "deploy finished</EVENT>");
}

// ---- resurfacing ----------------------------------------------------------------------------------------

TEST_F(NotifHome, TheWindowSinceTheLastSurfacingHoldsARowBack) {
  perch("agent-a", "online", 100);
  auto r = row("cafe:1");
  // agent-b has seen the row and agent-a has not, so the window is the one thing left that can
  // hold it back from agent-a.
  r.seen = {"agent-b"};
  r.last_surfaced_ms = 10000;
  inserted(r);
  constexpr std::uint64_t kWindow = 3'600'000;
  struct Case {
    std::uint64_t now;
    ResurfaceOutcome want;
  };
  // The window is one hour, counted from 10000. At 3,609,999 the elapsed time is 3,599,999 and the
  // row waits; at 3,610,000 it equals the window and the row goes out. A time before 10000 must
  // not wrap to a huge elapsed time. The surfacing case comes last because it marks the row.
  const Case cases[] = {
      {70000, SuppressedWindow{"cafe:1"}},
      {10000 + kWindow - 1, SuppressedWindow{"cafe:1"}},
      {5000, SuppressedWindow{"cafe:1"}},  // before the last surfacing: 0 elapsed
      {10000 + kWindow, Surfaced{"cafe:1", msg::DeliverOutcome::Spooled}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    auto outcomes = resurface(notifs(), "agent-a", snapshot_of({"home"}), perches(), c.now, kWindow);
    ASSERT_TRUE(outcomes) << outcomes.error();
    ASSERT_EQ(outcomes->size(), 1u);
    EXPECT_EQ(outcomes->front(), c.want) << debug_text(outcomes->front());
  }
  EXPECT_EQ(spool("agent-a").size(), 1u);
  EXPECT_EQ(stored("cafe:1").seen, (std::set<std::string>{"agent-a", "agent-b"}));
  EXPECT_EQ(stored("cafe:1").last_surfaced_ms, 10000 + kWindow);
}

TEST_F(NotifHome, AHiddenEndpointGetsNothingAndASeenRowIsNotOfferedTwice) {
  perch("agent-g", "online", 100);
  perch("agent-a", "online", 100);
  inserted(row("cafe:1"));
  auto dismissed = row("cafe:2", "home", 2);
  // A dismissed row yields no outcome at all, so the lists below name cafe:1 alone.
  dismissed.dismissed = true;
  inserted(dismissed);
  auto snapshot = snapshot_of({"home"});
  snapshot.visibility.overrides["agent-g"]["home"] = true;

  auto hidden = resurface(notifs(), "agent-g", snapshot, perches(), 7'200'000, 3'600'000);
  ASSERT_TRUE(hidden) << hidden.error();
  // Hiding must leave the row unmarked: agent-a gets it below at 3,601,001, which is earlier than
  // this call's 7,200,000, and a stamp set here would hold it back.
  EXPECT_THAT(*hidden, ElementsAre(ResurfaceOutcome(HiddenInSubnet{"cafe:1"})));
  EXPECT_TRUE(spool("agent-g").empty());

  auto first = resurface(notifs(), "agent-a", snapshot, perches(), 3'601'001, 3'600'000);
  ASSERT_TRUE(first) << first.error();
  EXPECT_THAT(*first, ElementsAre(ResurfaceOutcome(Surfaced{"cafe:1", msg::DeliverOutcome::Spooled})));
  // 7,201,002 is 3,600,001 ms after the surfacing, so the window has passed and the seen set is
  // what holds the row back.
  auto again = resurface(notifs(), "agent-a", snapshot, perches(), 7'201'002, 3'600'000);
  ASSERT_TRUE(again) << again.error();
  EXPECT_THAT(*again, ElementsAre(ResurfaceOutcome(SuppressedSeen{"cafe:1"})));
  EXPECT_EQ(spool("agent-a").size(), 1u);

  // A node without subnets examines nothing.
  auto none = resurface(notifs(), "agent-a", snapshot_of({}), perches(), 9'000'000, 3'600'000);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// ---- update and rollback notices ------------------------------------------------------------------------------

TEST_F(NotifHome, AutomaticUpdatesRaiseNothingAndAConsentNoticeNamesTheRelease) {
  auto epoch = store::read_node_epoch();
  const auto snapshot = snapshot_of({"home"});
  const NoticeContext context{notifs(), "cafe", epoch, "home", snapshot, perches(), 1000};

  // An approved update is a success without a notice: the inner optional is empty and the store
  // gets no row.
  auto automatic = notify_update_available(trust::AutoApproved{}, "1.2.3", context);
  ASSERT_TRUE(automatic) << automatic.error();
  EXPECT_FALSE(*automatic);
  EXPECT_TRUE(store::list(notifs(), "home")->empty());

  perch("agent-a", "online", 100);
  auto asked = notify_update_available(trust::NeedsConsent{}, "1.2.3", context);
  ASSERT_TRUE(asked && *asked);
  const auto& row = (*asked)->row;
  EXPECT_EQ(row.kind, "consent");
  EXPECT_EQ(row.from_id, "kiv-update");
  // KIV_CHANGELOG_URL is a macro for a string literal, which the compiler joins with its
  // neighbours.
  EXPECT_EQ(row.body, "An kiv-core update 1.2.3 is available.\nThe changelog can be viewed at: " KIV_CHANGELOG_URL
                      "\nRun kiv update apply to install.");
  EXPECT_EQ(changelog_url(), KIV_CHANGELOG_URL);
  EXPECT_EQ(row.body.find("update-available"), std::string::npos);
  EXPECT_EQ(spool("agent-a").size(), 1u);
}

TEST_F(NotifHome, ARollbackNoticeReachesTheActiveEndpointThenAnotherAfterTheWindow) {
  perch("agent-b", "online", 500);
  perch("agent-a", "online", 100);
  auto epoch = store::read_node_epoch();
  const auto snapshot = snapshot_of({"home"});
  const NoticeContext context{notifs(), "cafe", epoch, "home", snapshot, perches(), 1000};

  auto raised = notify_rollback(9, 8, context);
  ASSERT_TRUE(raised) << raised.error();
  EXPECT_EQ(raised->row.kind, "rollback");
  EXPECT_EQ(raised->row.from_id, "kiv-update");
  // The dash is U+2014: three bytes.
  EXPECT_EQ(raised->row.body,
            "update v9 failed to come up \xe2\x80\x94 rolled back to v8, quarantined\n"
            "the daemon is healthy on the previous version (auto-rollback)");
  EXPECT_EQ(raised->outcome, FireOutcome(Fired{"agent-b", msg::DeliverOutcome::Spooled}));
  EXPECT_EQ(spool("agent-b").size(), 1u);

  // The first fire was at 1000, the context's time, so this call comes 3,600,001 ms later and the
  // window is over. agent-a is not in the seen set, so it now gets the row that agent-b had.
  auto later = resurface(notifs(), "agent-a", snapshot, perches(), 3'601'001, 3'600'000);
  ASSERT_TRUE(later) << later.error();
  EXPECT_THAT(*later,
              ElementsAre(ResurfaceOutcome(Surfaced{raised->row.notif_id, msg::DeliverOutcome::Spooled})));
}

TEST_F(NotifHome, ARollbackInAHomeWithoutSubnetsIsLoggedNotRaised) {
  kiv::log::LogCapture capture;
  // Works without a context from the test. With no subnet to raise the row in, it succeeds with an
  // empty result and leaves a log line instead.
  auto raised = notify_rollback_in_home(9, 8);
  ASSERT_TRUE(raised) << raised.error();
  EXPECT_FALSE(*raised);
  // Flushed before reading, so a line still on its way is in the capture.
  kiv::log::flush();
  EXPECT_THAT(capture.lines(), ::testing::Contains("UPDATE_NOTIF_NO_SUBNET:update v9 failed to come up "
                                                   "\xe2\x80\x94 rolled back to v8, quarantined"));
}

// ---- shell notification commands ------------------------------------------------------------------------------

// A program that writes its arguments, NUL-separated, to the file named by
// its first one (whole, by a rename).
class ShellNotifs : public NotifHome {
 protected:
  void SetUp() override {
    // The override replaces the base SetUp, so the store has to be opened through this call.
    NotifHome::SetUp();
    saver_ = home_.path() / "bin" / "argsave";
    write_file(saver_,
               "#!/usr/bin/python3\nimport os, sys\nout = sys.argv[1]\n"
               "data = b'\\0'.join(os.fsencode(a) for a in sys.argv[2:])\n"
               "open(out + '.tmp', 'wb').write(data)\nos.rename(out + '.tmp', out)\n");
    // The script is started as a program through its first line, so it needs the execute
    // permission.
    fs::permissions(saver_, fs::perms::owner_all);
  }

  void adapter(const std::string& name, std::string_view kind, std::optional<std::string> notif) {
    const fs::path source = home_.path() / "src" / name;
    std::string manifest = "[adapter]\nname = \"" + name + "\"\nkind = \"" + std::string(kind) +
                           "\"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n";
    if (kind == "shell") manifest += "[shell]\nspawn = \"p\"\n";
    // Single quotes make a TOML literal string: double quotes and backslashes in the command pass
    // unescaped, but the command must not contain a single quote. Without this section the adapter
    // has not opted in.
    if (notif) manifest += "[session.notif]\ncommand = '" + *notif + "'\n";
    write_file(source / "manifest.toml", manifest);
    auto registered = runtime::register_adapter(store::adapters_dir(), source, 1);
    ASSERT_TRUE(registered) << registered.error().debug();
  }

  void attach(const std::string& owner, const std::string& adapter_name) {
    ASSERT_TRUE(store::write_shell_info(perches(), owner, adapter_name, std::nullopt));
  }

  std::string saving_to(const fs::path& out) const {
    // The placeholders stand without quotes, so a value with spaces must still arrive as one
    // argument.
    return saver_.string() + " " + out.string() + " {notif_id} {notif_from} {notif_subnet} {notif_body}";
  }

  // The file's NUL-separated arguments once it is there (the command runs
  // detached, after the call returned).
  std::vector<std::string> saved_args(const fs::path& out) {
    // Polls for up to 30 s (3000 times 10 ms). The program renames its finished file into place,
    // so once the name exists the content is complete.
    for (int i = 0; i < 3000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> args;
    const std::string data = read_file(out);
    std::size_t start = 0;
    // Cuts at the NUL bytes and adds the rest after the loop, so n separators make n + 1 arguments
    // and empty ones are kept.
    for (std::size_t at; (at = data.find('\0', start)) != std::string::npos; start = at + 1) {
      args.push_back(data.substr(start, at - start));
    }
    args.push_back(data.substr(start));
    return args;
  }

  fs::path saver_;
};

TEST_F(ShellNotifs, AnOptedInShellRunsOnceWithTheFourValuesAsFourArguments) {
  const fs::path out = home_.path() / "toast.out";
  adapter("Toast", "shell", saving_to(out));
  attach("agent-a", "Toast");
  attach("agent-a", "Toast");  // two instances, one command
  auto r = row("cafe:7");
  // Quotes, a semicolon, a command substitution and backticks would all act in a shell. The saved
  // argument must equal this text byte for byte, since the value is passed as an argument and not
  // read as shell code.
  r.body = "it's \"done\"; $(touch /tmp/pwned) `id` & more";

  // The result counts the commands started: one, though the adapter is attached twice.
  EXPECT_EQ(render_shell_notifs(perches(), "agent-a", r), 1u);
  EXPECT_THAT(saved_args(out), ElementsAre("cafe:7", "agent-x", "home", r.body));
}

TEST_F(ShellNotifs, OnlyAttachedOptedInShellAdaptersRun) {
  const fs::path out = home_.path() / "never.out";
  adapter("Plain", "shell", std::nullopt);
  // Harn has a command but is no shell, Plain is a shell without a command, and Elsewhere is
  // attached to another agent.
  adapter("Harn", "harness", saving_to(out));
  adapter("Elsewhere", "shell", saving_to(out));
  attach("agent-a", "Plain");
  attach("agent-a", "Harn");
  attach("agent-b", "Elsewhere");
  kiv::log::LogCapture capture;

  EXPECT_EQ(render_shell_notifs(perches(), "agent-a", row("cafe:1")), 0u);
  EXPECT_EQ(render_shell_notifs(perches(), "agent-none", row("cafe:1")), 0u);
  kiv::log::flush();
  // Not having opted in is a normal state and leaves no log line, unlike a refused command.
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(ShellNotifs, CommandsThatCannotRunSafelyAreDroppedWithALineAndRunNothing) {
  const fs::path out = home_.path() / "dropped.out";
  struct Case {
    const char* name;
    std::string command;
    std::string error;
  };
  // Token asks for a key that a notification has no value for. Sh and Env hand the text to an
  // interpreter, with env counting as one. Chosen lets the text name the program.
  const Case cases[] = {
      {"Token", saver_.string() + " " + out.string() + " {link_token}",
       "no value for substitution key {link_token} in command: " + saver_.string() + " " + out.string() +
           " {link_token}"},
      {"Sh", "/bin/sh -c \"x {notif_body}\"", std::string(kInterpreterRefusal)},
      {"Env", "env " + saver_.string() + " {notif_body}", std::string(kInterpreterRefusal)},
      {"Chosen", "{notif_body} x", std::string(kProgramFromTextRefusal)},
  };
  for (const auto& c : cases) {
    adapter(c.name, "shell", c.command);
    attach("agent-a", c.name);
  }
  kiv::log::LogCapture capture;
  EXPECT_EQ(render_shell_notifs(perches(), "agent-a", row("cafe:9")), 0u);
  kiv::log::flush();
  std::vector<std::string> want;
  // The lines are expected in name order, not in the order of the table or of attaching.
  for (const auto* name : {"Chosen", "Env", "Sh", "Token"}) {
    const auto& c = *std::find_if(std::begin(cases), std::end(cases),
                                  [&](const Case& x) { return std::string_view(x.name) == name; });
    want.push_back(fmt::format("NOTIF_SHELL_RENDER_DROP:cafe:9:{}: {}", c.name, c.error));
  }
  EXPECT_EQ(capture.lines(), want);

  // A NUL in a value would cut the argument short: the command is dropped.
  adapter("Saver", "shell", saving_to(out));
  auto nul = row("cafe:10");
  // The length, 6 + 1 + 5 = 12, is needed because the constructor would otherwise stop at the NUL.
  nul.body = std::string("before\0after", 12);
  // Called directly with the registered manifest, because render_shell_notifs returns a count and
  // this check wants the error itself.
  auto started = spawn_notif_command(runtime::AdapterRuntime(runtime::Manifest::parse(
                                         read_file(store::adapters_dir() / "Saver" / "manifest.toml"))
                                                                 .value()),
                                     nul);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kNulValueRefusal);
  EXPECT_FALSE(fs::exists(out));
}

TEST(NotifCommandRefusal, InterpretersNamingNotificationTextAndProgramsFromTextAreRefused) {
  struct Case {
    const char* command;
    std::optional<std::string_view> want;
  };
  // The program is recognised without regard to its folder, letter case or .exe ending, as BASH
  // and cmd.exe show. An interpreter is refused when its command names notification text, so a
  // fixed script passes. A placeholder in the program's place is refused by itself, and an empty
  // command has nothing to refuse.
  const Case cases[] = {
      {"/usr/bin/notify-send {notif_body}", std::nullopt},
      {"sh -c \"echo {notif_body}\"", kInterpreterRefusal},
      {"/usr/local/bin/BASH -c {notif_from}", kInterpreterRefusal},
      {"C:\\Windows\\System32\\cmd.exe /C echo {notif_id}", kInterpreterRefusal},
      {"pwsh -Command {notif_subnet}", kInterpreterRefusal},
      {"busybox sh -c \"{notif_body}\"", kInterpreterRefusal},
      {"sh /opt/toast.sh", std::nullopt},  // an interpreter that is given no notification text
      {"{notif_from}", kProgramFromTextRefusal},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(notif_command_refusal(c.command), c.want) << c.command;
}

}  // namespace
}  // namespace kiv::feeds
