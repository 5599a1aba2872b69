/*
 * Checks how an owner's link actions (relink, cmd and drive) act on a shell instance, through the
 * stored state, real helper programs and the answers given. Most tests register manifests and
 * create an instance folder, call run_action, then compare the answer with what is left behind:
 * parked token, recorded pid, spooled frames or the drive hub's slot. Relink comes first wherever
 * a command has to succeed, because it parks the token that the command's stamp is made from.
 * Binding by that token is what turns the shell online. Later tests send a command through a
 * daemon session, serve requests from peers by node and subnet, and read and write the record's
 * JSON form.
 */
#include "kiv/shell/linkhost.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kiv/ipc/names.hpp"
#include "kiv/shell/drivehub.hpp"
#include "kiv/shell/hubserver.hpp"
#include "kiv/shell/shellchan.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"
#include "kiv/testing/launch_fixture.hpp"
#include "shell_fixture.hpp"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;
using namespace kiv::shell::testing;
using kiv::testing::eventually;
using Words = std::vector<std::string>;
using Status = ActionStatus::Kind;

// The vocabulary every test shell shares: "note" takes one word, "wipe"
// always asks first; drives "stick" and "throttle".
constexpr const char* kVocabulary =
    "[shell.capabilities.note]\nargs = [\"text\"]\n"
    "[shell.capabilities.wipe]\nrequire_approval = \"always\"\n"
    "[shell.drive]\ntypes = [\"stick\", \"throttle\"]\n";

// Gives the tests two agents, a1 and a2, and three adapters that differ in how they take commands:
// Rover relays, Keeper is persistent, and Web uses a receipt kind that is refused. Instances are
// created by the tests themselves, so one can also name an adapter that was not registered.
class LinkHostTest : public ::testing::Test {
 protected:
  LinkHostTest() {
    make_perch(zezava_, "a1");
    make_perch(zezava_, "a2");
    // The helper sleeps for far longer than a test runs, so a launched program stays alive without
    // ever binding by itself. Tests that need an online shell must call bind_by_token.
    const auto spawn = fmt::format("spawn = \"{} sleep 60000\"\n", kiv::testing::helper_program().string());
    register_manifest(root_, sources_, "Rover", shell_manifest("Rover", spawn + "command_receipt = \"relay\"\n" + kVocabulary));
    register_manifest(root_, sources_, "Keeper", shell_manifest("Keeper", spawn + "persistent = true\n" + kVocabulary));
    register_manifest(root_, sources_, "Web", shell_manifest("Web", spawn + "command_receipt = \"http\"\n" + kVocabulary));
  }
  // Every program a launch started carries this home in its environment.
  ~LinkHostTest() override {
    // This body runs before the members are destroyed, so home_ still exists while the programs
    // are found and killed. Matching on this fixture's own path leaves programs of other test
    // homes alone.
    for (long pid : kiv::testing::processes_with_env("KIV_HOME=" + home_.path().string())) {
      (void)platform::kill_process_tree(static_cast<std::uint32_t>(pid));
    }
  }

  // The fixed id "op-7" shows up in the answers to unknown actions, as in "(op op-7)", so the
  // expected texts depend on it.
  ActionAnswer act(std::string_view owner, std::string_view ref, std::string_view action, const Words& args) {
    return run_action(zezava_, owner, ref, action, args, "op-7");
  }

  // The frames in the instance's spool.
  std::vector<std::string> spooled(const fs::path& folder) {
    // A spool that cannot be read comes back as an empty list, the same as a spool with nothing in
    // it. Rows are peeked at, so tests can look at the same frames again.
    std::vector<std::string> frames;
    for (auto& row : store::peek_spool(folder).value_or(std::vector<store::PeekedMessage>{})) {
      frames.push_back(row.body);
    }
    return frames;
  }

  // Members are initialised in the order of declaration, and zezava_ and sources_ are built from
  // this path, so home_ has to stay first.
  kiv::testing::TempHome home_;
  const fs::path zezava_ = home_.path() / "zezava";
  const fs::path root_ = store::adapters_dir();
  const fs::path sources_ = home_.path() / "sources";
};

// The text goes in twice, as the status text and as the reply's detail, because the two normally
// agree. Only the outcome word is separate: a Failed status can carry "fail" or "needs_approval".
ActionAnswer expected(Status kind, std::string text, std::string outcome) {
  return ActionAnswer{ActionStatus{kind, text}, ShellLinkRecord::Reply{std::move(outcome), text}};
}

