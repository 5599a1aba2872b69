#include "kiv/platform/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "kiv/platform/env.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"
#include "process_proc.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using kiv::testing::helper_program;
using kiv::testing::TempDir;

Command helper(std::vector<std::string> args) {
  return Command{.program = helper_program().string(), .args = std::move(args)};
}

// The helper writing its pid to `pid_file` first, then running `tail`.
Command helper_with_pid_file(const std::filesystem::path& pid_file, const std::vector<std::string>& tail) {
  std::vector<std::string> args{"pidfile", pid_file.string()};
  args.insert(args.end(), tail.begin(), tail.end());
  return helper(std::move(args));
}

// Waits (bounded) for a helper's pid file and returns the pid in it.
std::uint32_t read_pid_file(const std::filesystem::path& file) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file);
    std::uint32_t pid = 0;
    if (in >> pid) return pid;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no pid in " << file;
  return 0;
}

// Whether process group `pgid` has no live (not zombie) member left within
// `limit`: SIGKILL is sent at once but a process takes a moment to die.
bool group_gone_within(pid_t pgid, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool live = false;
    for (const auto& p : detail::scan_processes()) {
      live = live || (p.pgid == pgid && p.state != 'Z' && p.state != 'X');
    }
    if (!live) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Our own children that have ended and nobody reaped.
std::vector<pid_t> our_zombies() {
  std::vector<pid_t> out;
  for (const auto& p : detail::scan_processes()) {
    if (p.ppid == ::getpid() && p.state == 'Z') out.push_back(p.pid);
  }
  return out;
}

// A process we killed but that init has not reaped yet counts as gone.
bool gone_within(std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (pid_alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Run, CollectsOutputExitCodeAndInput) {
  std::string big(1 << 20, 'x');  // more than a pipe holds: needs reading while writing
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>(i % 251);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string out, err;
    int code;
  };
  const Case cases[] = {
      {"streams and code", {"print", "out\\n", "eprint", "err", "exit", "3"}, {}, "out\n", "err", 3},
      {"binary input echoed", {"cat"}, std::string("a\0b\xff", 4), std::string("a\0b\xff", 4), "", 0},
      {"empty input is a closed pipe", {"cat", "print", "done"}, std::string(), "done", "", 0},
      {"no input is the null device", {"cat", "print", "done"}, std::nullopt, "done", "", 0},
      {"large input through a pipe", {"cat"}, big, big, "", 0},
      {"child that ignores its input", {"print", "x"}, big, "x", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(helper(c.args), c.input, 20s);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->out, c.out);
    EXPECT_EQ(out->err, c.err);
    EXPECT_EQ(out->status.code, c.code);
    EXPECT_FALSE(out->status.signal.has_value());
  }
  EXPECT_TRUE(our_zombies().empty());
}

// A stream longer than kOutputKeep keeps its first and last halves, each
// cut at a character boundary, and counts what it dropped; a shorter one
// comes whole. Neither stream holds the child back.
TEST(Run, LongOutputKeepsItsEndsAndCountsTheCut) {
  constexpr std::uint64_t kHalf = kOutputKeep / 2;
  struct Case {
    std::string name;
    std::string script;
    std::uint64_t total;   // bytes the child writes to the stream
    std::string first, last;
    std::size_t unit;      // every byte after `first` belongs to a character of this size
  };
  const Case cases[] = {
      {"100 MiB of lines on stdout", "printf 'first line\\n'; yes y | head -c 104857600; printf 'last line\\n'",
       11 + 104857600ull + 10, "first line\n", "last line\n", 1},
      // 'a' then two-byte characters: the half-way cut falls inside one.
      {"two-byte characters on stderr",
       "{ printf a; yes \"$(printf '\\303\\251')\" | tr -d '\\n' | head -c 6291456; } >&2",
       1 + 6291456ull, "a", "", 2},
      {"short output is whole", "printf 'one\\ntwo\\n'", 8, "one\n", "two\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(Command{.program = "/bin/sh", .args = {"-c", c.script}}, {}, 60s);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    const bool on_err = c.name.find("stderr") != std::string::npos;
    const std::string& kept = on_err ? out->err : out->out;
    const std::uint64_t cut = on_err ? out->err_cut : out->out_cut;
    EXPECT_EQ(kept.size() + cut, c.total);
    EXPECT_LE(kept.size(), kOutputKeep);
    EXPECT_TRUE(kept.starts_with(c.first));
    EXPECT_TRUE(kept.ends_with(c.last));
    if (c.total <= kOutputKeep) {
      EXPECT_EQ(cut, 0u);
      continue;
    }
    EXPECT_GT(kept.size(), kOutputKeep - 8);
    // Whole characters only: after the first byte, every character is `unit`
    // bytes, and no kept byte run starts inside one.
    EXPECT_EQ((kept.size() - c.first.size()) % c.unit, 0u);
    if (c.unit == 2) {
      for (std::size_t i = 1; i < kept.size(); i += 2) {
        ASSERT_EQ(static_cast<unsigned char>(kept[i]), 0xC3u) << "at " << i;
      }
    }
    EXPECT_GE(cut, c.total - kOutputKeep);
    EXPECT_LE(cut, c.total - kHalf * 2 + 8);
  }
  EXPECT_TRUE(our_zombies().empty());
}

TEST(Run, SignalDeathHasNoExitCode) {
  auto out = run(Command{.program = "/bin/sh", .args = {"-c", "kill -9 $$"}}, {}, 10s);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->status.code, std::nullopt);
  EXPECT_EQ(out->status.signal, 9);
  EXPECT_FALSE(out->status.success());
}

TEST(Run, StartFailuresAreErrorsOfTheirKind) {
  TempDir dir;
  const auto not_exec = dir.path() / "plain-file";
  std::ofstream(not_exec) << "#!/bin/sh\n";
  struct Case {
    std::string name;
    Command command;
    ProcessErrorKind kind;
  };
  const Case cases[] = {
      {"missing path", {.program = (dir.path() / "none").string()}, ProcessErrorKind::not_found},
      {"missing on PATH", {.program = "kiv-no-such-program-here"}, ProcessErrorKind::not_found},
      {"not executable", {.program = not_exec.string()}, ProcessErrorKind::access_denied},
      {"missing folder", {.program = "/bin/true", .cwd = dir.path() / "nope"}, ProcessErrorKind::not_found},
      {"NUL in argument", {.program = "/bin/true", .args = {std::string("a\0b", 3)}},
       ProcessErrorKind::invalid_input},
      {"= in variable name", {.program = "/bin/true", .env = {{"A=B", "c"}}}, ProcessErrorKind::invalid_input},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(c.command, {}, 10s);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, c.kind) << out.error().message;
    EXPECT_FALSE(out.error().message.empty());
  }
  EXPECT_TRUE(our_zombies().empty());
}

