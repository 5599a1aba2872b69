/*
 * Starts psyche processes through the real adapter runtime and checks what spawn_psyche leaves
 * behind: a running role, its perch folder and the info.json record. The failure tests pin down
 * the order of its steps: the id is checked, the folder is made, the role is started, and the
 * record is written last, with the process killed and reaped if that fails. RecordingLauncher
 * wraps the runtime because a failed spawn returns no pid to look for. The wording of the prompt
 * and the sweep of leftover signoff files are tested without starting a process.
 */
#include "kiv/live/psyche.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/base/log_testing.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/roles.hpp"

namespace kiv::live {
namespace {

using namespace std::chrono_literals;
using kiv::testing::helper_variables;
using kiv::testing::NothingLeftBehind;
using kiv::testing::role_table;
using kiv::testing::runtime_with;
using kiv::testing::TempDir;
using kiv::testing::TempHome;

// The real runtime, with a record of what it was asked to start.
class RecordingLauncher final : public runtime::AdapterLauncher {
 public:
  explicit RecordingLauncher(runtime::AdapterRuntime inner) : inner_(std::move(inner)) {}

  std::expected<std::uint32_t, runtime::RuntimeError> spawn_detached_pid(
      std::string_view role, const runtime::Variables& variables) const override {
    ++calls;
    return inner_.spawn_detached_pid(role, variables);
  }
  // Notes the pid on the way through: when spawn_psyche fails afterwards it returns just an error,
  // and this is how a test can still check that the process is gone.
  std::expected<platform::DetachedChild, runtime::RuntimeError> spawn_detached(
      std::string_view role, const runtime::Variables& variables) const override {
    ++calls;
    auto child = inner_.spawn_detached(role, variables);
    if (child) pids.push_back(child->pid());
    return child;
  }
  std::expected<runtime::BoundedOutput, runtime::RuntimeError> invoke_role_bounded_with_stdin(
      std::string_view role, const runtime::Variables& variables, std::chrono::nanoseconds timeout,
      std::optional<std::string_view> payload) const override {
    ++calls;
    return inner_.invoke_role_bounded_with_stdin(role, variables, timeout, payload);
  }
  std::expected<runtime::BoundedOutput, runtime::RuntimeError> invoke_role_bounded(
      std::string_view role, const runtime::Variables& variables,
      std::chrono::nanoseconds timeout) const override {
    ++calls;
    return inner_.invoke_role_bounded(role, variables, timeout);
  }

  // Mutable because the launcher interface is const. Failed attempts are counted too, whereas pids
  // holds the processes that spawn_detached really started. There is no lock, so one launcher
  // belongs to one thread.
  mutable int calls = 0;
  mutable std::vector<std::uint32_t> pids;

