#include "kiv/platform/pseudo_console.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include "kiv/platform/probes.hpp"
#include "kiv/testing/collector.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using kiv::testing::eventually;
using kiv::testing::helper_program;
using kiv::testing::kPatience;
using kiv::testing::NothingLeftBehind;
using kiv::testing::open_fds;
using kiv::testing::OutputCollector;
using kiv::testing::proc_entry;
using kiv::testing::read_pid_file;
using kiv::testing::TempDir;

const std::string& helper() {
  static const std::string path = helper_program().string();
  return path;
}

// Reads a console on a thread of its own until the end of output. The
// thread is not joined: a test that fails early must not hang on a reader
// whose output never ends.
std::shared_ptr<OutputCollector> collect(ConsoleReader reader) {
  auto out = std::make_shared<OutputCollector>();
  std::thread([out, reader = std::move(reader)]() mutable {
    char buf[4096];
    for (;;) {
      auto n = reader.read(buf);
      if (!n) return out->end(n.error().message);
      if (*n == 0) return out->end();
      out->append({buf, *n});
    }
  }).detach();
  return out;
}

// A shell's wait for the grandchild's pid file "$1", which it writes once it
// has left the foreground group (the end of a session's leader hangs up its
// foreground); then the shell ends.
const std::string kAwaitPidFile = "while [ ! -s \"$1\" ]; do sleep 0.01; done; exit 0";

// Waits until the parent of `pid` is outside session `sid` (the subshell
// that started it has gone and it was handed to init or a subreaper).
bool reparented_out_of(std::uint32_t pid, long sid) {
  return eventually([&] {
    auto p = proc_entry(pid);
    auto parent = p ? proc_entry(p->ppid) : std::nullopt;
    return parent && parent->session != sid;
  });
}

TEST(PseudoConsole, ProgramLeadsASessionOnItsTerminalAndHoldsNothingElse) {
  NothingLeftBehind check;
  const auto before = open_fds();
  auto console = PseudoConsole::open({24, 80, 0, 0});
  ASSERT_TRUE(console.has_value()) << console.error().message;
  // Everything the console opened here is closed on exec.
  for (const auto& [fd, target] : open_fds()) {
    if (before.contains(fd)) continue;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd << " " << target;
  }
  const int leaky = ::open("/dev/null", O_RDONLY);  // inheritable, yet must not reach the child
  auto child = console->spawn(Command{.program = helper(), .args = {"print", "ready\\n", "readhex", "1"}});
  ::close(leaky);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto output = collect(console->reader());
  ASSERT_TRUE(output->wait_for("ready")) << output->text();

  const long pid = child->pid();
  const auto stat = proc_entry(pid);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->pgrp, pid) << "not its own group";
  EXPECT_EQ(stat->session, pid) << "not the leader of its own session";
  EXPECT_NE(stat->tty_nr, 0) << "no controlling terminal";
  EXPECT_EQ(stat->tpgid, pid) << "not the terminal's foreground group";
  std::set<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(entry.path().filename().string());
    EXPECT_EQ(std::filesystem::read_symlink(entry.path()), console->terminal_path());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  {
    auto writer = console->writer();
    ASSERT_TRUE(write_all(writer, std::string_view("x\n")).has_value());
  }
  ASSERT_TRUE(output->wait_end());
  EXPECT_EQ(output->error(), "");
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  // The terminal echoes the input and turns each line end into CR LF.
  EXPECT_EQ(output->text(), "ready\r\nx\r\nhex:78\r\n");
}