// Written out instead of built with expected(), since here the two halves differ: the status says
// "no shell" while the reply's detail stays empty.
const ActionAnswer kNoShell{ActionStatus{Status::Failed, "no shell"}, ShellLinkRecord::Reply{"no_shell", ""}};

// ---- relink -------------------------------------------------------------------------------------

TEST_F(LinkHostTest, RelinkLaunchesAnewUntilTheShellBindsThenIsAlreadyOnline) {
  const auto folder = make_instance(zezava_, "a1", "Rover-0", "Rover");

  // Relink takes no words, and the extra one neither fails the action nor changes its answer.
  const auto first = act("a1", "Rover-0", "relink", {"ignored"});
  // The token is already parked when relink returns, although nothing has bound yet. That order
  // lets the test, like a starting program, find the token to bind with.
  const auto token = parked_link_token(folder);
  ASSERT_TRUE(is_token(token));
  const auto pid = recorded_pid(folder);
  ASSERT_TRUE(pid);
  EXPECT_EQ(first, expected(Status::Ok, fmt::format("relinked Rover-0 pid={} (online at bind)", *pid), "ok"));

  // Still not online: a second relink launches again, under a new token,
  // and leaves one program.
  const auto second = act("a1", "Rover-0", "relink", {});
  const auto fresh = parked_link_token(folder);
  ASSERT_TRUE(is_token(fresh));
  EXPECT_NE(fresh, token);
  const auto again = recorded_pid(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ(second.status.text, fmt::format("relinked Rover-0 pid={} (online at bind)", *again));
  // The first program must be gone by the time the second relink returns, so this is checked
  // without waiting. The two checks that follow look from the token side: nothing holds the old
  // one, and the recorded pid is the sole holder of the new one.
  EXPECT_FALSE(alive(*pid));
  EXPECT_TRUE(holding_token(*token).empty());
  EXPECT_EQ(holding_token(*fresh), std::vector<long>{static_cast<long>(*again)});

  // Binding is the turning point. From here relink answers "already online" and leaves both the
  // token and the pid as they were, so a running shell is not cut off from its link.
  ASSERT_TRUE(bind_by_token(zezava_, *fresh));
  EXPECT_EQ(act("a1", "Rover-0", "relink", {}), expected(Status::Ok, "already online", "ok"));
  EXPECT_EQ(parked_link_token(folder), fresh);
  EXPECT_EQ(recorded_pid(folder), again);
}

// ---- the owner, the reference and the action ------------------------------------------------------

TEST_F(LinkHostTest, AForeignOwnerFindsNoShellForAnyAction) {
  const auto folder = make_instance(zezava_, "a1", "Rover-0", "Rover");
  // a2 is an agent too: an owner of the same endpoint type is no owner.
  for (const auto& [action, args] : {std::pair{"relink", Words{}}, std::pair{"cmd", Words{"note", "x"}},
                                     std::pair{"drive", Words{"stick", "x=1"}}}) {
    SCOPED_TRACE(action);
    EXPECT_EQ(act("a2", "Rover-0", action, args), kNoShell);
  }
  // The lower-level calls report the same NoShell kind, so the refusal comes from looking up the
  // shell under its owner and not from the wording of the answer.
  EXPECT_EQ(resolve_shell(zezava_, "a2", "Rover-0").error().kind, ShellLinkError::Kind::NoShell);
  EXPECT_EQ(prepare_drive(zezava_, "a2", "Rover-0", "stick", "x").error().kind, ShellLinkError::Kind::NoShell);
  // A launch would have parked a token, so its absence shows that the foreign relink stopped
  // before it changed anything.
  EXPECT_EQ(parked_link_token(folder), std::nullopt);

  // The owner's own command goes through.
  ASSERT_EQ(act("a1", "Rover-0", "relink", {}).status.kind, Status::Ok);
  // The same words that a2 was refused with succeed for a1, which leaves the owner as the reason
  // for the refusals above. The relink before it is needed because a command without a parked
  // token fails.
  EXPECT_EQ(act("a1", "Rover-0", "cmd", {"note", "x"}).reply.outcome, "ok");
}

TEST_F(LinkHostTest, AnAliasAnswersWithTheFolderName) {
  // The last argument is the alias. Answers name the folder "Rover-0" even when the caller wrote
  // "rov", so a caller sees one name whichever reference was used.
  make_instance(zezava_, "a1", "Rover-0", "Rover", store::kShellOffline, "rov");
  const auto relinked = act("a1", "rov", "relink", {});
  EXPECT_TRUE(relinked.status.text.starts_with("relinked Rover-0 pid=")) << relinked.status.text;
  EXPECT_EQ(act("a1", "rov", "cmd", {"note", "x"}), expected(Status::Ok, "spooled op=note at Rover-0", "ok"));
  // After the relink a program runs but has not bound, so the shell still counts as offline and
  // the drive is dropped. The drop is reported as Ok, not as a failure.
  EXPECT_EQ(act("a1", "rov", "drive", {"stick"}),
            expected(Status::Ok, "dropped Rover-0 type=stick (shell offline \u2014 drive never spools or wakes)",
                     "ok"));
  EXPECT_EQ(resolve_shell(zezava_, "a1", "rov")->id, "Rover-0");
}

// ---- cmd ---------------------------------------------------------------------------------------

TEST_F(LinkHostTest, ACommandIsSpooledOnceStampedWithTheParkedToken) {
  const auto folder = make_instance(zezava_, "a1", "Rover-0", "Rover");
  ASSERT_EQ(act("a1", "Rover-0", "relink", {}).status.kind, Status::Ok);
  const auto token = parked_link_token(folder);
  ASSERT_TRUE(token);

  // A relay shell that is not persistent is neither woken nor flushed.
  EXPECT_EQ(act("a1", "Rover-0", "cmd", {"note", "hello"}), expected(Status::Ok, "spooled op=note at Rover-0", "ok"));
  const auto frames = spooled(folder);
  ASSERT_EQ(frames.size(), 1u);
  // Verification with the key made from the parked token gives back the inner frame, which can
  // then be compared with the plain one. The spooled text itself carries the stamp and would not
  // match directly.
  const auto frame = proto::verify_stamped_frame(proto::link_key(*token), frames[0]);
  ASSERT_TRUE(frame) << frames[0];
  // The word "hello" is passed by position and gets its key from the manifest's args list, where
  // the single name is "text".
  EXPECT_EQ(*frame, shell_command_frame("a1", "note", json::Json{{"text", "hello"}}));
  // The comparison above builds its expected value with shell_command_frame too, so this pins a
  // piece of the literal text independently.
  EXPECT_NE(frame->find("op=\"note\""), std::string_view::npos);
  // An unchanged token shows that spooling did not start a new launch, which would have parked a
  // different one.
  EXPECT_EQ(parked_link_token(folder), token);
}

TEST_F(LinkHostTest, ARefusedCommandLeavesTheSpoolUntouched) {
  const auto launched = make_instance(zezava_, "a1", "Rover-0", "Rover");
  ASSERT_EQ(act("a1", "Rover-0", "relink", {}).status.kind, Status::Ok);
  make_instance(zezava_, "a1", "Rover-1", "Rover");  // never launched
  const auto web = make_instance(zezava_, "a1", "Web-0", "Web");
  // Web-0 gets a token without being launched, so the refusal it meets is about its receipt kind
  // and not about a missing token as with Rover-1.
  ASSERT_TRUE(park_link_token(web, proto::mint_link_token()));
  make_instance(zezava_, "a1", "Gone-0", "Gone");

  struct Case {
    const char* ref;
    const char* action;
    Words args;
    ActionAnswer answer;
  };
  // BadRequest marks requests with missing words or an unknown action; Failed marks ones that are
  // well formed but cannot be carried out. For {"note", "a", "b"} the op is taken off first,
  // leaving 2 arguments against the 1 declared, hence "at most 1 arg(s) [text], got 2". Rover-0 is
  // offline here, yet "jet" is refused instead of dropped, so the drive type is checked before the
  // online state. "Relink" shows that action names are matched by case.
  const Case cases[] = {
      {"Rover-0", "cmd", {"selfdestruct"},
       expected(Status::Failed, "unknown op 'selfdestruct' \u2014 the shell's vocabulary is [note, wipe]", "fail")},
      {"Rover-0", "cmd", {"note", "a", "b"},
       expected(Status::Failed, "op 'note' takes at most 1 arg(s) [text], got 2", "fail")},
      {"Rover-0", "cmd", {}, expected(Status::BadRequest, "cmd action needs <op> [args\u2026]", "fail")},
      {"Rover-0", "cmd", {"wipe"},
       expected(Status::Failed,
                "op needs approval on the shell's node (shell-act:wipe); approve there, then re-drive",
                "needs_approval")},
      {"Rover-1", "cmd", {"note", "x"}, expected(Status::Failed, "no link token parked (never launched)", "fail")},
      {"Web-0", "cmd", {"note", "x"}, expected(Status::Failed, "command_receipt=http is not implemented yet", "fail")},
      {"Gone-0", "cmd", {"note", "x"}, expected(Status::Failed, "adapter Gone is not registered/active", "fail")},
      {"Rover-0", "drive", {}, expected(Status::BadRequest, "drive action needs <drive-type> <payload>", "fail")},
      {"Rover-0", "drive", {"jet", "x"},
       expected(Status::Failed, "unknown drive-type 'jet' \u2014 the shell's drive vocabulary is [stick, throttle]",
                "fail")},
      {"Rover-0", "spawn", {"note"}, expected(Status::BadRequest, "unknown shell-link action spawn (op op-7)", "fail")},
      {"Rover-0", "Relink", {}, expected(Status::BadRequest, "unknown shell-link action Relink (op op-7)", "fail")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.ref, c.action, fmt::join(c.args, " ")));
    EXPECT_EQ(act("a1", c.ref, c.action, c.args), c.answer);
    // Checked after each case, so a refusal that had already written its frame would be pinned to
    // the case that caused it.
    EXPECT_EQ(spooled(store::shell_path(zezava_, "a1", c.ref)), std::vector<std::string>{});
  }

  // The action's answer flattens the hold into text, so this calls the preparing step directly to
  // see its fields. The manifest asks for approval "always" on wipe, and accordingly the hold does
  // not offer a lasting grant.
  const auto hold = prepare_command(zezava_, "a1", "Rover-0", "wipe", {});
  ASSERT_FALSE(hold);
  EXPECT_EQ(hold.error().kind, ShellLinkError::Kind::NeedsApproval);
  ASSERT_TRUE(hold.error().hold);
  EXPECT_FALSE(hold.error().hold->allow_always);
  EXPECT_EQ(hold.error().display(), "op 'shell-act:wipe' needs approval (ungranted)");
  EXPECT_EQ(spooled(launched), std::vector<std::string>{});
}

