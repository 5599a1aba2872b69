#include "kiv/platform/probes.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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
    EXPECT_EQ(process_arguments(pid), std::nullopt) << pid;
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
  EXPECT_EQ(process_arguments(pid), std::nullopt);
  child = std::unexpected(ProcessError{});  // reaps
  EXPECT_FALSE(pid_alive(pid));
}

// A process keeps its start time; another process has another one, and an
// id that names no process has none.
TEST(ProcessStartTime, StableForAProcessAndDistinctBetweenProcesses) {
  auto own = process_start_time(current_pid());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(process_start_time(current_pid()), own);
  std::this_thread::sleep_for(30ms);  // a clock tick is 10 ms
  auto child = sleeping(helper_program());
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto theirs = process_start_time(child->pid());
  ASSERT_TRUE(theirs.has_value());
  EXPECT_GT(*theirs, *own);
  for (std::uint32_t pid : {0u, 4194305u, 4294967295u}) EXPECT_EQ(process_start_time(pid), std::nullopt);
}

TEST(NetworkNamespaceId, KnownAndStableWithinAProcess) {
  auto own = network_namespace_id();
  ASSERT_TRUE(own.has_value());
  EXPECT_NE(*own, 0u);
  EXPECT_EQ(network_namespace_id(), own);
}

// Field 22 of /proc/<pid>/stat, read here on its own.
std::uint64_t start_time_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string field;
  for (int i = 3; i < 22; ++i) fields >> field;
  std::uint64_t ticks = 0;
  fields >> ticks;
  return ticks;
}

TEST(ProcessIdentity, IsTheBootIdAndStartTimeOfThatProcess) {
  std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
  std::string boot_id;
  boot_file >> boot_id;
  ASSERT_EQ(boot_id.size(), 36u);

  auto own = process_identity(current_pid());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->boot_id, boot_id);
  EXPECT_EQ(own->start_time, start_time_of(current_pid()));
  EXPECT_EQ(process_identity(current_pid()), own);  // stable

  // A name with blanks and parentheses does not shift the fields.
  kiv::testing::TempDir dir;
  const auto odd = dir.path() / "a) b (c";
  std::filesystem::copy_file(helper_program(), odd);
  std::filesystem::permissions(odd, std::filesystem::perms::owner_all);
  auto child = sleeping(odd);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const auto pid = child->pid();
  auto identity = process_identity(pid);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->boot_id, boot_id);
  EXPECT_EQ(identity->start_time, start_time_of(pid));
  EXPECT_GE(identity->start_time, own->start_time);
  // No inequality with our own identity is asserted: a child started within
  // the same clock tick has an equal one, and only the pair of id and
  // identity names one process.

  // A zombie still holds its id, and so its identity; once reaped, none.
  child->kill_tree();
  auto status = child->wait_for(5s);
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ(process_identity(pid), identity);
  child = std::unexpected(ProcessError{});  // reaps
  EXPECT_EQ(process_identity(pid), std::nullopt);

  for (std::uint32_t none : {0u, 4194305u, 2147483648u, 4294967295u}) {
    EXPECT_EQ(process_identity(none), std::nullopt) << none;
  }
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

  // The same arguments one by one, unquoted; an empty one kept.
  auto args = process_arguments(child->pid());
  ASSERT_TRUE(args.has_value());
  ASSERT_GE(args->size(), 3u);
  EXPECT_EQ(args->front(), helper_program().string());
  EXPECT_EQ(std::vector<std::string>(args->end() - 3, args->end()),
            (std::vector<std::string>{"with blank", "", "plain"}));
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

namespace kiv::platform {
namespace {

TEST(MachineGuid, FileBytesUnchangedUpToTheBuffer) {
  kiv::testing::TempDir dir("kiv-guid");
  const auto file = dir.path() / "machine-id";
  struct Case {
    std::string content;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef\n"},
      {"", ""},
      {std::string(kMachineGuidMaxBytes, 'a'), std::string(kMachineGuidMaxBytes, 'a')},
      {std::string(kMachineGuidMaxBytes + 1, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(machine_guid_at(file), c.expected) << c.content.size();
  }
  EXPECT_EQ(machine_guid_at(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(machine_guid_at(dir.path()), std::nullopt);  // a folder reads as nothing

  std::ifstream system_file("/etc/machine-id", std::ios::binary);
  if (system_file) {
    const std::string text((std::istreambuf_iterator<char>(system_file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(machine_guid(), text);
  } else {
    EXPECT_EQ(machine_guid(), std::nullopt);
  }
}

}  // namespace
}  // namespace kiv::platform