TEST(PseudoConsole, RawInputReachesTheProgramByteForByteAndIsNotEchoed) {
  NothingLeftBehind check;
  TempDir dir;
  const auto out = dir.path() / "in";
  // Longer than a terminal's line, and every byte an interactive terminal
  // would act on: erase (DEL), interrupt (^C), kill line (^U), end of file
  // (^D), stop output (^S), a carriage return it would turn into a line feed.
  std::string input(5000, 'a');
  input += "\x7f\x03\x15\x04\x13\x11\x1a\x1c\rb\n";
  auto console = PseudoConsole::open({24, 80, 0, 0}, ConsoleInput::Raw);
  ASSERT_TRUE(console.has_value()) << console.error().message;
  auto child = console->spawn(Command{
      .program = "/bin/sh",
      .args = {"-c", "head -c " + std::to_string(input.size()) + " > '" + out.string() + "'; printf done"}});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto output = collect(console->reader());
  {
    auto writer = console->writer();
    ASSERT_TRUE(write_all(writer, std::string_view(input)).has_value());
  }
  ASSERT_TRUE(output->wait_end());
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  std::ifstream in(out, std::ios::binary);
  const std::string got{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(got, input);
  EXPECT_EQ(output->text(), "done");  // nothing of the input came back
}

TEST(PseudoConsole, OutputEndsAfterTheProgramWithNothingLost) {
  NothingLeftBehind check;
  auto console = PseudoConsole::open({24, 80, 0, 0});
  ASSERT_TRUE(console.has_value()) << console.error().message;
  // More than the terminal buffers, written just before the exit.
  auto child = console->spawn(
      Command{.program = "/bin/sh", .args = {"-c", "head -c 300000 /dev/zero | tr '\\0' x; exit 7"}});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto output = collect(console->reader());
  ASSERT_TRUE(output->wait_end());
  EXPECT_EQ(output->error(), "");
  EXPECT_EQ(output->text(), std::string(300000, 'x'));
  auto status = child->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 7);
}

TEST(PseudoConsole, ClosingEndsReadersAndWritersWhileAnEscapedProcessHoldsTheTerminal) {
  NothingLeftBehind check;
  TempDir dir;
  const auto pid_file = dir.path() / "escaped";
  auto console = PseudoConsole::open({24, 80, 0, 0});
  ASSERT_TRUE(console.has_value()) << console.error().message;
  // A process in a session of its own, whose parent is gone, keeps the
  // terminal open: the output never ends by itself. In raw mode a terminal
  // keeps unread input instead of dropping it, so a writer blocks once it is
  // full.
  auto child = console->spawn(Command{
      .program = "/bin/sh",
      .args = {"-c", "\"$0\" raw; (setsid \"$0\" pidfile \"$1\" sleep 30000 &); " + kAwaitPidFile, helper(),
               pid_file.string()}});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const auto escaped = read_pid_file(pid_file);
  ASSERT_TRUE(child->wait().has_value());
  ASSERT_TRUE(pid_alive(escaped));

  auto writer = console->writer();
  auto blocked_write = std::async(std::launch::async, [&] {
    // Far more than the terminal's input holds while nobody reads it.
    return write_all(writer, std::string(1 << 20, 'y'));
  });
  auto output = collect(console->reader());
  EXPECT_EQ(blocked_write.wait_for(300ms), std::future_status::timeout);
  console = std::unexpected(ProcessError{});
  EXPECT_TRUE(output->wait_end());
  EXPECT_EQ(output->error(), "");
  ASSERT_EQ(blocked_write.wait_for(kPatience), std::future_status::ready);
  auto written = blocked_write.get();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, IoErrorKind::broken_pipe);
  EXPECT_EQ(written.error().message, "the pseudo-console is closed");
  ASSERT_TRUE(kill_process_tree(escaped).has_value());
  EXPECT_TRUE(eventually([&] { return !pid_alive(escaped); }));
}