TEST(Run, FolderAndEnvironmentReachTheChild) {
  TempDir dir;
  set_env("KIV_PROCESS_TEST_A", "ours");
  set_env("KIV_PROCESS_TEST_B", "kept");
  set_env("KIV_PROCESS_TEST_C", "removed");
  set_env("KIV_PROCESS_TEST_D", "replaced");
  Command c{.program = "/bin/sh",
            .args = {"-c", "pwd; echo \"$KIV_PROCESS_TEST_A $KIV_PROCESS_TEST_B ${KIV_PROCESS_TEST_C-unset} "
                           "$KIV_PROCESS_TEST_D\""},
            .cwd = dir.path(),
            .env = {{"KIV_PROCESS_TEST_A", "first"}, {"KIV_PROCESS_TEST_A", "second"}, {"KIV_PROCESS_TEST_D", "given"}},
            .env_remove = {"KIV_PROCESS_TEST_C", "KIV_PROCESS_TEST_D"}};
  auto out = run(c, {}, 10s);
  for (const char* name : {"KIV_PROCESS_TEST_A", "KIV_PROCESS_TEST_B", "KIV_PROCESS_TEST_C", "KIV_PROCESS_TEST_D"}) {
    unset_env(name);
  }
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // A removed variable is gone; one also given in `env` takes the given value.
  EXPECT_EQ(out->out, std::filesystem::canonical(dir.path()).string() + "\nsecond kept unset given\n");
}