// A persistent shell gets one program: a launched one that has not bound
// yet is not started again, and one without a program is woken before its
// command is stamped, so the woken program verifies the command.
TEST_F(LinkHostTest, ACommandWakesOnlyAPersistentShellWithoutAProgramAndIsStampedForIt) {
  // Keeper is the persistent adapter, so a command may start its program. The test covers both
  // sides of that choice: a program that is running but unbound, then one that has ended.
  const auto folder = make_instance(zezava_, "a1", "Keeper-0", "Keeper");
  ASSERT_EQ(act("a1", "Keeper-0", "relink", {}).status.kind, Status::Ok);
  const auto token = parked_link_token(folder);
  const auto pid = recorded_pid(folder);
  ASSERT_TRUE(token && pid);

  // The answer has no "woke binary" part, and the token and its single holder stay the same. Being
  // unbound is therefore not taken as having no program; a second launch would have replaced the
  // token.
  EXPECT_EQ(act("a1", "Keeper-0", "cmd", {"note", "one"}), expected(Status::Ok, "spooled op=note at Keeper-0", "ok"));
  EXPECT_EQ(parked_link_token(folder), token);
  EXPECT_EQ(holding_token(*token), std::vector<long>{static_cast<long>(*pid)});
  ASSERT_EQ(spooled(folder).size(), 1u);
  EXPECT_TRUE(proto::verify_stamped_frame(proto::link_key(*token), spooled(folder)[0]));

  // The program ends; the instance is down with its old token parked.
  ASSERT_TRUE(platform::kill_process_tree(*pid));
  // The wait matters because the next command decides by whether a program exists. If the killed
  // process were still listed, the wake could be skipped.
  ASSERT_TRUE(eventually([&] { return !kiv::testing::proc_entry(static_cast<long>(*pid)); }));
  const auto answer = act("a1", "Keeper-0", "cmd", {"note", "two"});
  const auto woken = recorded_pid(folder);
  ASSERT_TRUE(woken);
  EXPECT_NE(woken, pid);
  EXPECT_EQ(answer, expected(Status::Ok, fmt::format("spooled op=note at Keeper-0; woke binary pid={}", *woken), "ok"));
  const auto fresh = parked_link_token(folder);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, token);
  EXPECT_EQ(holding_token(*fresh), std::vector<long>{static_cast<long>(*woken)});
  const auto frames = spooled(folder);
  // The frame from the first command is still there, since nothing has drained the spool, so the
  // new one is at index 1.
  ASSERT_EQ(frames.size(), 2u);
  const auto frame = proto::verify_stamped_frame(proto::link_key(*fresh), frames[1]);
  ASSERT_TRUE(frame) << frames[1];
  EXPECT_EQ(*frame, shell_command_frame("a1", "note", json::Json{{"text", "two"}}));
  // The old token must fail here. Had the command been stamped before the wake, it would carry the
  // old key and the woken program, which holds the new token, could not verify it.
  EXPECT_FALSE(proto::verify_stamped_frame(proto::link_key(*token), frames[1]));
}

