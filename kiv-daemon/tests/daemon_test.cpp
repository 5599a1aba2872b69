/*
 * Tests the daemon at two levels. The first group starts the real executable with DaemonProcess,
 * waits until it answers on the seed channel and its brain has written a ready stamp, then stops,
 * signals or kills it and looks for leftovers in sockets and /proc. The second group calls
 * run_daemon inside the test process with a recording broker, to see the order of start and stop.
 * Each test has its own temporary home, and processes are matched to it by their KIV_HOME
 * variable.
 */
#include "kiv/daemon/daemon.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/json.hpp"
#include "kiv/brain/ready.hpp"
#include "kiv/lifecycle/seed.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::daemon {
namespace {

using namespace std::chrono_literals;
using kiv::testing::TempDir;
using kiv::testing::TempHome;

const fs::path kKiv = KIV_BINARY;

// Polls `ready` every 20 ms for up to 60 s (the machine may be busy).
template <class F>
bool eventually(F&& ready) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  // The condition is tried before the clock is looked at, so it gets at least one try however slow
  // the machine is.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The pid in the brain's ready stamp now.
std::optional<std::uint32_t> stamped_pid(const fs::path& home) {
  // A missing or unreadable stamp becomes empty text, which does not parse, so it ends as no pid.
  auto parsed = json::parse(platform::read_file(home / brain::kReadyStampFile).value_or(""));
  if (!parsed || !parsed->contains("pid")) return std::nullopt;
  return (*parsed)["pid"].get<std::uint32_t>();
}

// The pid in the brain's ready stamp of `generation`, once it is there.
std::optional<std::uint32_t> brain_pid(const fs::path& home, std::uint64_t generation = 0) {
  std::optional<std::uint32_t> pid;
  eventually([&] {
    // The generation is checked before the pid, so a stamp of another generation is not taken for
    // this one. A leftover stamp with the same number would still match.
    if (brain::ready_generation_at(home / brain::kReadyStampFile) != generation) return false;
    pid = stamped_pid(home);
    return pid.has_value();
  });
  return pid;
}

bool socket_file_exists(const std::string& name) {
  return fs::exists(platform::local_socket_path(name).value());
}

// Every process whose environment names `home` as its home folder.
std::vector<std::uint32_t> processes_of(const fs::path& home) {
  const std::string marker = "KIV_HOME=" + home.string();
  std::vector<std::uint32_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only the folders named by a number are processes; others, such as "self", are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has ended or may not be read yields no entries here and is left out.
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string variable;
    while (std::getline(environ, variable, '\0')) {
      // The whole entry has to match, so a home of /tmp/a does not also claim the processes of
      // /tmp/ab.
      if (variable == marker) {
        const auto pid = static_cast<std::uint32_t>(std::stoul(name));
        // The process can end while its environment is being read, so it is checked once more
        // before it counts.
        if (platform::pid_alive(pid)) found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// `kiv daemon run` in the current home folder, its standard error in a file.
class DaemonProcess {
 public:
  DaemonProcess() {
    // The shell sends standard error to the file and then replaces itself with exec, so the
    // child's pid is the daemon's own and signals reach it directly. The word "sh" fills $0, which
    // makes the log path $1; after the shift, "$@" is the daemon's command.
    platform::Command command{
        .program = "/bin/sh",
        .args = {"-c", R"(log=$1; shift; exec "$@" 2>"$log")", "sh", log_.string(), kKiv.string(), "daemon", "run"},
    };
    auto child = platform::Child::spawn(command);
    EXPECT_TRUE(child.has_value()) << child.error().message;
    if (child) child_.emplace(std::move(*child));
  }

  std::uint32_t pid() const { return child_->pid(); }
  std::string log() const { return platform::read_file(log_).value_or(""); }

  // The exit code, or none when it did not end within 60 s or ended by a signal.
  std::optional<int> exit_code() {
    auto status = child_->wait_for(60s);
    // The first test catches a failed wait, the second a wait that ran out. An end by signal
    // passes both and shows as an empty code.
    if (!status || !*status) return std::nullopt;
    return (*status)->code;
  }

 private:
  // The order of these fields matters: log_ is built from dir_, and child_, being last, is
  // destroyed first, while the folder of its log still exists.
  TempDir dir_{"kiv-daemon-log"};
  fs::path log_ = dir_.path() / "stderr";
  std::optional<platform::Child> child_;
};

// Waits until the daemon answers and its first brain is up; the brain's pid.
std::optional<std::uint32_t> await_running(const fs::path& home, const std::string& name) {
  // The daemon has to answer first; only then is there a point in waiting for the stamp of
  // generation 0.
  if (!eventually([&] { return lifecycle::ping(name).has_value(); })) {
    ADD_FAILURE() << "the daemon never answered";
    return std::nullopt;
  }
  auto brain = brain_pid(home);
  EXPECT_TRUE(brain.has_value()) << "no brain came up";
  return brain;
}

// The brain of `generation` among the home's processes, by its command line:
// for a daemon whose broker answers no pull, whose brain never reads as
// ready and so writes no stamp.
std::optional<std::uint32_t> brain_process(const fs::path& home, std::uint64_t generation) {
  // The space at the end closes the number: without it, generation 1 would also match the command
  // line of generation 10.
  const auto prefix = fmt::format("{} daemon brain --generation {} ", kKiv.string(), generation);
  std::optional<std::uint32_t> pid;
  eventually([&] {
    for (const auto candidate : processes_of(home)) {
      if (platform::process_command_line(candidate).value_or("").starts_with(prefix)) {
        pid = candidate;
        return true;
      }
    }
    return false;
  });
  return pid;
}

// After the daemon has exited: its brain and sockets are gone and nothing
// of this home folder runs.
void expect_nothing_left(const fs::path& home, const std::string& name, std::uint32_t brain) {
  EXPECT_FALSE(platform::pid_alive(brain));
  EXPECT_FALSE(socket_file_exists(name));
  // Comparing with an empty list, instead of asking whether it is empty, makes a failure print the
  // pids that are left.
  EXPECT_EQ(processes_of(home), std::vector<std::uint32_t>{});
  EXPECT_FALSE(lifecycle::ping(name).has_value());
}

TEST(DaemonRun, AnswersOnTheSeedChannelAndStopEndsEverything) {
  TempHome home;
  const auto name = lifecycle::seed_socket_name();
  DaemonProcess daemon;
  auto brain = await_running(home.path(), name);
  ASSERT_TRUE(brain.has_value());
  // A first brain has generation 0 and the reason "cold"; the whole line is compared, so an extra
  // argument fails too.
  EXPECT_EQ(platform::process_command_line(*brain).value_or(""),
            kKiv.string() + " daemon brain --generation 0 --start-reason cold");
  EXPECT_TRUE(socket_file_exists(name));

  ASSERT_TRUE(lifecycle::request_stop(name).has_value());
  // The exit is awaited before the checks below, because sockets and processes may still be there
  // while the daemon is stopping.
  EXPECT_EQ(daemon.exit_code(), 0);
  expect_nothing_left(home.path(), name, *brain);
  const auto log = daemon.log();
  EXPECT_NE(log.find("DAEMON: stopping (stop request)"), std::string::npos) << log;
  EXPECT_EQ(log.find("DAEMON_CONFIG_INVALID"), std::string::npos) << log;
}

TEST(DaemonRun, TerminationSignalsTakeTheSamePathOut) {
  // Each signal gets a fresh home and daemon, so the second round cannot pass on what the first
  // one left.
  for (const auto& [signal, name_of] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    TempHome home;
    const auto name = lifecycle::seed_socket_name();
    DaemonProcess daemon;
    auto brain = await_running(home.path(), name);
    ASSERT_TRUE(brain.has_value());
    ASSERT_EQ(::kill(static_cast<pid_t>(daemon.pid()), signal), 0);
    // Code 0 shows that the signal was handled: a process ended by it would have no code at all.
    EXPECT_EQ(daemon.exit_code(), 0) << name_of;
    expect_nothing_left(home.path(), name, *brain);
    const auto log = daemon.log();
    EXPECT_NE(log.find(std::string("DAEMON: stopping (") + name_of + ")"), std::string::npos) << log;
  }
}

TEST(DaemonRun, ASecondStartIsRefusedAndTheFirstRunsOn) {
  TempHome home;
  const auto name = lifecycle::seed_socket_name();
  DaemonProcess first;
  auto brain = await_running(home.path(), name);
  ASSERT_TRUE(brain.has_value());

  // It runs in the same home as the first, which is what makes the two collide.
  DaemonProcess second;
  EXPECT_EQ(second.exit_code(), 1);
  // The refusal names the home and the daemon that holds it.
  const auto refused = second.log();
  // The pid in the expected text is that of the first daemon, so a refusal that named the second
  // one's own pid would fail.
  EXPECT_TRUE(refused.starts_with("DAEMON_ALREADY_RUNNING: " + already_running_text(home.path()) +
                                  fmt::format(" (pid {}, sockets in ", first.pid())))
      << refused;
  // One line feed means the refusal is the only thing written: the second daemon got no further
  // than that.
  EXPECT_EQ(std::count(refused.begin(), refused.end(), '\n'), 1) << refused;
  EXPECT_TRUE(lifecycle::ping(name).has_value());
  EXPECT_TRUE(platform::pid_alive(*brain));

  ASSERT_TRUE(lifecycle::request_stop(name).has_value());
  EXPECT_EQ(first.exit_code(), 0);
  expect_nothing_left(home.path(), name, *brain);
}

TEST(DaemonRun, AnInvalidSettingsFileIsReportedOnceAndTheDaemonRuns) {
  TempHome home;
  // The key "relay" stands twice in this object, which is the invalid setting under test.
  std::ofstream(home.path() / "daemon.json") << R"({"relay": "disabled", "relay": "n0"})";
  const auto name = lifecycle::seed_socket_name();
  DaemonProcess daemon;
  auto brain = await_running(home.path(), name);
  ASSERT_TRUE(brain.has_value());
  ASSERT_TRUE(lifecycle::request_stop(name).has_value());
  EXPECT_EQ(daemon.exit_code(), 0);
  const auto log = daemon.log();
  const std::string line = "DAEMON_CONFIG_INVALID: " + (home.path() / "daemon.json").string() + ": ";
  const auto at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  // The search goes on just past the first report, so any hit here would be a second one.
  EXPECT_EQ(log.find("DAEMON_CONFIG_INVALID", at + 1), std::string::npos) << log;
}

TEST(DaemonRun, AKilledDaemonLeavesNothingInTheWayOfTheNext) {
  TempHome home;
  const auto name = lifecycle::seed_socket_name();
  std::uint32_t old_brain = 0;
  {
    DaemonProcess crashed;
    auto brain = await_running(home.path(), name);
    ASSERT_TRUE(brain.has_value());
    old_brain = *brain;
    ASSERT_EQ(::kill(static_cast<pid_t>(crashed.pid()), SIGKILL), 0);
    EXPECT_EQ(crashed.exit_code(), std::nullopt);  // ended by the signal
  }
  // Its brain notices on its own, and its socket file is left behind.
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(old_brain); }));
  EXPECT_TRUE(socket_file_exists(name));

  // The killed daemon's brain left a stamp of generation 0, and the next brain has the same
  // number. If the file stayed, await_running could return the dead brain's pid.
  ASSERT_TRUE(platform::remove_file(home.path() / brain::kReadyStampFile).has_value());
  DaemonProcess next;
  auto brain = await_running(home.path(), name);
  ASSERT_TRUE(brain.has_value());
  ASSERT_TRUE(lifecycle::request_stop(name).has_value());
  EXPECT_EQ(next.exit_code(), 0);
  expect_nothing_left(home.path(), name, *brain);
}

// ---- the hosted-service hook, in this process ------------------------------------------------

struct Journal {
  // Events are added from the thread that runs the daemon, which in one test is not the test's own
  // thread.
  std::mutex lock;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard guard(lock);
    events.push_back(std::move(event));
  }
};