TEST(Run, ChildGetsOnlyItsStandardStreams) {
  // A descriptor left inheritable here must still not reach the child. The
  // shell's own descriptors are listed by programs it starts, so that the
  // listing opens nothing in the shell itself.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto out = run(Command{.program = "/bin/sh",
                         .args = {"-c", "ls /proc/$$/fd; echo --; readlink /proc/$$/fd/0; "
                                        "cut -d' ' -f5 /proc/$$/stat; echo $$"}},
                 {}, 10s);
  ::close(leaky);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  std::istringstream lines(out->out);
  std::string line;
  std::set<std::string> fds;
  while (std::getline(lines, line) && line != "--") fds.insert(line);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  std::string stdin_target, pgid, pid;
  std::getline(lines, stdin_target);
  std::getline(lines, pgid);
  std::getline(lines, pid);
  EXPECT_EQ(stdin_target, "/dev/null");
  EXPECT_EQ(pgid, pid) << "not the leader of its own process group";
  EXPECT_NE(pgid, std::to_string(::getpgrp()));
}

TEST(Run, TimeOutKillsTheWholeGroupAndReaps) {
  // A child that never ends by itself, and a child that ends at once but
  // leaves a grandchild holding its output pipes: both cut off at the time-out.
  struct Case {
    std::string name;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {"child sleeps past its time-out", {"sleep", "30000"}},
      {"grandchild holds the pipes", {"grandchild", "30000", "exit", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto pid_file = dir.path() / "pid";
    // Long enough for the helper to write its pid file even on a loaded
    // machine, so the kill finds the whole set-up in place.
    constexpr auto kTimeout = 1500ms;
    const auto started = std::chrono::steady_clock::now();
    auto out = run(helper_with_pid_file(pid_file, c.tail), {}, kTimeout);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, ProcessErrorKind::timed_out);
    EXPECT_NE(out.error().message.find("timed out after 1500 ms"), std::string::npos) << out.error().message;
    EXPECT_GE(took, kTimeout);
    EXPECT_LT(took, kTimeout + 5s);  // far below the 30 s the processes would run
    const auto pid = read_pid_file(pid_file);
    EXPECT_TRUE(group_gone_within(static_cast<pid_t>(pid)));
    EXPECT_TRUE(our_zombies().empty());
    EXPECT_FALSE(pid_alive(pid));
  }
}

TEST(Run, LeftoversOfTheGroupEndWithTheRun) {
  // A background process that closed its output is still part of the run.
  TempDir dir;
  auto out = run(Command{.program = "/bin/sh",
                         .args = {"-c", "sleep 30 >/dev/null 2>&1 & echo $$"}},
                 {}, 10s);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->status.code, 0);
  const auto pgid = static_cast<pid_t>(std::stol(out->out));
  EXPECT_TRUE(group_gone_within(pgid));
  EXPECT_TRUE(our_zombies().empty());
}