// ---- drive ---------------------------------------------------------------------------------------

TEST_F(LinkHostTest, ADriveGoesToTheHubWhileOnlineAndIsDroppedOtherwise) {
  const auto folder = make_instance(zezava_, "a1", "Rover-0", "Rover");

  // Offline: dropped, nothing parked, spooled or launched.
  EXPECT_EQ(act("a1", "Rover-0", "drive", {"stick", "x=0.5"}),
            expected(Status::Ok, "dropped Rover-0 type=stick (shell offline \u2014 drive never spools or wakes)", "ok"));
  // The preparing step already decides on the drop and returns it as a result, not as an error.
  EXPECT_EQ(prepare_drive(zezava_, "a1", "Rover-0", "stick", "x"), DrivePrep{DrivePrep::DroppedOffline{"Rover-0"}});
  EXPECT_EQ(parked_link_token(folder), std::nullopt);
  EXPECT_EQ(recorded_pid(folder), std::nullopt);
  EXPECT_EQ(spooled(folder), std::vector<std::string>{});

  // Online: the frame travels beside the parked token, unstamped.
  ASSERT_EQ(act("a1", "Rover-0", "relink", {}).status.kind, Status::Ok);
  const auto token = parked_link_token(folder);
  ASSERT_TRUE(token);
  ASSERT_TRUE(bind_by_token(zezava_, *token));
  const auto frame = drive_frame("a1", "stick", "x=0.7,y=-0.2");
  EXPECT_TRUE(frame.starts_with(R"(<EVENT type="drive" from="a1" drive-type="stick">)")) << frame;
  // Unlike a spooled command, a drive keeps the token as a separate field next to the bare frame.
  // Comparing the whole Deliver value checks the folder name, token and frame together.
  EXPECT_EQ(prepare_drive(zezava_, "a1", "Rover-0", "stick", "x=0.7,y=-0.2"),
            (DrivePrep{DrivePrep::Deliver{"Rover-0", *token, frame}}));

  // No hub listens: the drive fails on the write.
  const auto unheard = act("a1", "Rover-0", "drive", {"stick", "x=1"});
  EXPECT_EQ(unheard.reply.outcome, "fail");
  EXPECT_TRUE(unheard.status.text.starts_with("drive slot write: ")) << unheard.status.text;

  // The handler shares ownership of the hub, and the test keeps its own pointer so it can read the
  // slots directly.
  auto hub = std::make_shared<DriveHub>();
  auto server = HubServer::bind(ipc::drive_socket_name(), std::string(kDriveHubBadRequestTag),
                                drive_hub_handler(hub, zezava_));
  ASSERT_TRUE(server);
  ASSERT_TRUE((*server)->start());
  EXPECT_EQ(act("a1", "Rover-0", "drive", {"stick", "x=0.7,y=-0.2"}),
            expected(Status::Ok, "drove Rover-0 type=stick (live slot, latest-wins)", "ok"));
  // The slot is polled for, so the test does not rely on the hub having handled the frame by the
  // time the action returns.
  ASSERT_TRUE(eventually([&] { return hub->has_slot("a1", "Rover-0"); }));
  EXPECT_EQ(hub->take("a1", "Rover-0", *token), frame);
  // The type alone drives with an empty payload.
  EXPECT_EQ(act("a1", "Rover-0", "drive", {"throttle"}).status.kind, Status::Ok);
  ASSERT_TRUE(eventually([&] { return hub->has_slot("a1", "Rover-0"); }));
  EXPECT_EQ(hub->take("a1", "Rover-0", *token), drive_frame("a1", "throttle", ""));
  // Neither the failed write nor the delivered drives fell back to the spool, so a stale stick
  // position cannot be replayed from there later.
  EXPECT_EQ(spooled(folder), std::vector<std::string>{});
}

