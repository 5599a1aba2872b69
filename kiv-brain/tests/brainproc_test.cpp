/*
 * Checks the file-backed supervisor environment and the starting of brain processes, from records
 * on disk up to live children. The FileEnv tests settle applied-state records in a temporary
 * folder and read back the record, the stamp and the notification rows. The spawn tests hand
 * process_spawn rollback binaries that it must accept or refuse. The RealBrain tests start the kiv
 * program itself, mostly through run_supervisor, and follow it by the ready stamp in the home
 * folder. SessionsBroker answers the requests a brain needs answered before it counts as ready, so
 * it has to be up before a brain that should succeed.
 */
#include "kiv/brain/brainproc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "kiv/brain/ready.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/store/applied_state.hpp"
#include "kiv/store/notif.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::brain {
namespace {

using namespace std::chrono_literals;
using kiv::testing::TempDir;
using kiv::testing::TempHome;

// The path comes from a macro that the build must define. The tests start, copy and hard-link this
// program, so it must exist before they run.
const fs::path kKiv = KIV_BINARY;

// ---- the environment over files ----------------------------------------------------------------

class FileEnv : public ::testing::Test {
 protected:
  // The notif callback captures the fixture and reads context_ at the time of the call. A test can
  // therefore empty context_ after the environment was built and the next rollback sees no node
  // identity.
  FileEnv() {
    files_.stage_dir = dir_.path() / "update";
    files_.ready_stamp = dir_.path() / kReadyStampFile;
    files_.notif = [this] { return context_; };
  }

  // Opens the database file that context_ names with a handle of its own and lists the rows of
  // subnet "home", the subnet in context_. The tests thus see what was really stored and not what
  // the environment remembers.
  std::vector<store::NotifRow> notifs() {
    auto db = store::open_notifs_db(dir_.path() / "notifs.db");
    EXPECT_TRUE(db.has_value());
    auto rows = store::list(*db, "home");
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<store::NotifRow>{});
  }

  // Must stay the first member: the initializer of context_ and the constructor both build paths
  // from it, and members are initialized in the order of their declaration.
  TempDir dir_;
  std::optional<RollbackNotifContext> context_ = RollbackNotifContext{
      .notifs_db = dir_.path() / "notifs.db",
      .epoch = dir_.path() / "epoch",
      .node_id = "node-a",
      .subnet = "home",
  };
  SupervisorFiles files_;
};

// Version 8 is on trial. The path is its rollback binary and the last field, 5, is the version a
// rollback returns to.
const store::AppliedPending kPending{8, "/opt/kiv/kiv.old-8", 1234, 5};

// Settles a pending record in both ways. Promotion turns version 8 into Applied{8}; a rollback of
// a fresh pending record gives RolledBack{8, 5, path} and one notification row.
TEST_F(FileEnv, PromoteAndRollbackSettleThePendingRecord) {
  FileSupervisorEnv env(files_);
  EXPECT_EQ(env.applied_record(), std::nullopt);

  ASSERT_TRUE(store::record_applied_state(files_.stage_dir, kPending));
  EXPECT_EQ(env.applied_record(), store::AppliedRecord(kPending));
  env.promote(8);
  EXPECT_EQ(env.applied_record(), store::AppliedRecord(store::Applied{8}));
  // The promoted version is the one the next apply names as its prior.
  EXPECT_EQ(store::applied_version(files_.stage_dir), 8u);

  // The record is Applied{8} by now, and a settled record is not rolled back, so a pending one has
  // to be written again.
  ASSERT_TRUE(store::record_applied_state(files_.stage_dir, kPending));
  env.rollback(8, 5, "/opt/kiv/kiv.old-8");
  EXPECT_EQ(env.applied_record(),
            store::AppliedRecord(store::RolledBack{8, 5, "/opt/kiv/kiv.old-8"}));
  const auto rows = notifs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "rollback");
  EXPECT_EQ(rows[0].from_id, "kiv-update");
  // The id joins the node id from context_ with a number, 1 for the first row in this fresh
  // folder.
  EXPECT_EQ(rows[0].notif_id, "node-a:1");
  EXPECT_EQ(rows[0].body,
            "update v8 failed to come up \u2014 rolled back to v5, quarantined\n"
            "the daemon is healthy on the previous version (auto-rollback)");
  // The text is pinned twice, as the literal above and as the result of rollback_notif_text, so
  // both the wording and the use of the shared function are held.
  EXPECT_EQ(rows[0].body, rollback_notif_text(8, 5));
}