TEST(ChildCommunicate, EndsByTheDeadlineWhateverHoldsTheStreams) {
  std::string big(1 << 20, 'y');
  struct Case {
    std::string name;
    std::vector<std::string> tail;
    std::optional<std::string> input;
    bool timed_out = false;
    std::string out = {}, err = {};
    std::optional<int> code = {};
  };
  const Case cases[] = {
      {"ends by itself", {"print", "out", "eprint", "err", "exit", "3"}, {}, false, "out", "err", 3},
      {"input fed while output is read", {"cat"}, big, false, big, "", 0},
      // The child's own output and code come back at the deadline; what it
      // left holding the pipes goes.
      {"grandchild holds the pipes after the child's exit",
       {"print", "mine", "eprint", "also", "grandchild", "30000", "exit", "4"}, {}, false, "mine",
       "also", 4},
      {"still running at the deadline", {"print", "lost", "sleep", "30000"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto pid_file = dir.path() / "pid";
    auto command = helper_with_pid_file(pid_file, c.tail);
    command.stdin_mode = c.input ? Stdio::pipe : Stdio::null;
    command.stdout_mode = command.stderr_mode = Stdio::pipe;
    auto child = Child::spawn(command);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    constexpr auto kLimit = 1500ms;  // room for the helper's start on a loaded machine
    const auto started = std::chrono::steady_clock::now();
    auto out = child->communicate(c.input, started + kLimit);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, kLimit + 5s);  // far below the 30 s the processes would run
    const auto pid = read_pid_file(pid_file);
    EXPECT_TRUE(group_gone_within(static_cast<pid_t>(pid)));  // before the child is dropped
    if (c.timed_out) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().kind, ProcessErrorKind::timed_out);
      EXPECT_GE(took, kLimit);
    } else {
      ASSERT_TRUE(out.has_value()) << out.error().message;
      EXPECT_EQ(out->out, c.out);
      EXPECT_EQ(out->err, c.err);
      EXPECT_EQ(out->status.code, c.code);
    }
    child = std::unexpected(ProcessError{});
    EXPECT_TRUE(our_zombies().empty());
  }
}

TEST(ChildCommunicate, AnEndedChildKeepsItsOutputWhenTheDeadlineHasPassed) {
  auto child = Child::spawn(Command{.program = helper_program().string(),
                                    .args = {"print", "done", "exit", "0"},
                                    .stdout_mode = Stdio::pipe,
                                    .stderr_mode = Stdio::pipe});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  ASSERT_TRUE(child->wait().has_value());
  auto out = child->communicate(std::nullopt, std::chrono::steady_clock::now() - 1s);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->out, "done");
  EXPECT_EQ(out->status.code, 0);
}

TEST(DetachedChild, RunsOnWithoutItsHandleAndIsReaped) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  std::uint32_t pid = 0;
  {
    auto child = DetachedChild::spawn(helper({"sleep", "200", "pidfile", pid_file.string(), "sleep", "200"}));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    pid = child->pid();
  }
  // Written after the handle went: the child ran on.
  EXPECT_EQ(read_pid_file(pid_file), pid);
  auto stat = detail::read_proc_stat(static_cast<pid_t>(pid));
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->sid, static_cast<pid_t>(pid));
  EXPECT_NE(stat->sid, ::getsid(0));
  // The reaper collects it once it ends: no zombie of ours remains.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (detail::read_proc_stat(static_cast<pid_t>(pid)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(detail::read_proc_stat(static_cast<pid_t>(pid)).has_value());
}

TEST(DetachedChild, ItsOwnerKillsAndReapsIt) {
  auto child = DetachedChild::spawn(helper({"sleep", "30000"}));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const auto pid = child->pid();
  auto early = child->wait_for(20ms);
  ASSERT_TRUE(early.has_value());
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(child->kill().has_value());
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->signal, 9);
  EXPECT_FALSE(detail::read_proc_stat(static_cast<pid_t>(pid)).has_value());  // reaped by us
  EXPECT_TRUE(child->kill().has_value());  // nothing left to signal
  auto again = child->try_wait();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->signal, 9);
}