// ---- a stdin shell, against the real daemon -------------------------------------------------------

// A shell that takes commands on its standard input gets a command at once,
// through its broker session, stamped for its launch.
TEST(LinkHostDaemon, AStdinShellGetsItsCommandThroughItsSessionAtOnce) {
  kiv::testing::LaunchHome home;
  home.env().set("KIV_FORCE_LAUNCH_RUNG", "breakaway");
  const fs::path zezava = home.path() / "zezava";
  make_perch(zezava, "a1");
  const auto folder = make_instance(zezava, "a1", "Typist-0", "Typist");
  const fs::path out = home.scratch();
  // The program touches "ready" once it runs, then becomes head, which copies one line of standard
  // input to "lines" and exits. The single quotes make the spawn value a literal TOML string, so
  // the double quotes inside need no escaping. {0} is the scratch folder and {1} the shared
  // vocabulary.
  register_manifest(
      store::adapters_dir(), out / "sources", "Typist",
      shell_manifest("Typist", fmt::format("spawn = '/bin/sh -c \"touch {0}/ready; exec head -n 1 "
                                           ">> {0}/lines\"'\ncommand_receipt = \"stdin\"\n{1}",
                                           out.string(), kVocabulary)));
  LinkHostOptions options;
  options.host.launcher = {.program = kiv::testing::kKiv, .start_window = 60s};

  const auto relinked = run_action(zezava, "a1", "Typist-0", "relink", Words{}, "op-1", options);
  ASSERT_EQ(relinked.status.kind, Status::Ok) << relinked.status.text;
  // Waiting for the file makes sure the program itself has started before a command is sent to it.
  ASSERT_TRUE(eventually([&] { return fs::exists(out / "ready"); }));
  const auto token = parked_link_token(folder);
  ASSERT_TRUE(token);

  EXPECT_EQ(run_action(zezava, "a1", "Typist-0", "cmd", Words{"note", "hello"}, "op-2", options),
            expected(Status::Ok, "spooled op=note at Typist-0; 1 frame(s) via stdin", "ok"));
  // A closing newline shows that the whole line has been written, so a half-written frame is not
  // read. It is then removed, because the stamp covers the frame without its line end.
  ASSERT_TRUE(eventually([&] { return home.read("lines").ends_with("\n"); }));
  auto line = home.read("lines");
  line.pop_back();
  const auto frame = proto::verify_stamped_frame(proto::link_key(*token), line);
  ASSERT_TRUE(frame) << line;
  EXPECT_EQ(*frame, shell_command_frame("a1", "note", json::Json{{"text", "hello"}}));
  // The delivered frame must no longer be pending. A count that fails becomes -1 and so cannot
  // pass for an empty spool.
  EXPECT_EQ(store::pending_spool_count(folder).value_or(-1), 0);

  // The daemon is stopped explicitly and the home is then polled until none of its processes
  // remain, so nothing outlives the test.
  auto stopped = lifecycle::stop_daemon(options.host.launcher);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_TRUE(eventually([&] { return home.processes().empty(); }));
}