// Promotion and rollback must compare the version, not just look for a pending record. Otherwise
// the end of the trial of v8 would settle v9, which has had no trial yet.
TEST_F(FileEnv, ASettledOrNewerRecordIsNeverOverwrittenNorAnnounced) {
  FileSupervisorEnv env(files_);
  // A newer apply (v9) replaced the record while v8 was on trial.
  const store::AppliedPending newer{9, "/opt/kiv/kiv.old-9", 2000, 8};
  ASSERT_TRUE(store::record_applied_state(files_.stage_dir, newer));
  env.promote(8);
  env.rollback(8, 5, "/opt/kiv/kiv.old-8");
  EXPECT_EQ(env.applied_record(), store::AppliedRecord(newer));
  // The pending record names 8 as its prior version, but a prior does not count as applied.
  EXPECT_EQ(store::applied_version(files_.stage_dir), std::nullopt);
  EXPECT_TRUE(notifs().empty());

  // No node identity: the rollback is recorded, nothing is raised.
  context_.reset();
  ASSERT_TRUE(store::record_applied_state(files_.stage_dir, kPending));
  env.rollback(8, 5, "/opt/kiv/kiv.old-8");
  EXPECT_EQ(env.applied_record(),
            store::AppliedRecord(store::RolledBack{8, 5, "/opt/kiv/kiv.old-8"}));
  EXPECT_TRUE(notifs().empty());
}

// With raise_rollback set, the callback receives (quarantined, running) = (8, 5) and the
// notification database stays empty, although context_ still names one.
TEST_F(FileEnv, AnInstalledRaiseTakesTheRollbackNotificationOnce) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> raised;
  files_.raise_rollback = [&](std::uint64_t quarantined, std::uint64_t running) -> std::expected<void, std::string> {
    raised.emplace_back(quarantined, running);
    return {};
  };
  FileSupervisorEnv env(files_);
  ASSERT_TRUE(store::record_applied_state(files_.stage_dir, kPending));
  env.rollback(8, 5, "/opt/kiv/kiv.old-8");
  env.rollback(8, 5, "/opt/kiv/kiv.old-8");  // settled already: not announced again
  EXPECT_EQ(raised, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{8, 5}}));
  EXPECT_TRUE(notifs().empty());
}

TEST_F(FileEnv, ReadsAndClearsTheStamp) {
  files_.artifact_hash = [](std::uint64_t v) -> std::optional<std::string> {
    if (v == 8) return "abc";
    return std::nullopt;
  };
  FileSupervisorEnv env(files_);
  EXPECT_EQ(env.ready_generation(), std::nullopt);
  EXPECT_EQ(env.ready_exe_hash(), std::nullopt);
  env.clear_ready();  // nothing to clear is fine

  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the environment reads it.
  std::ofstream(files_.ready_stamp) << R"({"pid":1,"generation":3,"exe_hash":"abc"})";
  EXPECT_EQ(env.ready_generation(), 3u);
  EXPECT_EQ(env.ready_exe_hash(), "abc");
  env.clear_ready();
  EXPECT_FALSE(fs::exists(files_.ready_stamp));
  EXPECT_EQ(env.ready_generation(), std::nullopt);

  EXPECT_EQ(env.artifact_hash(8), "abc");
  EXPECT_EQ(env.artifact_hash(9), std::nullopt);
  // An empty std::function means that there is no source of hashes. The answer must then be
  // nullopt, as calling an empty function would throw.
  files_.artifact_hash = {};
  EXPECT_EQ(FileSupervisorEnv(files_).artifact_hash(8), std::nullopt);
}

// ---- which rollback binary may run -----------------------------------------------------------------