// A wrapper's tree goes with it: what `sh -c 'sleep & wait'` started, also
// one that moved to a group of its own.
TEST(DetachedChild, KillTreeEndsWhatItStarted) {
  TempDir dir;
  const auto inner = dir.path() / "inner";
  auto child = DetachedChild::spawn(Command{
      .program = "/bin/sh",
      .args = {"-c", "setsid sh -c 'echo $$ > " + inner.string() + ".tmp; mv " + inner.string() + ".tmp " +
                         inner.string() + "; exec sleep 601' & wait"}});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const auto pid = read_pid_file(inner);
  const auto start = process_start_time(pid);
  child->kill_tree();
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status.has_value() && status->has_value());
  // Ended: gone, or a zombie nobody reaps (its pid then still reads the same).
  EXPECT_FALSE(pid_alive(pid) && process_start_time(pid) == start) << "the wrapped program outlived its wrapper's tree kill";
  child->kill_tree();  // reaped: nothing is signalled
}

TEST(Child, StreamsWaitAndDrop) {
  auto child = Child::spawn(Command{.program = helper_program().string(),
                                    .args = {"cat", "eprint", "bye"},
                                    .stdin_mode = Stdio::pipe,
                                    .stdout_mode = Stdio::pipe,
                                    .stderr_mode = Stdio::pipe});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  ASSERT_TRUE(child->write_stdin("hello").has_value());
  child->close_stdin();
  auto read_all = [&](auto reader) {
    std::string got;
    char buf[64];
    for (;;) {
      auto n = ((*child).*reader)(std::span<char>(buf));
      if (!n || *n == 0) return got;
      got.append(buf, *n);
    }
  };
  EXPECT_EQ(read_all(&Child::read_stdout), "hello");
  EXPECT_EQ(read_all(&Child::read_stderr), "bye");
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  // Seeing the exit does not reap: the pid stays ours until the object goes.
  auto stat = detail::read_proc_stat(static_cast<pid_t>(child->pid()));
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->state, 'Z');
  EXPECT_FALSE(child->write_stdin("late").has_value());  // closed: an error, not SIGPIPE
  child = std::unexpected(ProcessError{});
  EXPECT_TRUE(our_zombies().empty());
}

TEST(Child, WriteToAChildThatStoppedReadingIsAnError) {
  auto child = Child::spawn(Command{.program = helper_program().string(),
                                    .args = {"exit", "0"},
                                    .stdin_mode = Stdio::pipe});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  ASSERT_TRUE(child->wait().has_value());
  auto written = child->write_stdin(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, ProcessErrorKind::other);
  EXPECT_EQ(written.error().message, "Broken pipe (os error 32)");
}

TEST(Child, DroppingARunningChildKillsAndReapsIt) {
  std::uint32_t pid = 0;
  {
    auto child = Child::spawn(helper({"sleep", "30000"}));
    ASSERT_TRUE(child.has_value()) << child.error().message;
    pid = child->pid();
    auto early = child->wait_for(50ms);
    ASSERT_TRUE(early.has_value());
    EXPECT_FALSE(early->has_value());
  }
  EXPECT_FALSE(pid_alive(pid));
  EXPECT_FALSE(detail::read_proc_stat(static_cast<pid_t>(pid)).has_value());  // reaped
  EXPECT_TRUE(our_zombies().empty());
}

TEST(KillProcessTree, ReachesDescendantsOutsideTheGroup) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  auto child = Child::spawn(helper({"sessionchild", pid_file.string(), "30000"}));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const auto grandchild = read_pid_file(pid_file);
  ASSERT_TRUE(pid_alive(grandchild));
  auto grand_stat = detail::read_proc_stat(static_cast<pid_t>(grandchild));
  ASSERT_TRUE(grand_stat.has_value());
  EXPECT_NE(grand_stat->pgid, static_cast<pid_t>(child->pid()));  // a group kill would miss it

  ASSERT_TRUE(kill_process_tree(child->pid()).has_value());
  auto status = child->wait_for(5s);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->signal, 9);
  EXPECT_TRUE(gone_within(grandchild, 5s));
}