TEST(ChildKiller, EndsEveryProcessOfTheSession) {
  // The grandchild sits in a group of its own and its parent is gone: only
  // its session ties it to the child.
  struct Case {
    std::string name;
    std::string tail;    // what the child does after starting the grandchild
    bool wait_first;     // the child has ended before the kill
    bool drop_instead;   // dropping the Child does the kill
  };
  const Case cases[] = {
      {"killer while another thread waits", "exec \"$0\" sleep 30000", false, false},
      {"killer after the child ended", kAwaitPidFile, true, false},
      {"dropping the child after it ended", kAwaitPidFile, true, true},
  };
  NothingLeftBehind check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto pid_file = dir.path() / "grandchild";
    auto console = PseudoConsole::open({24, 80, 0, 0});
    ASSERT_TRUE(console.has_value()) << console.error().message;
    auto child = console->spawn(Command{
        .program = "/bin/sh",
        .args = {"-c", "(\"$0\" newgroup pidfile \"$1\" sleep 30000 &); " + c.tail, helper(), pid_file.string()}});
    ASSERT_TRUE(child.has_value()) << child.error().message;
    const long pid = child->pid();
    const auto grandchild = read_pid_file(pid_file);
    ASSERT_TRUE(reparented_out_of(grandchild, pid));
    auto stat = proc_entry(grandchild);
    ASSERT_TRUE(stat.has_value());
    EXPECT_NE(stat->ppid, pid);     // not a descendant any more
    EXPECT_NE(stat->pgrp, pid);     // nor in the child's group
    EXPECT_EQ(stat->session, pid);  // but in its session

    auto killer = child->clone_killer();
    ASSERT_TRUE(killer.has_value()) << killer.error().message;
    std::future<std::expected<ExitStatus, ProcessError>> waited;
    if (c.wait_first) {
      auto status = child->wait();
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->code, 0);
    } else {
      waited = std::async(std::launch::async, [&] { return child->wait(); });
      EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
    }
    if (c.drop_instead) {
      killer = std::unexpected(ProcessError{});  // a killer must not outlive its child
      child = std::unexpected(ProcessError{});
    } else {
      killer->kill_tree();
    }
    if (waited.valid()) {
      ASSERT_EQ(waited.wait_for(kPatience), std::future_status::ready);
      auto status = waited.get();
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(status->signal, SIGKILL);
    }
    EXPECT_TRUE(eventually([&] { return !pid_alive(grandchild); }));
  }
}

TEST(PseudoConsole, StartFailuresAreErrorsAndLeaveNothingOpen) {
  TempDir dir;
  const auto plain = dir.path() / "plain-file";
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::string name;
    Command command;
    ProcessErrorKind kind;
  };
  const Case cases[] = {
      {"missing program", {.program = (dir.path() / "none").string()}, ProcessErrorKind::not_found},
      {"missing on PATH", {.program = "kiv-no-such-program-here"}, ProcessErrorKind::not_found},
      {"not executable", {.program = plain.string()}, ProcessErrorKind::access_denied},
      {"missing folder", {.program = "/bin/true", .cwd = dir.path() / "nope"}, ProcessErrorKind::not_found},
  };
  NothingLeftBehind check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto console = PseudoConsole::open({24, 80, 0, 0});
    ASSERT_TRUE(console.has_value()) << console.error().message;
    auto child = console->spawn(c.command);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind, c.kind) << child.error().message;
    // Nothing runs on the terminal any more: its output has ended.
    auto output = collect(console->reader());
    EXPECT_TRUE(output->wait_end());
    EXPECT_EQ(output->text(), "");
  }
}

TEST(IsExecutableFile, OnlyRegularFilesWeMayRun) {
  TempDir dir;
  const auto exec = dir.path() / "exec";
  const auto plain = dir.path() / "plain";
  std::ofstream(exec) << "#!/bin/sh\n";
  std::ofstream(plain) << "#!/bin/sh\n";
  std::filesystem::permissions(exec, std::filesystem::perms::owner_all);
  std::filesystem::create_directory(dir.path() / "folder");
  std::filesystem::create_symlink(exec, dir.path() / "link");
  std::filesystem::create_symlink(dir.path() / "none", dir.path() / "dangling");
  const std::pair<std::string, bool> cases[] = {
      {"exec", true}, {"plain", false}, {"folder", false}, {"link", true}, {"dangling", false}, {"none", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_executable_file(dir.path() / name), expected) << name;
  }
}

}  // namespace
}  // namespace kiv::platform
