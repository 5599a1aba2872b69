#include "kiv/platform/probes.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kiv/platform/env.hpp"
#include "kiv/platform/local_socket_testing.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::platform {
namespace {

using namespace std::chrono_literals;
using kiv::testing::helper_program;

// A helper that sleeps while the probes look at it (its later steps are
// never reached). It is returned once it has written its pid file, so the
// probes never catch it in the middle of starting.
std::expected<Child, ProcessError> sleeping(const std::filesystem::path& program,
                                            std::vector<std::string> extra = {}) {
  static kiv::testing::TempDir dir("kiv-probes");
  static int serial = 0;
  const auto pid_file = dir.path() / std::to_string(++serial);
  std::vector<std::string> args{"pidfile", pid_file.string(), "sleep", "30000"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto child = Child::spawn(Command{.program = program.string(), .args = args});
  for (int i = 0; child && i < 500 && !std::filesystem::exists(pid_file); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return child;
}

// The id is kept after the first call; a forked child has its own.
TEST(CurrentPid, AForkedChildSeesItsOwnId) {
  const auto parent = current_pid();
  EXPECT_EQ(parent, static_cast<std::uint32_t>(::getpid()));
  auto status = fork_and_run(
      [&] {
        const auto own = current_pid();
        return own != parent && own == static_cast<std::uint32_t>(::getpid()) ? 0 : 1;
      },
      60s);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(current_pid(), parent);
}

TEST(PidAlive, OwnProcessAndIdsThatNameNoProcess) {
  EXPECT_TRUE(pid_alive(current_pid()));
  EXPECT_EQ(current_pid(), static_cast<std::uint32_t>(::getpid()));
  for (std::uint32_t pid : {0u, 4194305u, 2147483648u, 4294967295u}) {
    EXPECT_FALSE(pid_alive(pid)) << pid;
    EXPECT_EQ(process_image_name(pid), std::nullopt) << pid;
    EXPECT_EQ(process_command_line(pid), std::nullopt) << pid;
  }
}

TEST(PidAlive, ThreadIdIsNotAProcess) {
  std::uint32_t tid = 0;
  std::atomic<bool> done{false};
  std::thread t([&] {
    tid = static_cast<std::uint32_t>(::gettid());
    while (!done) std::this_thread::sleep_for(1ms);
  });
  while (tid == 0) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(pid_alive(tid));
  done = true;
  t.join();
}

TEST(PidAlive, KilledChildIsNotAliveBeforeOrAfterReaping) {
  auto child = sleeping(helper_program());
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const auto pid = child->pid();
  EXPECT_TRUE(pid_alive(pid));
  child->kill_tree();
  auto status = child->wait_for(5s);  // sees the end, leaves the zombie
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_FALSE(pid_alive(pid));  // a zombie is not alive
  EXPECT_EQ(process_command_line(pid), std::nullopt);
  child = std::unexpected(ProcessError{});  // reaps
  EXPECT_FALSE(pid_alive(pid));
}

TEST(ProcessImageName, OwnAndChildExecutableFileName) {
  EXPECT_EQ(process_image_name(current_pid()), "kiv-platform-tests");
  auto child = sleeping(helper_program());
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_EQ(process_image_name(child->pid()), helper_program().filename().string());
}

TEST(ProcessImageName, DeletedExecutableKeepsItsName) {
  kiv::testing::TempDir dir;
  const auto copy = dir.path() / "kiv helper copy";
  std::filesystem::copy_file(helper_program(), copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  auto child = sleeping(copy);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  std::filesystem::remove(copy);
  EXPECT_EQ(process_image_name(child->pid()), "kiv helper copy");
}

TEST(ProcessCommandLine, OwnAndChildArgumentsJoined) {
  auto own = process_command_line(current_pid());
  ASSERT_TRUE(own.has_value());
  EXPECT_NE(own->find("kiv-platform-tests"), std::string::npos) << *own;

  auto child = sleeping(helper_program(), {"with blank", "", "plain"});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto line = process_command_line(child->pid());
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->starts_with(helper_program().string() + " pidfile ")) << *line;
  EXPECT_TRUE(line->ends_with(" sleep 30000 \"with blank\" \"\" plain")) << *line;
}

TEST(JoinCommandLine, QuotesEmptyAndBlankArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{}, ""},
      {{"a", "b"}, "a b"},
      {{"a b"}, "\"a b\""},
      {{"", "x"}, "\"\" x"},
      {{"tab\there"}, "\"tab\there\""},
      {{"no\"blank"}, "no\"blank"},                         // unquoted: left as it is
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},                // quote inside quotes escaped
      {{"C:\\dir\\"}, "C:\\dir\\"},                          // no blank: backslashes kept
      {{"C:\\my dir\\"}, "\"C:\\my dir\\\\\""},              // before the closing quote: doubled
      {{"a\\\\\"b c"}, "\"a\\\\\\\\\\\"b c\""},              // backslashes before a quote: doubled
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join_command_line(c.args), c.line);
  }
}

TEST(MachineName, ComputerNameTrimmedElseHostName) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string host_name = host;
  const auto previous = get_env("COMPUTERNAME");
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {"  BOX-7 \t\n", "BOX-7"},
      {"plain", "plain"},
      {"   ", host_name},
      {"", host_name},
      {"bad\xff", host_name},
      {std::nullopt, host_name},
  };
  for (const auto& c : cases) {
    if (c.value) {
      set_env("COMPUTERNAME", *c.value);
    } else {
      unset_env("COMPUTERNAME");
    }
    EXPECT_EQ(machine_name(), c.expected) << c.value.value_or("(unset)");
  }
  if (previous) {
    set_env("COMPUTERNAME", *previous);
  } else {
    unset_env("COMPUTERNAME");
  }
}

}  // namespace
}  // namespace kiv::platform