 private:
  runtime::AdapterRuntime inner_;
};

// A process's arguments as /proc shows them.
std::vector<std::string> cmdline(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string raw{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> args;
  for (std::size_t start = 0; start < raw.size();) {
    const auto end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    start = end == std::string::npos ? raw.size() : end + 1;
  }
  return args;
}

// Ends a psyche that a test started and reaps it.
void stop(PsycheProcess& psyche) {
  ASSERT_TRUE(psyche.child.kill());
  const auto status = psyche.child.wait_for(20s);
  ASSERT_TRUE(status && status->has_value());
}

// Lines written to the log while it lives.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so the object must stay where it is until the
  // destructor has taken the sink out again.
  LogCapture() {
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Installs an empty sink instead of the previous one, so two captures cannot be nested.
  ~LogCapture() { log::set_sink({}); }
  // Hands out a copy made under the lock, so a line logged meanwhile from another thread cannot
  // disturb the reader.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The helper first writes its pid into the perch and then sleeps, which keeps it alive for
// inspection. The words after the sleep are there to be read from its command line; the test kills
// it before they would run.
const std::string kInitWithArgs = role_table(
    "psyche_init", "{helper} pidfile {psyche_dir}/pid sleep 30000 argv {id} {psyche_prompt}",
    "cwd = \"{psyche_dir}\"\n");

TEST(RevivalPrompt, TimeAndIncomingEvent) {
  struct Case {
    std::string name;
    std::optional<std::string> event;
    std::string want;
  };
  // An event of white space counts as none. Otherwise the white space at its end is replaced by a
  // single line break, while indentation at the start is kept.
  const Case cases[] = {
      {"no event", std::nullopt, "PSYCHE REVIVAL\ntime: epoch-ms:0\nincoming event: (none)\n"},
      {"an event of white space only", " \n\t ",
       "PSYCHE REVIVAL\ntime: epoch-ms:0\nincoming event: (none)\n"},
      {"an event with white space after it", "<EVENT type=\"msg\" from=\"agent-b\">hi</EVENT>  \n",
       "PSYCHE REVIVAL\ntime: epoch-ms:0\nincoming event:\n"
       "<EVENT type=\"msg\" from=\"agent-b\">hi</EVENT>\n"},
      {"white space before it stays", "  indented\nsecond line\n",
       "PSYCHE REVIVAL\ntime: epoch-ms:0\nincoming event:\n  indented\nsecond line\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view borrows the string in c.event, which outlives the call.
    const std::optional<std::string_view> event =
        c.event ? std::optional<std::string_view>(*c.event) : std::nullopt;
    EXPECT_EQ(revival_prompt("epoch-ms:0", event), c.want);
  }
}

TEST(SpawnPsyche, StartsTheRoleInItsOwnPerchAndRecordsIt) {
  struct Case {
    std::string name;
    std::optional<std::string> session_id;
  };
  const Case cases[] = {{"with a session id", "s-42"}, {"without one", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared first and so destroyed last, after the psyche, the runtime and the home.
    NothingLeftBehind guard;
    TempHome home;
    const auto runtime = runtime_with(kInitWithArgs);
    auto variables = helper_variables();
    // The id and the prompt set here are the caller's own. The role must not see them: the
    // arguments checked below hold the psyche's id and a freshly built prompt instead.
    variables["id"] = "agent-a";
    variables["psyche_prompt"] = "a stale prompt of the caller's";
    if (c.session_id) variables["session_id"] = *c.session_id;
    const std::string event = "<EVENT type=\"msg\" from=\"agent-b\">hi</EVENT>";

    auto psyche = spawn_psyche(runtime, "agent-a", variables, event, "epoch-ms:1700000000000");
    ASSERT_TRUE(psyche) << psyche.error().message();
    const auto dir = home.path() / "zezava" / "agent-a" / "nested" / "agent-a-psyche";
    EXPECT_EQ(psyche->id, "agent-a-psyche");
    EXPECT_EQ(psyche->psyche_dir, dir);
    EXPECT_EQ(psyche->pid, psyche->child.pid());
    // The helper wrote this file itself, so a match proves that the recorded pid is the role's and
    // that {psyche_dir} was filled in.
    ASSERT_EQ(kiv::testing::read_pid_file(dir / "pid"), psyche->pid) << "the role runs";

    const auto args = cmdline(psyche->pid);
    // Counted from the template: the helper, "pidfile", its path, "sleep", "30000" and "argv" are
    // 0 to 5, the id is 6 and the prompt 7. The prompt spans several lines and contains quotes and
    // blanks, yet must arrive as one argument.
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[6], "agent-a-psyche");
    EXPECT_EQ(args[7], revival_prompt("epoch-ms:1700000000000", event));
    const std::filesystem::path proc = "/proc/" + std::to_string(psyche->pid);
    EXPECT_EQ(std::filesystem::read_symlink(proc / "cwd"), dir);
    // A detached process must not keep the terminal or pipes of its parent open.
    for (const char* stream : {"0", "1", "2"}) {
      EXPECT_EQ(std::filesystem::read_symlink(proc / "fd" / stream), "/dev/null") << "stream " << stream;
    }

    const auto info = store::read_info(dir);
    ASSERT_TRUE(info);
    // A missing session id is recorded as an empty string.
    EXPECT_EQ(*info, store::InfoJson::make("agent-a-psyche", "epoch-ms:1700000000000", psyche->pid,
                                           c.session_id.value_or(""), "psyche"));
    stop(*psyche);
  }
}

TEST(SpawnPsyche, AnUnwritablePerchRecordStopsAndReapsTheProcess) {
  NothingLeftBehind guard;
  TempHome home;
  const auto dir = home.path() / "zezava" / "agent-a" / "nested" / "agent-a-psyche";
  // The folder cannot be written as a file, so the earlier steps succeed and the record alone
  // fails.
  std::filesystem::create_directories(dir / "info.json");  // a folder where the record goes
  const RecordingLauncher launcher(runtime_with(kInitWithArgs));

  const auto psyche = spawn_psyche(launcher, "agent-a", helper_variables(), std::nullopt, "epoch-ms:5");
  ASSERT_FALSE(psyche);
  ASSERT_TRUE(std::holds_alternative<PsycheError::Perch>(psyche.error().reason));
  EXPECT_TRUE(psyche.error().message().starts_with("binding the psyche perch failed: "))
      << psyche.error().message();
  // One pid shows that the role had been started, so the error comes from the record and not from
  // the launch.
  ASSERT_EQ(launcher.pids.size(), 1u);
  // Killed and reaped before the error came back: not even a zombie is left.
  EXPECT_FALSE(kiv::testing::proc_entry(launcher.pids[0]));
}

TEST(SpawnPsyche, AManifestWithoutTheRoleFailsAfterThePerchFolderExists) {
  TempHome home;
  const auto runtime = runtime_with(role_table("self", "{helper}"));
  const auto psyche = spawn_psyche(runtime, "agent-a", helper_variables(), std::nullopt, "epoch-ms:5");
  ASSERT_FALSE(psyche);
  ASSERT_TRUE(std::holds_alternative<PsycheError::Spawn>(psyche.error().reason));
  EXPECT_EQ(psyche.error().message(),
            "psyche spawn failed: manifest declares no [session.psyche_init] role");
  const auto dir = home.path() / "zezava" / "agent-a" / "nested" / "agent-a-psyche";
  // The folder made before the launch is not taken back on failure, but no record is left that
  // would claim a running psyche.
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_FALSE(std::filesystem::exists(dir / "info.json"));
}

TEST(SpawnPsyche, AnAgentIdThatIsNoEndpointIdTouchesNothing) {
  // The last id is refused because of what is derived from it: 58 letters and the 7 of "-psyche"
  // make 65, too long for an endpoint id.
  const std::string cases[] = {"", "../escape", "a/b", "x:y", "x@y", std::string(58, 'a')};
  for (const auto& agent : cases) {
    SCOPED_TRACE(agent);
    TempHome home;
    const RecordingLauncher launcher(runtime_with(kInitWithArgs));
    const auto psyche = spawn_psyche(launcher, agent, helper_variables(), std::nullopt, "epoch-ms:5");
    ASSERT_FALSE(psyche);
    const auto* perch = std::get_if<PsycheError::Perch>(&psyche.error().reason);
    ASSERT_NE(perch, nullptr) << psyche.error().message();
    EXPECT_EQ(perch->error.kind, platform::FsErrorKind::invalid_input);
    // Failed attempts would count as well, so zero means that no launch was even tried. The empty
    // home shows that the check also comes before the folder is made.
    EXPECT_EQ(launcher.calls, 0);
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  }
}

TEST(SweepSignoffSentinel, RemovesALeftoverOnceAndSaysSo) {
  TempDir signoff;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // sweep looks for it.
  std::ofstream(signoff.path() / "agent-a-signoff.md") << "signed off\n";
  std::ofstream(signoff.path() / "agent-b-signoff.md") << "another agent's\n";
  LogCapture log;

  const auto first = sweep_signoff_sentinel(signoff.path(), "agent-a");
  ASSERT_TRUE(first) << first.error().message;
  // Two answers in one result: the outer one says that the sweep worked, the inner one whether
  // there was a file to remove. A missing file or folder is a success with false.
  EXPECT_TRUE(*first);
  EXPECT_FALSE(std::filesystem::exists(signoff.path() / "agent-a-signoff.md"));
  EXPECT_TRUE(std::filesystem::exists(signoff.path() / "agent-b-signoff.md"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"SIGNOFF_SWEEP:agent-a (removed stale sentinel)"});

  const auto second = sweep_signoff_sentinel(signoff.path(), "agent-a");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(*second);
  const auto missing_folder = sweep_signoff_sentinel(signoff.path() / "missing", "agent-a");
  ASSERT_TRUE(missing_folder) << missing_folder.error().message;
  EXPECT_FALSE(*missing_folder);
  EXPECT_EQ(log.lines().size(), 1u) << "nothing said when there was nothing to remove";
}

TEST(SweepSignoffSentinel, WhatCannotBeRemovedStaysAndIsAnError) {
  TempDir root;
  const auto signoff = root.path() / "signoff";
  // std::filesystem::remove would delete an empty folder, so this case holds the sweep to removing
  // files.
  std::filesystem::create_directories(signoff / "agent-a-signoff.md");  // not a file
  // Joined to the signoff folder, the id "../agent-x" leads exactly to this file. It has to exist,
  // since a missing file would count as nothing to remove.
  std::ofstream(root.path() / "agent-x-signoff.md") << "outside the signoff folder\n";
  LogCapture log;

  const auto folder = sweep_signoff_sentinel(signoff, "agent-a");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(std::filesystem::exists(signoff / "agent-a-signoff.md"));

  const auto escape = sweep_signoff_sentinel(signoff, "../agent-x");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().kind, platform::FsErrorKind::invalid_input);
  EXPECT_TRUE(std::filesystem::exists(root.path() / "agent-x-signoff.md"));
  // The log line reports a removal that took place, so neither failure writes one.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace kiv::live