// A broker that serves nothing and writes down when it is started and stopped. On stop it also
// records what else is still there, which turns the order of shutdown into text that a test can
// compare.
class RecordingBroker final : public HostedService {
 public:
  RecordingBroker(Journal& journal, bool fail) : journal_(journal), fail_(fail) {}
  std::string_view name() const override { return "broker"; }
  std::expected<void, std::string> start(const DaemonContext& context) override {
    journal_.add("start");
    // The context is kept even when the start is to fail; stop() needs its home, and a test reads
    // the rest.
    context_ = context;
    if (fail_) return std::unexpected("port taken");
    return {};
  }
  void stop() override {
    // By now the brain has ended and the seed channel still holds its name.
    // (Found by command line: without a broker that answers, a brain never
    // stamps itself ready.)
    const auto home_processes = processes_of(context_.home);
    const bool brain_gone = std::ranges::none_of(home_processes, [](std::uint32_t pid) {
      return platform::process_command_line(pid).value_or("").find(" daemon brain ") != std::string::npos;
    });
    // In the expected order this gives "stop brain-gone seed-held"; any other order shows in one
    // of the two words.
    journal_.add(std::string("stop") + (brain_gone ? " brain-gone" : " brain-running") +
                 (socket_file_exists(lifecycle::seed_socket_name()) ? " seed-held" : " seed-gone"));
  }
  DaemonContext context_;