// The ids of a tree whose members left the root's reach by parent links:
// each handed a process away to init (or a subreaper) in a group of its own.
TEST(KillProcessTree, ReachesTheSessionsOfTheTreeAndWaitsForTheEnd) {
  TempDir dir;
  const auto orphan_file = dir.path() / "orphan";
  const auto leader_file = dir.path() / "leader";
  const auto root_file = dir.path() / "root";
  struct Tree {
    const char* what;
    bool detached;
    std::vector<std::string> steps;
    std::vector<std::filesystem::path> members;
  };
  const std::vector<Tree> trees = {
      // The root leads a session of its own; its orphan stays in that session.
      {"root's session", true,
       {"pidfile", root_file.string(), "orphan", orphan_file.string(), "30000", "sleep", "30000"},
       {orphan_file}},
      // A descendant made a session of its own and handed its orphan away there.
      {"a member's session", false,
       {"child", "setsid", "orphan", orphan_file.string(), "30000", "pidfile", leader_file.string(),
        "sleep", "30000"},
       {orphan_file, leader_file}},
  };
  for (const auto& tree : trees) {
    SCOPED_TRACE(tree.what);
    for (const auto& f : {orphan_file, leader_file, root_file}) std::filesystem::remove(f);
    std::optional<Child> child;
    std::uint32_t root = 0;
    if (tree.detached) {
      auto pid = spawn_detached(helper(tree.steps));
      ASSERT_TRUE(pid.has_value()) << pid.error().message;
      root = *pid;
      ASSERT_EQ(read_pid_file(root_file), root);
    } else {
      auto spawned = Child::spawn(helper(tree.steps));
      ASSERT_TRUE(spawned.has_value()) << spawned.error().message;
      root = spawned->pid();
      child.emplace(std::move(*spawned));
    }
    std::vector<std::uint32_t> members;
    for (const auto& f : tree.members) members.push_back(read_pid_file(f));
    const auto orphan = members.front();
    ASSERT_TRUE(pid_alive(orphan));
    auto orphan_stat = detail::read_proc_stat(static_cast<pid_t>(orphan));
    ASSERT_TRUE(orphan_stat.has_value());
    EXPECT_NE(orphan_stat->ppid, static_cast<pid_t>(root));  // no parent link to the tree
    EXPECT_NE(orphan_stat->pgid, static_cast<pid_t>(root));  // nor a group one

    ASSERT_TRUE(kill_process_tree(root).has_value());
    // Returned only once every member has ended.
    EXPECT_FALSE(pid_alive(root));
    for (auto pid : members) EXPECT_FALSE(pid_alive(pid)) << pid;
    if (child) {
      auto status = child->wait_for(5s);
      ASSERT_TRUE(status.has_value() && status->has_value());
      EXPECT_EQ((*status)->signal, 9);
    }
  }
}

TEST(KillProcessTree, WithAnIdentityEndsOnlyTheProcessItNames) {
  auto child = Child::spawn(helper({"sleep", "30000"}));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto identity = process_identity(child->pid());
  ASSERT_TRUE(identity.has_value());

  // The id given to another process since: the identity does not match.
  auto other_start = *identity;
  ++other_start.start_time;
  auto other_boot = *identity;
  other_boot.boot_id = "00000000-0000-0000-0000-000000000000";
  for (const auto& stranger : {other_start, other_boot}) {
    auto r = kill_process_tree(child->pid(), stranger);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ProcessErrorKind::not_found);
    EXPECT_TRUE(pid_alive(child->pid()));
  }

  ASSERT_TRUE(kill_process_tree(child->pid(), *identity).has_value());
  EXPECT_FALSE(pid_alive(child->pid()));
  auto status = child->wait_for(5s);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->signal, 9);
  EXPECT_EQ(kill_process_tree(4294967295u, *identity).error().kind, ProcessErrorKind::not_found);
}