TEST(RollbackBinary, OnlyTheOldFileBesideTheExecutable) {
  // A candidate passes if it lies in the executable's folder and is named like the executable plus
  // ".old-" and a version in plain decimal that fits 64 bits. So 18446744073709551615 passes and
  // the number after it fails, and "07" fails because 7 is not written that way.
  const fs::path exe = "/opt/kiv/bin/kiv";
  struct Case {
    fs::path candidate;
    bool allowed;
  };
  // Folders are compared by where they lead: "./" changes nothing, while "../bin2" ends up in
  // another folder. A bare file name or an empty path names no matching folder.
  const Case cases[] = {
      {"/opt/kiv/bin/kiv.old-7", true},
      {"/opt/kiv/bin/kiv.old-0", true},
      {"/opt/kiv/bin/./kiv.old-18446744073709551615", true},
      {"/opt/kiv/bin/kiv.old-07", false},
      {"/opt/kiv/bin/kiv.old-", false},
      {"/opt/kiv/bin/kiv.old-7x", false},
      {"/opt/kiv/bin/kiv.old--7", false},
      {"/opt/kiv/bin/kiv.old-18446744073709551616", false},
      {"/opt/kiv/bin/kiv", false},
      {"/opt/kiv/bin/other.old-7", false},
      {"/opt/kiv/bin/kivx.old-7", false},
      {"/tmp/kiv.old-7", false},
      {"/opt/kiv/bin/sub/kiv.old-7", false},
      {"/opt/kiv/bin/../bin2/kiv.old-7", false},
      {"kiv.old-7", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_rollback_binary_of(c.candidate, exe), c.allowed) << c.candidate;
  }
}

TEST(ProcessSpawn, RefusesARollbackBinaryFromElsewhereBeforeStartingAnything) {
  TempDir dir;
  // The copy has a valid name and the bytes of the real program, so its folder is the one reason
  // left to refuse it.
  const auto stray = dir.path() / "kiv.old-7";
  fs::copy_file(kKiv, stray);
  auto spawn = process_spawn(kKiv);
  auto child = spawn(0, StartReason::Cold, stray);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error(), "refusing to run " + stray.string() + ": not a rollback binary beside " +
                               kKiv.string());
  // A missing brain executable is an ordinary start failure.
  auto missing = process_spawn(dir.path() / "absent")(0, StartReason::Cold, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  // The system's own error text is looked for inside the message, so the words around it may
  // change.
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

// A rollback binary is the regular file checked, never what a link beside the
// executable points to: only the copy runs.
TEST(ProcessSpawn, StartsOnlyARegularRollbackFile) {
  TempDir dir;
  const auto ran = dir.path() / "ran";
  // Each script appends its own name to the file `ran`, which shows which program ran and not just
  // that one started. Mode 0755 makes the script executable. The assertion inside leaves this
  // lambda on failure, not the whole test.
  const auto script = [&](const fs::path& path, std::string_view name) {
    ASSERT_TRUE(platform::write_file_in_place(
        path, fmt::format("#!/bin/sh\necho {} >> '{}'\n", name, ran.string()), 0755));
  };
  fs::create_directory(dir.path() / "bin");
  fs::create_directory(dir.path() / "outside");
  const auto exe = dir.path() / "bin" / "kiv";
  script(exe, "real");
  script(dir.path() / "outside" / "evil", "evil");
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&)> make;
    bool starts;
  };
  const Case cases[] = {
      {"a link to an outside script", [&](const fs::path& p) { fs::create_symlink(dir.path() / "outside" / "evil", p); },
       false},
      {"a link to the real executable", [&](const fs::path& p) { fs::create_symlink(exe, p); }, false},
      {"a regular copy", [&](const fs::path& p) { script(p, "copy"); }, true},
  };
  std::uint64_t version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::remove_file(ran);
    // A new version number for each case keeps a link or file made by the case before out of the
    // way: kiv.old-1, kiv.old-2, kiv.old-3.
    const auto candidate = dir.path() / "bin" / fmt::format("kiv.old-{}", version++);
    c.make(candidate);
    auto child = process_spawn(exe)(0, StartReason::Cold, candidate);
    ASSERT_EQ(child.has_value(), c.starts) << (child ? "" : child.error());
    // The script has written its line by the time it ends, so the file can be read without
    // polling.
    if (child) (*child)->wait();
    auto text = platform::read_file(ran);
    EXPECT_EQ(text.value_or(""), c.starts ? "copy\n" : "");
  }
}

