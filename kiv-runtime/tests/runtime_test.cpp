/*
 * Runs real child processes through an AdapterRuntime and checks what comes back: output, exit
 * code, time-outs, start failures, detached children and the choice of the program file. Tests
 * build a manifest from role() text with runtime_of(), fill the command templates from
 * variables_for() and start a helper program whose arguments are a script of steps such as print,
 * sleep or exit. A child to be watched from outside writes its pid into the test's temporary
 * folder, and the process table then shows whether it or its group is still alive. Where a
 * NothingLeftBehind guard is used, it is declared ahead of the runtime and the children so that it
 * is destroyed after them.
 */
#include "kiv/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/platform/env.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"
#include "manifest_fixture.hpp"

namespace kiv::runtime {
namespace {

using namespace std::chrono_literals;
using kiv::testing::eventually;
using kiv::testing::NothingLeftBehind;
using kiv::testing::TempDir;

// A runtime over the minimal harness manifest plus `rest` (role tables).
AdapterRuntime runtime_of(std::string_view rest,
                          std::optional<std::filesystem::path> source_dir = std::nullopt) {
  auto manifest = Manifest::parse(testing::harness(rest));
  EXPECT_TRUE(manifest) << manifest.error().to_string();
  // The parse failure is already recorded; a runtime over the minimal record lets the caller fail
  // in its own checks instead of reading a manifest that is not there.
  if (!manifest) return AdapterRuntime(testing::minimal_record());
  // Only this form gives the runtime a folder in which to look up program names.
  if (source_dir) return AdapterRuntime::with_source_dir(std::move(*manifest), *source_dir);
  return AdapterRuntime(std::move(*manifest));
}

// A role table whose command is `command`.
std::string role(std::string_view name, std::string_view command, std::string_view more = {}) {
  // The command stands in a TOML literal string, where backslashes are kept: \xff stays four
  // characters. It must not contain a single quote. `more` lands in the same table, so it can add
  // keys such as cwd.
  return "[session." + std::string(name) + "]\ncommand = '" + std::string(command) + "'\n" +
         std::string(more);
}

Variables variables_for(const std::filesystem::path& dir) {
  return {{"helper", kiv::testing::helper_program().string()}, {"dir", dir.string()}};
}

// Live (not zombie) members of process group `pgid`.
std::vector<long> live_group_members(long pgid) {
  std::vector<long> out;
  for (const auto& p : kiv::testing::processes()) {
    // A killed process keeps its /proc entry as a zombie until it is reaped. Counting it would
    // make a group look alive after the kill.
    if (p.pgrp == pgid && p.state != 'Z' && p.state != 'X') out.push_back(p.pid);
  }
  return out;
}

// Gives 0 when the file is missing or holds no number, which callers take as "no pid written".
std::uint32_t pid_in(const std::filesystem::path& file) {
  std::uint32_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(BoundedRun, OutcomesOfTheChild) {
  // 1 MiB against the 64 KiB a Linux pipe holds by default: writing the payload cannot finish if
  // the child never reads, and the run must still end when the child does.
  const std::string big(1 << 20, 'p');  // more than a pipe holds
  struct Case {
    std::string name;
    std::string command;
    std::optional<std::string> payload;
    std::string out;
    std::string err;
    // Empty for a child ended by a signal, which has no exit code.
    std::optional<int> code;
  };
  // Only a failure to run is an error; a non-zero exit or a death by signal is a normal result
  // with the output kept. Standard error is decoded leniently, the bad byte becoming U+FFFD, while
  // bad bytes on standard output are an error, as a later test shows.
  const Case cases[] = {
      {"a non-zero exit is a result", "{helper} print out eprint err exit 3", {}, "out", "err", 3},
      {"exit 0 succeeds", "{helper} print \"two words\" exit 0", {}, "two words", "", 0},
      {"a signal death has no code", "{helper} print partial signal 9", {}, "partial", "", {}},
      {"standard error that is not UTF-8 is decoded, not refused",
       "{helper} print ok eprint a\\xffb", {}, "ok", "a\uFFFDb", 0},
      {"the payload reaches standard input", "{helper} cat", "line one\nline two", "line one\nline two",
       "", 0},
      {"a payload the child never reads ends with its exit", "{helper} print fine", big, "fine", "", 0},
      {"no payload: standard input is the null device", "{helper} cat print done", {}, "done", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NothingLeftBehind guard;
    TempDir dir;
    const auto runtime = runtime_of(role("echo_commune", c.command));
    // No case should come near 120 s; the limit only leaves room for a slow machine.
    const auto got =
        runtime.invoke_role_bounded_with_stdin("echo_commune", variables_for(dir.path()), 120s, c.payload);
    ASSERT_TRUE(got) << debug_text(got.error());
    EXPECT_EQ(got->stdout, c.out);
    EXPECT_EQ(got->stderr, c.err);
    EXPECT_EQ(got->code, c.code);
    // An empty code compares unequal to 0, so a signal death does not count as success.
    EXPECT_EQ(got->succeeded(), c.code == 0);
  }
}

// The grandchild inherits the pipes, so their end is not seen when the child exits. The run must
// stop waiting at its time-out, return the child's own result and end the rest of the group.
TEST(BoundedRun, AChildThatEndsKeepsItsOutputWhenItsGrandchildHoldsThePipes) {
  NothingLeftBehind guard;
  TempDir dir;
  const auto runtime = runtime_of(
      role("psyche_init", "{helper} pidfile {dir}/pid print mine eprint also grandchild 30000 exit 4"));
  const auto started = std::chrono::steady_clock::now();
  const auto got = runtime.invoke_role_bounded("psyche_init", variables_for(dir.path()), 1500ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got) << debug_text(got.error());
  EXPECT_EQ(got->stdout, "mine");
  EXPECT_EQ(got->stderr, "also");
  EXPECT_EQ(got->code, 4);
  EXPECT_LT(took, 20s);  // the grandchild would hold the pipes for 30 s
  // The child's pid serves as its group id here, as the child leads a process group that its
  // grandchild belongs to.
  const auto pid = pid_in(dir.path() / "pid");
  // Without this check a pid file never written would pass for an empty group.
  ASSERT_NE(pid, 0u);
  // Polled, because killed processes need a moment to disappear from the process table.
  EXPECT_TRUE(eventually([&] { return live_group_members(pid).empty(); }));
}

// The counterpart of the test above: here the child itself has not ended, so the result is a
// Timeout error, and the grandchild has to die with it.
TEST(BoundedRun, AChildStillRunningAtItsTimeOutIsKilledWithItsGroup) {
  struct Case {
    std::string name;
    std::string command;
    std::chrono::nanoseconds timeout;
    // The time-out as the message prints it: 1500ms appears as "1.5s", 100ms unchanged.
    std::string display_after;
  };
  const Case cases[] = {
      {"a sleeper", "{helper} sleep 30000", 100ms, "100ms"},
      // Long enough for the helper to start its grandchild on a loaded machine.
      {"a sleeper with a grandchild", "{helper} pidfile {dir}/pid grandchild 30000 sleep 30000",
       1500ms, "1.5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NothingLeftBehind guard;
    TempDir dir;
    const auto vars = variables_for(dir.path());
    const auto runtime = runtime_of(role("echo_commune", c.command));
    const auto got = runtime.invoke_role_bounded("echo_commune", vars, c.timeout);
    ASSERT_FALSE(got) << got->stdout;
    // The error quotes the command with its variables filled in, so the expected text is rendered
    // from the same template.
    const auto rendered = render_template(c.command, vars);
    ASSERT_TRUE(rendered);
    EXPECT_EQ(got.error(), (RuntimeError{RuntimeError::Timeout{*rendered, c.timeout}}));
    EXPECT_EQ(got.error().message(),
              "bounded invocation timed out after " + c.display_after + " (killed): " + *rendered);
    // Only the second case writes a pid file; for the plain sleeper the pid is 0 and there is no
    // group to look for.
    if (const auto pid = pid_in(dir.path() / "pid"); pid != 0) {
      EXPECT_TRUE(eventually([&] { return live_group_members(pid).empty(); }));
    }
  }
}

// Standard output is a result that callers use, so bytes that are not UTF-8 fail the run instead
// of being replaced.
TEST(BoundedRun, StandardOutputThatIsNotUtf8IsAnError) {
  NothingLeftBehind guard;
  TempDir dir;
  const auto runtime = runtime_of(role("echo_commune", "\"{helper}\" print ok\\xff eprint err"));
  const auto got = runtime.invoke_role_bounded("echo_commune", variables_for(dir.path()), 120s);
  ASSERT_FALSE(got);
  // The quotes and the backslash stay: this error carries the rendered command line, not the
  // arguments split from it.
  const auto command = "\"" + kiv::testing::helper_program().string() + "\" print ok\\xff eprint err";
  EXPECT_EQ(got.error(), (RuntimeError{RuntimeError::InvalidOutput{command}}));
  EXPECT_EQ(got.error().message(),
            "bounded invocation wrote standard output that is not valid UTF-8: " + command);
}

// The exit query comes before the time-out test: a child that has ended
// succeeds even when no time is left.
TEST(WaitBounded, AnEndedChildSucceedsWithAZeroTimeOut) {
  NothingLeftBehind guard;
  platform::Command command{.program = kiv::testing::helper_program().string(),
                            .args = {"print", "quick", "exit", "0"},
                            .stdout_mode = platform::Stdio::pipe,
                            .stderr_mode = platform::Stdio::pipe};
  auto child = platform::Child::spawn(command);
  ASSERT_TRUE(child) << child.error().message;
  // Makes sure the child has ended before the zero time-out is tried; its output is still waiting
  // in the pipe.
  ASSERT_TRUE(child->wait());
  const auto got = wait_bounded(std::move(*child), 0ns, "quick");
  ASSERT_TRUE(got) << debug_text(got.error());
  EXPECT_EQ(got->stdout, "quick");
  EXPECT_TRUE(got->succeeded());
}

// The child gets the three standard descriptors and no others, an environment edited by the role,
// and the role's working directory.
TEST(BoundedRun, WhatTheChildSees) {
  NothingLeftBehind guard;
  TempDir dir;
  platform::set_env("KIV_RT_GONE", "x");
  // Set to "0" here and listed in env_remove below, yet the child must see 1: the guard variable
  // is set after the removals, so a role cannot remove its own guard.
  platform::set_env("KIV_RT_GUARD", "0");
  platform::set_env("KIV_RT_KEPT", "kept");
  const auto runtime = runtime_of(
      role("psyche_resume", "{helper} fds env KIV_RT_GONE env KIV_RT_GUARD env KIV_RT_KEPT cwd",
           "cwd = '{dir}/{sub}'\nenv_remove = ['KIV_RT_GUARD', 'KIV_RT_GONE']\n"
           "recursion_guard_env = 'KIV_RT_GUARD'\n"));
  std::filesystem::create_directory(dir.path() / "in here");
  auto vars = variables_for(dir.path());
  // A folder name with a space shows that cwd is filled in as one path and not split like a
  // command.
  vars["sub"] = "in here";
  const auto got = runtime.invoke_role_bounded_with_stdin("psyche_resume", vars, 120s, "unread");
  // Cleaned up before the first assertion, which may return early and would leave the variables
  // set for later tests in this process.
  for (const char* name : {"KIV_RT_GONE", "KIV_RT_GUARD", "KIV_RT_KEPT"}) platform::unset_env(name);
  ASSERT_TRUE(got) << debug_text(got.error());
  // The child reports its directory with links resolved, so the expected path is made canonical in
  // case the temporary folder lies behind a link.
  EXPECT_EQ(got->stdout, "fds: 0 1 2\n"
                         "KIV_RT_GONE unset\n"
                         "KIV_RT_GUARD=1\n"
                         "KIV_RT_KEPT=kept\n" +
                             std::filesystem::canonical(dir.path() / "in here").string() + "\n");
  EXPECT_EQ(got->stderr, "");
}

// The bounded, the detached and the pid-only launch must all report the same error, and none may
// start a process first.
TEST(Launch, FailuresBeforeAnythingStarts) {
  struct Case {
    std::string name;
    std::string roles;
    std::string requested;
    RuntimeError error;
  };
  // MissingKey carries the key and the template it was found in. The command is rendered before
  // cwd: with both bad, "nope" from the command is reported, and "where" only once the command is
  // good. A key of the [session] table such as commune_dir is not a role, although the manifest
  // has it.
  const Case cases[] = {
      {"a name that is no role", role("self", "p"), "selfie", {RuntimeError::UnknownRole{"selfie"}}},
      {"a role the manifest does not declare", role("self", "p"), "notif",
       {RuntimeError::UnknownRole{"notif"}}},
      {"commune_dir is not a role", "[session]\ncommune_dir = 'c'\n" + role("self", "p"),
       "commune_dir", {RuntimeError::UnknownRole{"commune_dir"}}},
      {"an empty command", role("notif", ""), "notif", {RuntimeError::EmptyCommand{}}},
      {"an all-white command", role("notif", " \t "), "notif", {RuntimeError::EmptyCommand{}}},
      {"a bad command and a bad cwd: the command's key",
       role("notif", "p {nope}", "cwd = '{where}'\n"), "notif",
       {RuntimeError::MissingKey{"nope", "p {nope}"}}},
      {"a bad cwd alone names the cwd template", role("notif", "p {helper}", "cwd = 'd/{where}'\n"),
       "notif", {RuntimeError::MissingKey{"where", "d/{where}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NothingLeftBehind guard;
    TempDir dir;
    const auto runtime = runtime_of(c.roles);
    // Called through the interface, so the launcher's virtual functions are covered and not just
    // the concrete class.
    const AdapterLauncher& launcher = runtime;
    const auto vars = variables_for(dir.path());
    const auto bounded = launcher.invoke_role_bounded(c.requested, vars, 10s);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error(), c.error) << debug_text(bounded.error());
    const auto detached = launcher.spawn_detached(c.requested, vars);
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error(), c.error) << debug_text(detached.error());
    const auto pid = launcher.spawn_detached_pid(c.requested, vars);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error(), c.error) << debug_text(pid.error());
  }
}

TEST(Launch, AProgramThatCannotStartIsASpawnError) {
  TempDir source;
  // The command below says "plain", so this file is found only through the ".exe" fallback.
  // "Permission denied" then proves that the lookup took it; a missed lookup would end in "No such
  // file or directory".
  std::ofstream(source.path() / "plain.exe") << "#!/bin/sh\n";  // no execute bit
  struct Case {
    std::string name;
    std::string command;
    std::string display;
  };
  const Case cases[] = {
      {"missing on PATH", "kiv-no-such-program-anywhere --x",
       "failed to spawn session: No such file or directory (os error 2)"},
      {"a resolved file without its execute bit", "plain",
       "failed to spawn session: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NothingLeftBehind guard;
    // Both cases have the source folder. A name it lacks is passed on unchanged and searched on
    // PATH, where it fails as well.
    const auto runtime = runtime_of(role("self", c.command), source.path());
    const auto bounded = runtime.invoke_role_bounded("self", {}, 10s);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().message(), c.display);
    const auto detached = runtime.spawn_detached_pid("self", {});
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().message(), c.display);
  }
}

// A name found in the folder becomes a full path. Anything else comes back unchanged, which leaves
// it to the normal PATH search.
TEST(ResolveProgram, AgainstTheSourceFolder) {
  TempDir source;
  const auto& folder = source.path();
  // "both" exists with and without ".exe", so the order of the two attempts shows in the result.
  for (const char* file : {"tool", "prog.exe", ".hidden.exe", "both", "both.exe"}) {
    std::ofstream(folder / file) << "x";
  }
  // Folders named like programs, with and without ".exe", which the lookup has to pass over.
  std::filesystem::create_directories(folder / "adir");
  std::filesystem::create_directories(folder / "dirlike.exe");
  std::filesystem::create_directories(folder / "bin");
  std::ofstream(folder / "bin" / "nested.exe") << "x";
  struct Case {
    std::string program;
    std::string want;
  };
  const Case cases[] = {
      {"tool", (folder / "tool").string()},
      {"prog", (folder / "prog.exe").string()},            // the ".exe" fallback
      {"both", (folder / "both").string()},                // the name itself first
      {".hidden", (folder / ".hidden.exe").string()},      // a leading dot is no extension
      {"bin/nested", (folder / "bin/nested.exe").string()},
      {"tool.sh", "tool.sh"},                              // an extension the folder lacks
      {"prog.bin", "prog.bin"},                            // no fallback with an extension
      {"adir", "adir"},                                    // a folder is not a program
      {"dirlike", "dirlike"},                              // nor is a folder named like one
      {"missing", "missing"},
      {"/bin/sh", "/bin/sh"},                              // an absolute path stays itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_program(c.program, folder), c.want) << c.program;
  }
}

TEST(ResolveProgram, AppliesOnlyWithASourceFolder) {
  TempDir source;
  // The link is called helper.exe while the role says "helper", so the run depends on both the
  // folder and the fallback.
  std::filesystem::create_symlink(kiv::testing::helper_program(), source.path() / "helper.exe");
  const std::string roles = role("self", "helper print started");
  const auto with_folder = runtime_of(roles, source.path());
  const auto built = with_folder.build_command(*with_folder.manifest().session.self, {});
  ASSERT_TRUE(built) << debug_text(built.error());
  EXPECT_EQ(built->command.program, (source.path() / "helper.exe").string());
  EXPECT_EQ(built->command.args, (std::vector<std::string>{"print", "started"}));
  EXPECT_EQ(built->creation_flags, 0x08000000u);
  const auto got = with_folder.invoke_role_bounded("self", {}, 120s);
  ASSERT_TRUE(got) << debug_text(got.error());
  EXPECT_EQ(got->stdout, "started");

  const auto on_path = runtime_of(roles);
  // Only built, not started: without a source folder the name stays "helper" for PATH to resolve,
  // and no such program need be there.
  const auto unresolved = on_path.build_command(*on_path.manifest().session.self, {});
  ASSERT_TRUE(unresolved) << debug_text(unresolved.error());
  EXPECT_EQ(unresolved->command.program, "helper");
}

TEST(RunBounded, TemplatesOutsideTheRoles) {
  TempDir source;
  std::filesystem::create_symlink(kiv::testing::helper_program(), source.path() / "helper.exe");
  const auto helper = kiv::testing::helper_program().string();
  // The value contains spaces and quotes, which must reach the program as they are.
  const Variables vars = {{"helper", helper}, {"value", "a \"b\" c"}};
  {
    NothingLeftBehind guard;
    // The template is split into arguments before variables are filled in: {value} stays one
    // argument with its quotes, while the quotes in the template itself group x y and are dropped.
    const auto got = run_bounded("helper argv {value} \"x y\"", vars, 120s, std::nullopt, source.path());
    ASSERT_TRUE(got) << debug_text(got.error());
    EXPECT_EQ(got->stdout, "a \"b\" c\nx y\n");
  }
  {
    NothingLeftBehind guard;
    const auto got = run_bounded_on_path("{helper} cat", vars, 120s, "fed");
    ASSERT_TRUE(got) << debug_text(got.error());
    EXPECT_EQ(got->stdout, "fed");
  }
  {
    NothingLeftBehind guard;
    // A time-out names the rendered arguments joined by single spaces.
    const auto got = run_bounded_on_path("{helper}  sleep \"30000\"", vars, 100ms, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "bounded invocation timed out after 100ms (killed): " + helper + " sleep 30000");
  }
  // Blanks alone yield no program, so this fails before anything runs, as an empty role command
  // does.
  const auto empty = run_bounded_on_path(" \t", vars, 1s, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), RuntimeError{RuntimeError::EmptyCommand{}});
  const auto missing = run_bounded_on_path("{helper} {nope}", vars, 1s, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (RuntimeError{RuntimeError::MissingKey{"nope", "{helper} {nope}"}}));
}

TEST(Detached, RunsOnWithoutItsHandleAndIsReaped) {
  TempDir dir;
  // The first sleep lets the handle go before the pid is written; the second keeps the child alive
  // long enough for its process entry to be read.
  const auto runtime =
      runtime_of(role("notif", "{helper} sleep 200 pidfile {dir}/pid sleep 200"));
  std::uint32_t pid = 0;
  {
    auto child = runtime.spawn_detached("notif", variables_for(dir.path()));
    ASSERT_TRUE(child) << debug_text(child.error());
    pid = child->pid();
  }
  // Written after the handle went: the child ran on.
  EXPECT_EQ(kiv::testing::read_pid_file(dir.path() / "pid"), pid);
  const auto entry = kiv::testing::proc_entry(pid);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->session, static_cast<long>(pid));  // a session of its own
  // Reaped once it ends: its /proc entry goes, never left a zombie.
  EXPECT_TRUE(eventually([&] { return !kiv::testing::proc_entry(pid); }));

  // This form returns only the pid, so the caller has nothing to wait on; the child must be reaped
  // all the same.
  const auto released = runtime.spawn_detached_pid("notif", variables_for(dir.path()));
  ASSERT_TRUE(released) << debug_text(released.error());
  EXPECT_TRUE(eventually([&] { return !kiv::testing::proc_entry(*released); }));
}

TEST(Detached, ItsOwnerEndsItThroughTheHandle) {
  NothingLeftBehind guard;
  TempDir dir;
  // It sleeps for 30 s but is waited for 20 s at most, so only the kill can end it in time.
  const AdapterRuntime runtime = runtime_of(role("psyche_init", "{helper} sleep 30000"));
  const AdapterLauncher& launcher = runtime;
  auto child = launcher.spawn_detached("psyche_init", variables_for(dir.path()));
  ASSERT_TRUE(child) << debug_text(child.error());
  ASSERT_TRUE(child->kill());
  const auto status = child->wait_for(20s);
  // The wait must have worked and must have delivered a status; the two are separate layers of the
  // result.
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->signal, 9);
}

int thread_count() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The label is 8 characters long, and stoi skips the tab after it: "Threads:\t5" gives 5.
    // Without such a line the result is -1.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Runs of every outcome from several threads at once leave nothing behind.
TEST(BoundedRun, ConcurrentRunsLeaveNothingBehind) {
  TempDir dir;
  // The background reaper is one thread for the whole process: start it
  // now, and let it close the pidfd of the child it was started for.
  ASSERT_TRUE(platform::spawn_detached({.program = "/bin/true"}));
  ASSERT_TRUE(eventually([] {
    for (const auto& [fd, target] : kiv::testing::open_fds()) {
      if (target.find("pidfd") != std::string::npos) return false;
    }
    return true;
  }));
  // Taken once the reaper runs, so that thread is part of the count before and after.
  const int threads_before = thread_count();
  {
    NothingLeftBehind guard;
    const auto runtime = runtime_of(
        role("self", "{helper} print ok exit {code}") + role("resume", "{helper} sleep 30000") +
        role("psyche_init", "{helper} print mine grandchild 30000 exit 0") +
        role("psyche_resume", "{helper} print \\xff") + role("echo_commune", "{helper} exit 0") +
        role("notif", "kiv-no-such-program-anywhere"));
    // Filled by a lambda called on the spot, so the map can be const and shared by all threads
    // without a lock.
    const auto vars = [&] {
      auto v = variables_for(dir.path());
      v["code"] = "3";
      return v;
    }();
    // 256 KiB, again more than a default pipe holds, for a child that exits without reading.
    const std::string payload(256 * 1024, 'z');
    // One counter per outcome. Threads only count their mismatches; the assertions run in the main
    // thread after the join.
    std::array<std::atomic<int>, 6> wrong{};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // A run that ends with its grandchild still holding the pipes
          // lasts its whole time-out, which must cover the helper's start
          // on a loaded machine: two of those per thread.
          const int kind = i % 25 == t % 25 ? 2 : (i + t) % 6 == 2 ? 4 : (i + t) % 6;
          const auto check = [&](bool ok) { wrong[kind] += ok ? 0 : 1; };
          switch (kind) {
            case 0: {
              const auto r = runtime.invoke_role_bounded("self", vars, 120s);
              check(r && r->code == 3 && r->stdout == "ok");
              break;
            }
            case 1: {
              // 50 ms against a sleep of 30 s: this run is certain to time out.
              const auto r = runtime.invoke_role_bounded("resume", vars, 50ms);
              check(!r && std::holds_alternative<RuntimeError::Timeout>(r.error().reason));
              break;
            }
            case 2: {
              // The grandchild keeps the pipes open for 30 s, so this returns after 3 s with the
              // child's output and exit code 0.
              const auto r = runtime.invoke_role_bounded("psyche_init", vars, 3s);
              check(r && r->succeeded() && r->stdout == "mine");
              break;
            }
            case 3: {
              const auto r = runtime.invoke_role_bounded("psyche_resume", vars, 120s);
              check(!r && std::holds_alternative<RuntimeError::InvalidOutput>(r.error().reason));
              break;
            }
            case 4: {
              const auto r = runtime.invoke_role_bounded_with_stdin("echo_commune", vars, 120s, payload);
              check(r && r->succeeded());
              break;
            }
            // Kind 5, the program that does not exist.
            default: {
              const auto r = runtime.invoke_role_bounded("notif", vars, 120s);
              check(!r && std::holds_alternative<RuntimeError::Spawn>(r.error().reason));
            }
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (std::size_t kind = 0; kind < wrong.size(); ++kind) {
      EXPECT_EQ(wrong[kind].load(), 0) << "outcome " << kind;
    }
  }
  // Checked after the guard's scope has closed, and polled, since a finished thread can stay in
  // the kernel's count for a moment.
  EXPECT_TRUE(eventually([&] { return thread_count() == threads_before; }))
      << thread_count() << " threads, " << threads_before << " before";
}

}  // namespace
}  // namespace kiv::runtime