TEST(Child, KillEndsTheChildAloneAndIsHarmlessAfterItsEnd) {
  TempDir dir;
  const auto pid_file = dir.path() / "grandchild";
  auto child = Child::spawn(helper({"sessionchild", pid_file.string(), "30000"}));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const auto grandchild = read_pid_file(pid_file);

  ASSERT_TRUE(child->kill().has_value());
  auto status = child->wait_for(5s);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->signal, 9);
  EXPECT_TRUE(pid_alive(grandchild));  // not a tree kill
  EXPECT_TRUE(child->kill().has_value());  // a second kill of the ended child does nothing

  ASSERT_TRUE(kill_process_tree(grandchild).has_value());
  EXPECT_TRUE(gone_within(grandchild, 5s));
}

TEST(CurrentExe, NamesAndReadsThisProgram) {
  auto exe = current_exe();
  ASSERT_TRUE(exe.has_value()) << exe.error().message;
  EXPECT_EQ(exe->filename(), "kiv-platform-tests");
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(std::filesystem::file_size(current_exe_image()), std::filesystem::file_size(*exe));
}

// A tree killed at any moment of its start leaves nothing: the root may be
// in the middle of a fork when it is told to stop, and the child of that
// fork is of the tree too. Each round kills a wrapper a little later in its
// start; a child that escaped runs on with the round's mark.
TEST(KillProcessTree, ATreeKilledAsItStartsLeavesNoChild) {
  const std::string mark = "KIV_TREE_RACE=" + std::to_string(current_pid());
  for (int round = 0; round < 200; ++round) {
    auto child = DetachedChild::spawn(Command{.program = "/bin/sh",
                                              .args = {"-c", "sleep 601 & wait"},
                                              .env = {{"KIV_TREE_RACE", std::to_string(current_pid())}}});
    ASSERT_TRUE(child.has_value()) << child.error().message;
    std::this_thread::sleep_for(std::chrono::microseconds(round * 10));
    ASSERT_TRUE(kill_process_tree(child->pid()).has_value());
    auto status = child->wait_for(10s);
    ASSERT_TRUE(status.has_value() && status->has_value());
    const auto left = kiv::testing::processes_with_env(mark);
    ASSERT_TRUE(left.empty()) << "round " << round << ": " << left.size() << " left, the first " << left.front();
  }
}

TEST(KillProcessTree, RefusesIdsWithoutAProcess) {
  for (std::uint32_t pid : {0u, 4194305u, 4294967295u}) {
    auto r = kill_process_tree(pid);
    ASSERT_FALSE(r.has_value()) << pid;
    EXPECT_EQ(r.error().kind, ProcessErrorKind::not_found) << pid;
  }
}

TEST(SpawnDetached, RunsInItsOwnSessionAndIsReaped) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  auto pid = spawn_detached(helper({"pidfile", pid_file.string(), "sleep", "300"}));
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  EXPECT_EQ(read_pid_file(pid_file), *pid);
  auto stat = detail::read_proc_stat(static_cast<pid_t>(*pid));
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->sid, static_cast<pid_t>(*pid));
  EXPECT_NE(stat->sid, ::getsid(0));
  // The reaper collects it once it ends: no zombie of ours remains.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (detail::read_proc_stat(static_cast<pid_t>(*pid)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(detail::read_proc_stat(static_cast<pid_t>(*pid)).has_value());
}

TEST(ProcStat, ParsesNamesWithBlanksAndParentheses) {
  auto s = detail::parse_proc_stat("42 (a) b (c) S 7 40 30 0 -1 4194560");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->pid, 42);
  EXPECT_EQ(s->state, 'S');
  EXPECT_EQ(s->ppid, 7);
  EXPECT_EQ(s->pgid, 40);
  EXPECT_EQ(s->sid, 30);
  EXPECT_EQ(s->start_time, 0u);  // the line stops before the start time
  auto full = detail::parse_proc_stat(
      "42 (a b) S 7 40 30 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 987654321 1000 50");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->start_time, 987654321u);
  EXPECT_FALSE(detail::parse_proc_stat("42 (x) S 7").has_value());
  EXPECT_FALSE(detail::parse_proc_stat("garbage").has_value());
}

}  // namespace
}  // namespace kiv::platform