// ---- real brain children ---------------------------------------------------------------------------

struct Stamp {
  std::uint32_t pid = 0;
  std::uint64_t generation = 0;
};

// Waits (bounded) for a stamp of `generation` in the home folder.
std::optional<Stamp> await_stamp(const fs::path& home, std::uint64_t generation) {
  // The wait lasts at most 60 s with a look every 20 ms. When it runs out, a failure is recorded
  // and nullopt comes back, so callers must check the result before they use the pid.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    if (auto text = platform::read_file(home / kReadyStampFile)) {
      // The stamp of an earlier brain may still be there. It has another generation and is passed
      // over until the new brain has replaced it.
      if (ready_generation(*text) == generation) {
        auto parsed = json::parse(*text);
        if (parsed && parsed->contains("pid")) {
          return Stamp{(*parsed)["pid"].get<std::uint32_t>(), generation};
        }
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no stamp of generation " << generation;
  return std::nullopt;
}

// A broker for real brains, which count as ready only once their live host's
// first pull was answered: it answers every "sessions" request with an empty
// list, one connection at a time, on a thread of its own.
class SessionsBroker {
 public:
  // The name is declared before the listener and so exists when bind uses it. The thread starts in
  // the body, when all members are constructed; value() throws if the name cannot be bound.
  SessionsBroker() : name_(ipc::broker_socket_name()), listener_(ipc::bind(name_).value()) {
    thread_ = std::thread([this] { serve(); });
  }
  // The flag must be set before the connection is made, or the thread would take the wake-up for a
  // brain and wait for its hello. If a brain is still connected, the join lasts until that
  // connection closes or its read times out.
  ~SessionsBroker() {
    stop_ = true;
    // A connection of our own wakes the accept.
    (void)ipc::connect(name_);
    thread_.join();
  }

 private:
  // The inner loop serves one connection until a read or a write fails, then the outer loop
  // accepts the next. Requests are not looked into: each frame gets the same empty reply.
  void serve() {
    while (!stop_) {
      auto connection = ipc::accept(listener_);
      if (!connection || stop_) continue;
      // The time-out is set before the hello is read, so a client that connects and stays silent
      // cannot hold the thread for good.
      if (!connection->set_read_timeout(60s) || !ipc::recv_hello(*connection, ipc::Role::Brain)) continue;
      while (!stop_) {
        auto request = ipc::read_frame(*connection);
        if (!request) break;
        if (!ipc::write_frame(*connection, ipc::envelope_of(ipc::SessionsReply{}))) break;
      }
    }
  }

  std::string name_;
  ipc::Listener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Polls every 20 ms and returns at once for a process that is already gone. A false result means
// it was still alive when the limit had passed.
bool gone_within(std::uint32_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (platform::pid_alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Follows one supervisor through three generations: a cold start, a crash after a kill and an
// update after a request. The command line is read back from the system, so it shows the arguments
// the brain really got.
TEST(RealBrain, SupervisedColdStartThenACrashRestart) {
  TempHome home;
  SessionsBroker broker;
  // The low floor keeps the test quick: the back-off doubles before its first use, so the restart
  // after the kill waits about 100 ms.
  SupervisorConfig config{
      .options = {.floor = 50ms, .trial_timeout = 60s},
      .files = {.stage_dir = home.path() / "update", .ready_stamp = home.path() / kReadyStampFile},
      .canonical_exe = kKiv,
  };
  std::atomic<bool> stop{false};
  auto restart = std::make_shared<std::atomic<bool>>(false);
  std::jthread supervisor([&] { run_supervisor(config, restart, stop); });

  auto first = await_stamp(home.path(), 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(platform::process_command_line(first->pid).value_or(""),
            kKiv.string() + " daemon brain --generation 0 --start-reason cold");

  // Killing the brain brings the next generation, started as a crash.
  ASSERT_TRUE(platform::kill_process_tree(first->pid).has_value());
  auto second = await_stamp(home.path(), 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->pid, first->pid);
  EXPECT_EQ(platform::process_command_line(second->pid).value_or(""),
            kKiv.string() + " daemon brain --generation 1 --start-reason crash");

  // A restart request cycles it at once as an update.
  restart->store(true);
  auto third = await_stamp(home.path(), 2);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(platform::process_command_line(third->pid).value_or(""),
            kKiv.string() + " daemon brain --generation 2 --start-reason update");
  EXPECT_TRUE(gone_within(second->pid, 10s));

  // The stop ends the running brain and the loop.
  stop = true;
  // The loop kills its child on the way out, so the join comes before the check that the third
  // brain is gone.
  supervisor.join();
  EXPECT_TRUE(gone_within(third->pid, 10s));
}

// Starts the brain without a supervisor, so that the test itself holds the writing end of its
// input. Closing that end must lead to an ordinary exit with code 0.
TEST(RealBrain, TheBrainEndsWhenItsInputEnds) {
  TempHome home;
  SessionsBroker broker;
  platform::Command command{
      .program = kKiv.string(),
      .args = brain_child_args(5, StartReason::Update),
      .stdin_mode = platform::Stdio::pipe,
      .stderr_mode = platform::Stdio::inherit,
  };
  auto child = platform::Child::spawn(command);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto stamp = await_stamp(home.path(), 5);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->pid, child->pid());
  auto text = platform::read_file(home.path() / kReadyStampFile);
  ASSERT_TRUE(text.has_value());
  // The stamp carries the hash of the file that was started. A trial compares this value with the
  // artifact's hash.
  EXPECT_EQ(ready_exe_hash(*text), file_sha256_hex(kKiv).value());

  auto early = child->wait_for(200ms);
  // The outer value says that the query worked, the inner one holds the exit status and stays
  // empty while the child runs.
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());  // idles while its input is open
  child->close_stdin();
  auto status = child->wait_for(30s);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->code, 0);
}

// A trial promotes a brain that came up: one whose live host got its first
// answer from the broker. Without a broker the candidate starts but never
// counts as ready, and the trial rolls it back.
TEST(RealBrain, ATrialPromotesOnlyABrainThatCameUp) {
  struct Case {
    std::string name;
    bool broker;
    std::chrono::seconds trial_timeout;
    bool promoted;
  };
  // The 60 s are only a bound, as the stamp ends that trial early. The 3 s are waited out in full,
  // so they are kept short.
  const Case cases[] = {
      {"broker serving", true, 60s, true},
      {"no broker", false, 3s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    std::optional<SessionsBroker> broker;
    if (c.broker) broker.emplace();
    // The candidate and the rollback binary side by side, as an apply
    // leaves them.
    const fs::path exe = home.path() / "bin" / "kiv";
    fs::create_directories(exe.parent_path());
    // A hard link saves copying the program and still counts as a regular file, which a rollback
    // binary must be. Where no link can be made, for example across file systems, the file is
    // copied.
    for (const fs::path& to : {exe, fs::path(exe.string() + ".old-8")}) {
      std::error_code ec;
      fs::create_hard_link(kKiv, to, ec);
      if (ec) fs::copy_file(kKiv, to);
    }
    SupervisorConfig config{
        .options = {.floor = 50ms, .trial_timeout = c.trial_timeout},
        .files = {.stage_dir = home.path() / "update", .ready_stamp = home.path() / kReadyStampFile},
        .canonical_exe = exe,
    };
    // The pending record must be in place before the supervisor starts, since it is what turns the
    // first start into a trial. Version 7 is the one a rollback returns to.
    ASSERT_TRUE(store::record_applied_state(config.files.stage_dir,
                                            store::AppliedPending{8, exe.string() + ".old-8", 1234, 7}));
    std::atomic<bool> stop{false};
    auto restart = std::make_shared<std::atomic<bool>>(false);
    std::jthread supervisor([&] { run_supervisor(config, restart, stop); });

    // A second environment over the same files lets the test watch the record from outside the
    // supervisor.
    FileSupervisorEnv env(config.files);
    const store::AppliedRecord want = c.promoted ? store::AppliedRecord(store::Applied{8})
                                                 : store::AppliedRecord(store::RolledBack{8, 7, exe.string() + ".old-8"});
    // The limit is longer than the longest trial of 60 s, so a slow trial can still finish.
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (env.applied_record() != want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(env.applied_record(), want);
    stop = true;
    supervisor.join();
  }
}

}  // namespace
}  // namespace kiv::brain