// ---- requests from peers ----------------------------------------------------------------------------

TEST_F(LinkHostTest, APeerMustHostTheOwnerInASubnetItWasAdmittedFor) {
  const auto folder = make_instance(zezava_, "a1", "Rover-0", "Rover");
  ASSERT_EQ(act("a1", "Rover-0", "relink", {}).status.kind, Status::Ok);
  const std::string own(64, 'a'), home_host(64, 'b'), work_host(64, 'c'), stranger(64, 'd');
  LinkPeerView view{own, {}};
  const auto row = [](const std::string& node) {
    net::Instance instance;
    instance.node = node;
    return instance;
  };
  // The owner a1 is hosted by a different node in each subnet, and stranger hosts just a2. A peer
  // can therefore be a real host of a1 and still be wrong for the subnet it was admitted for.
  view.snapshots["home"].upsert("a1", row(home_host));
  view.snapshots["work"].upsert("a1", row(work_host));
  view.snapshots["work"].upsert("a2", row(stranger));

  struct Case {
    const char* name;
    std::string owner;
    std::string ref;
    LinkPeer peer;
    bool served;
  };
  // The first five cases come from this node itself, so their refusal is due to the names and not
  // to the peer. In "admitted only for another subnet", work_host does host a1 in "work", but its
  // admission covers "home", where a1 belongs to home_host, so it is refused. This node is served
  // with no subnets at all.
  const Case cases[] = {
      {"an owner that climbs out", "../x", "Rover-0", {own, {}}, false},
      {"a reference with a separator", "a1", "a/b", {own, {}}, false},
      {"a reference to the parent", "a1", "..", {own, {}}, false},
      {"an empty reference", "a1", "", {own, {}}, false},
      {"an overlong reference", "a1", std::string(256, 'r'), {own, {}}, false},
      {"a peer not hosting the owner", "a1", "Rover-0", {stranger, {"home", "work"}}, false},
      {"a peer admitted only for another subnet", "a1", "Rover-0", {work_host, {"home"}}, false},
      {"a peer admitted for no subnet", "a1", "Rover-0", {home_host, {}}, false},
      {"this node", "a1", "Rover-0", {own, {}}, true},
      {"the owner's host in its subnet", "a1", "Rover-0", {home_host, {"home"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::testing::LogLines log;
    const ShellLinkRecord::Request request{c.owner, c.ref, "cmd", {"note", "x"}, "op-1"};
    // Served cases add frames that nothing removes, so the checks compare with the count before
    // the request and not with a fixed number.
    const auto before = spooled(folder).size();
    const auto answer = serve_link_request(zezava_, request, c.peer, view);
    if (c.served) {
      EXPECT_EQ(answer, expected(Status::Ok, "spooled op=note at Rover-0", "ok"));
      EXPECT_EQ(spooled(folder).size(), before + 1);
      EXPECT_TRUE(log.starting("SHELL_LINK_REFUSED").empty());
    } else {
      // A refused peer gets the same answer as for a shell that does not exist, so it cannot learn
      // from the reply which owners or shells are here. The reason goes to the local log, in one
      // line that names the peer's node.
      EXPECT_EQ(answer, kNoShell);
      EXPECT_EQ(spooled(folder).size(), before);
      const auto lines = log.starting(fmt::format("SHELL_LINK_REFUSED:{}: ", c.peer.node));
      EXPECT_EQ(lines.size(), 1u);
    }
  }
}

TEST(ShellLinkRecord, RequestsAndRepliesReadAndWriteTheirWireForm) {
  // The keys are out of their usual order and "extra" is unknown; reading must accept both.
  const auto request = json::parse(
      R"({"op_id":"o1","kind":"request","owner":"a1","shell_ref":"rov","action":"cmd","args":["note","x"],"extra":1})");
  ASSERT_TRUE(request);
  auto read = ShellLinkRecord::from_json(*request);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, (ShellLinkRecord{ShellLinkRecord::Request{"a1", "rov", "cmd", {"note", "x"}, "o1"}}));
  // The exact string fixes the key order and shows that an empty detail is still written. Leaving
  // it out would change the form other nodes read.
  EXPECT_EQ((ShellLinkRecord{ShellLinkRecord::Reply{"no_shell", ""}}.to_json().dump()),
            R"({"kind":"reply","outcome":"no_shell","detail":""})");
  EXPECT_EQ(ShellLinkRecord::from_json(read->to_json()), read);
  // All four are valid JSON, so the refusal comes from the record: missing fields, an unknown
  // kind, no kind at all, and a detail that is a number instead of a string.
  for (const char* bad : {R"({"kind":"request","owner":"a1"})", R"({"kind":"ask","outcome":"ok","detail":""})",
                          R"({"outcome":"ok","detail":""})", R"({"kind":"reply","outcome":"ok","detail":3})"}) {
    EXPECT_FALSE(ShellLinkRecord::from_json(*json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace kiv::shell