 private:
  Journal& journal_;
  bool fail_;
};

TEST(DaemonRunHook, TheBrokerStartsFirstStopsAfterTheBrainAndGetsTheContext) {
  TempHome home;
  const auto name = lifecycle::seed_socket_name();
  Journal journal;
  RecordingBroker* broker = nullptr;
  DaemonOptions options{
      .broker = [&]() -> std::unique_ptr<HostedService> {
        auto made = std::make_unique<RecordingBroker>(journal, false);
        // The daemon owns the broker, so this pointer may be used only while run_daemon has not
        // returned.
        broker = made.get();
        return made;
      },
      .exe = kKiv,
  };
  // run_daemon returns only when the daemon ends, so it gets its own thread while the test talks
  // to it.
  auto ran = std::async(std::launch::async, [&] { return run_daemon(options); });
  ASSERT_TRUE(eventually([&] { return lifecycle::ping(name).has_value(); }));
  // The brain is found by its command line because await_running would wait for a stamp that is
  // not written with this broker.
  auto brain = brain_process(home.path(), 0);
  ASSERT_TRUE(brain.has_value());
  ASSERT_NE(broker, nullptr);
  EXPECT_EQ(broker->context_.home, home.path());
  EXPECT_EQ(broker->context_.exe, kKiv);
  EXPECT_EQ(broker->context_.config, lifecycle::DaemonConfig{});

  // The restart signal it is handed reaches the brain supervisor.
  ASSERT_NE(broker->context_.restart_signal, nullptr);
  broker->context_.restart_signal->store(true);
  // Setting the signal has to bring a new brain with the next number, 1, started for the reason
  // "update".
  auto cycled = brain_process(home.path(), 1);
  ASSERT_TRUE(cycled.has_value());
  EXPECT_EQ(platform::process_command_line(*cycled).value_or(""),
            kKiv.string() + " daemon brain --generation 1 --start-reason update");

  ASSERT_TRUE(lifecycle::request_stop(name).has_value());
  ASSERT_EQ(ran.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ran.get(), 0);
  // One start and one stop in the whole run, although the brain was replaced in between: a brain
  // restart leaves the broker alone. The list is read after get(), when the daemon's thread has
  // finished adding to it.
  EXPECT_EQ(journal.events, (std::vector<std::string>{"start", "stop brain-gone seed-held"}));
  expect_nothing_left(home.path(), name, *cycled);
}

TEST(DaemonRunHook, ABrokerThatDoesNotStartEndsTheStartCleanly) {
  TempHome home;
  const auto name = lifecycle::seed_socket_name();
  Journal journal;
  DaemonOptions options{
      .broker = [&] { return std::make_unique<RecordingBroker>(journal, true); },
      .exe = kKiv,
  };
  ::testing::internal::CaptureStderr();
  // This call can run in the test's own thread, since the failed start makes it return by itself.
  EXPECT_EQ(run_daemon(options), 1);
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("DAEMON: the broker did not start: port taken"), std::string::npos) << log;
  // A broker whose start failed is not stopped, so a service has to undo its own half-done start.
  EXPECT_EQ(journal.events, std::vector<std::string>{"start"});
  EXPECT_FALSE(socket_file_exists(name));
  EXPECT_FALSE(fs::exists(home.path() / brain::kReadyStampFile));  // no brain was started
}

}  // namespace
}  // namespace kiv::daemon
