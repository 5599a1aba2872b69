/*
 * Runs real programs under a pseudo-terminal and checks what they see, what they print and how
 * they end. Most tests go through launch, which spawns the program and starts a pump that carries
 * its output into a Collected; the test then writes input, waits for text to appear, and waits for
 * or kills the program. Output arrives on its own schedule, so a test waits for it before
 * comparing. Where a NothingLeftBehind is used, it is declared before the session or surface, so
 * it is destroyed after them and looks once they are gone.
 */
#include "kiv/term/pty.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>

#include "kiv/base/text.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/term/reader.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/temp_home.hpp"
#include "pty_fixture.hpp"

namespace kiv::term {
namespace {

using namespace std::chrono_literals;
using kiv::term::testing::Collected;
using kiv::testing::eventually;
using kiv::testing::helper_program;
using kiv::testing::kPatience;
using kiv::testing::live_session_members;
using kiv::testing::NothingLeftBehind;
using kiv::testing::read_pid_file;
using kiv::testing::ScopedEnv;
using kiv::testing::TempDir;

// The path is worked out on the first call and kept for the life of the process, so the returned
// reference stays valid.
const std::string& helper() {
  static const std::string path = helper_program().string();
  return path;
}

// A program under a surface with its output collected by a pump.
struct Session {
  std::shared_ptr<PtySurface> surface;
  std::optional<OutputPump> pump;
  // Members are destroyed from the last to the first, so this handle goes before the pump. The
  // sink shares the collector behind it and can still write.
  Collected output;
};

// The ASSERT macros return from the function they stand in, which is why this returns void and why
// a failed spawn doesn't stop the calling test. The surface is then still null, and callers check
// it straight after the call.
void launch(Session& session, const std::string& program, const std::vector<std::string>& args,
            SurfaceSize size = pty_size(24, 80), const std::optional<std::string>& cwd = std::nullopt,
            const std::map<std::string, std::string>& env = {}) {
  auto surface = spawn_under_pty(program, args, size, cwd, env);
  ASSERT_TRUE(surface.has_value()) << surface.error().message();
  session.surface = *surface;
  auto pump = start_output_pump(*session.surface, session.output.sink());
  ASSERT_TRUE(pump.has_value()) << pump.error().message();
  session.pump.emplace(std::move(*pump));
}

TEST(PtySize, RowsAndColsWithoutPixels) {
  EXPECT_EQ(pty_size(24, 80), (SurfaceSize{24, 80, 0, 0}));
  EXPECT_EQ(pty_size(65535, 1), (SurfaceSize{65535, 1, 0, 0}));
}

TEST(PtyError, MessagesCarryTheUnderlyingText) {
  // The "(os error 2)" is part of the text handed in. It shows up once in the expected messages,
  // so the wrapper adds a prefix and no code of its own.
  const platform::ProcessError os{platform::ProcessErrorKind::not_found, 2, "No such file or directory (os error 2)"};
  const std::pair<PtyError, std::string> cases[] = {
      {PtyError{PtyError::OpenPty{os}}, "failed to open a pty: No such file or directory (os error 2)"},
      {PtyError{PtyError::Spawn{os}}, "failed to spawn a child under the pty: No such file or directory (os error 2)"},
      {PtyError{PtyError::Io{platform::IoError::make(platform::IoErrorKind::write_zero, "failed to write whole buffer")}},
       "surface i/o failed: failed to write whole buffer"},
      {PtyError{PtyError::WriterTaken{}}, "the surface writer was already taken"},
      {PtyError{PtyError::ReaderTaken{}}, "the surface reader was already taken"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(SpawnUnderPty, RunsTheProgramWithItsArgumentsFolderEnvironmentAndSize) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string seen;
  };
  // Given variables are laid over the inherited environment and don't replace it: KIV_PTY_B
  // reaches the program in both cases, and an empty map changes nothing.
  const Case cases[] = {
      {"a given variable replaces ours", {{"KIV_PTY_A", "given"}, {"KIV_PTY_C", "new"}}, "[given][inherited][new]"},
      {"no variables: our environment unchanged", {}, "[ours][inherited][]"},
  };
  NothingLeftBehind check;
  TempDir dir;
  ScopedEnv env;
  env.set("KIV_PTY_A", "ours");
  env.set("KIV_PTY_B", "inherited");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    // A bare name, found along PATH.
    launch(s, "sh", {"-c", "pwd; echo \"[$KIV_PTY_A][$KIV_PTY_B][$KIV_PTY_C]\"; stty size; exit 3"},
           pty_size(33, 101), dir.path().string(), c.env);
    ASSERT_TRUE(s.surface);
    ASSERT_TRUE(s.surface->process_id().has_value());
    auto status = s.surface->wait();
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->exit_code, 3u);
    // The program's exit doesn't mean its last output has been collected, so the full comparison
    // waits for the pump to end. The folder is compared in canonical form because the temporary
    // path may contain symbolic links.
    ASSERT_TRUE(s.output.wait_released());
    // Line ends come back as CR LF: the output passed a terminal.
    EXPECT_EQ(s.output.text(),
              std::filesystem::canonical(dir.path()).string() + "\r\n" + c.seen + "\r\n33 101\r\n");
  }
}

TEST(WriteInputBytes, ReachesTheProgramAsItReadsIt) {
  std::string big(100000, '\0');
  // 7 and 256 have no common factor, so each run of 256 bytes holds every byte value once, control
  // characters included: i = 37 gives 259 % 256 = 3, which is ^C. Only raw mode lets such input
  // through unchanged.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 256);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string seen;   // the bytes the program read
    std::string echo;   // what the terminal shows of the input ("" when nothing)
  };
  const Case cases[] = {
      // The line discipline turns CR into LF and echoes the line.
      {"cooked line", {"readhex", "6"}, "hello\r", "hello\n", "hello\r\n"},
      // In raw mode bytes pass as they are: no CR mapping, ^C is no signal.
      {"raw bytes", {"raw", "print", "ready\\n", "readhex", "5"}, "a\r\x03\x7f\n", "a\r\x03\x7f\n", ""},
      // Far more than the terminal takes at once: the writer waits for room.
      {"raw, more than the terminal holds", {"raw", "print", "ready\\n", "readhex", std::to_string(big.size())},
       big, big, ""},
  };
  NothingLeftBehind check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    launch(s, helper(), c.args);
    ASSERT_TRUE(s.surface);
    // Raw mode must be on before the input arrives.
    if (c.args.front() == "raw") {
      // The bare LF matters: with output processing still on, the terminal would send "ready\r\n"
      // and this text would not be found.
      ASSERT_TRUE(s.output.wait_for("ready\n"));
    }
    EXPECT_TRUE(write_input_bytes(*s.surface, {}).has_value());  // zero bytes: fine
    ASSERT_TRUE(write_input_bytes(*s.surface, c.input).has_value());
    // The program reports what it read as hex digits, two to a byte, so the terminal can't alter
    // the evidence. The large case comes back as 200000 digits.
    ASSERT_TRUE(s.output.wait_for("hex:" + text::to_hex(c.seen)));
    if (!c.echo.empty()) {
      EXPECT_NE(s.output.text().find(c.echo), std::string::npos);
    }
    auto status = s.surface->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->exit_code, 0u);
  }
}

TEST(Resize, TheProgramSeesTheNewSize) {
  NothingLeftBehind check;
  Session s;
  // The read between the two winsize steps holds the program still, so the resize is sure to fall
  // between the two reports.
  launch(s, helper(), {"winsize", "readhex", "1", "winsize"}, pty_size(24, 80));
  ASSERT_TRUE(s.surface);
  ASSERT_TRUE(s.output.wait_for("size 24x80"));
  ASSERT_TRUE(s.surface->resize(pty_size(50, 132)).has_value());
  // The terminal is in line mode here, so the x reaches the program only once the CR ends the
  // line.
  ASSERT_TRUE(write_input_bytes(*s.surface, "x\r").has_value());
  EXPECT_TRUE(s.output.wait_for("size 50x132"));
  ASSERT_TRUE(s.surface->wait().has_value());
}

TEST(Kill, EndsTheWholeSessionAndTheWaitInProgress) {
  NothingLeftBehind check;
  TempDir dir;
  // sh -c numbers the arguments after its script from $0, so in the script below $0 is the helper
  // and $1 is this file. The final exec replaces the shell, which keeps the surface's process id
  // on the helper. The four backslashes reach the shell as two and the helper as one.
  const auto pid_file = dir.path() / "grandchild";
  Session s;
  // One grandchild in the program's own group, and one in a group of its own
  // whose parent is gone: only the session ties that one to the program.
  launch(s, "/bin/sh",
         {"-c",
          "(\"$0\" newgroup pidfile \"$1\" sleep 30000 &); \"$0\" grandchild 30000; "
          "exec \"$0\" print started\\\\n sleep 30000",
          helper(), pid_file.string()});
  ASSERT_TRUE(s.surface);
  const auto grandchild = read_pid_file(pid_file);
  ASSERT_TRUE(s.output.wait_for("started"));
  // Taken before the kill, because the session is looked up by this number after the program has
  // gone.
  const long pid = *s.surface->process_id();
  // At least three: the program itself and the two grandchildren.
  EXPECT_GE(live_session_members(pid).size(), 3u);

  auto waited = std::async(std::launch::async, [&] { return s.surface->wait(); });
  // A timeout is the wanted answer: it shows that wait is still blocked when the kill comes.
  EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
  s.surface->kill();
  ASSERT_EQ(waited.wait_for(kPatience), std::future_status::ready);
  auto status = waited.get();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  // An end by signal is reported as 128 plus its number; SIGKILL is 9, so 137.
  EXPECT_EQ(status->exit_code, 128u + 9u);
  // Killed processes need not vanish at the same instant, so these checks poll.
  EXPECT_TRUE(eventually([&] { return live_session_members(pid).empty(); }));
  EXPECT_TRUE(eventually([&] { return !platform::pid_alive(grandchild); }));
  EXPECT_TRUE(s.output.wait_released());  // the output has ended
  s.surface->kill();                      // a second kill, after the end: still fine
}

TEST(Wait, ReportsTheExitStatusOrTheSignalAbove128) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::uint32_t code;
  };
  // Signals 1, 9 and 15 give 129, 137 and 143. An ordinary exit status passes through unchanged
  // even above 128, as 255 shows, so the number alone doesn't prove that a signal was involved.
  const Case cases[] = {
      {"success", helper(), {"exit", "0"}, 0},
      {"failure", helper(), {"exit", "3"}, 3},
      {"highest status", helper(), {"exit", "255"}, 255},
      {"hang-up", "/bin/sh", {"-c", "kill -HUP $$"}, 129},
      {"killed", "/bin/sh", {"-c", "kill -KILL $$"}, 137},
      {"terminated", "/bin/sh", {"-c", "kill -TERM $$"}, 143},
  };
  NothingLeftBehind check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    launch(s, c.program, c.args);
    ASSERT_TRUE(s.surface);
    auto status = s.surface->wait();
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->exit_code, c.code);
    EXPECT_EQ(status->success(), c.code == 0);
    s.surface->kill();  // after the end: nothing to do, no failure
    EXPECT_TRUE(s.output.wait_released());
  }
}

TEST(SpawnUnderPty, FailuresAreSpawnErrorsAndLeaveNothing) {
  TempDir dir;
  const auto plain = dir.path() / "plain";
  // The stream is a temporary, so the file is written and closed when this statement ends. A file
  // made this way has no execute permission.
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::optional<std::string> path;  // PATH for the case
    platform::ProcessErrorKind kind;
  };
  // A bare name that PATH finds but that can't be executed gives access_denied, not not_found. The
  // NUL case needs the explicit length 3, since a string built from the literal alone would stop
  // at "a".
  const Case cases[] = {
      {"missing bare name", "kiv-no-such-program-anywhere", {}, {}, {}, platform::ProcessErrorKind::not_found},
      {"missing path", (dir.path() / "none").string(), {}, {}, {}, platform::ProcessErrorKind::not_found},
      {"not executable", plain.string(), {}, {}, {}, platform::ProcessErrorKind::access_denied},
      {"bare name of a file that is not executable", "plain", {}, {}, dir.path().string(),
       platform::ProcessErrorKind::access_denied},
      {"missing folder", "/bin/true", {}, (dir.path() / "nope").string(), {}, platform::ProcessErrorKind::not_found},
      {"NUL in an argument", "/bin/true", {std::string("a\0b", 3)}, {}, {}, platform::ProcessErrorKind::invalid_input},
  };
  NothingLeftBehind check;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so the PATH set for one case has a scope that ends with that case.
    ScopedEnv env;
    if (c.path) env.set("PATH", *c.path);
    auto surface = spawn_under_pty(c.program, c.args, pty_size(24, 80), c.cwd, {});
    ASSERT_FALSE(surface.has_value());
    // The kind of error is checked through the variant: a missing working folder also has to
    // arrive as a spawn error, like a missing program.
    const auto* spawn = std::get_if<PtyError::Spawn>(&surface.error().reason);
    ASSERT_NE(spawn, nullptr) << surface.error().message();
    EXPECT_EQ(spawn->error.kind, c.kind) << spawn->error.message;
    EXPECT_TRUE(surface.error().message().starts_with("failed to spawn a child under the pty: "))
        << surface.error().message();
  }
}

TEST(PtySurface, ReaderIsHandedOutOnce) {
  NothingLeftBehind check;
  auto surface = spawn_under_pty(helper(), {"exit", "0"}, pty_size(24, 80), {}, {});
  ASSERT_TRUE(surface.has_value()) << surface.error().message();
  auto first = (*surface)->take_reader();
  ASSERT_TRUE(first.has_value());
  auto second = (*surface)->take_reader();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<PtyError::ReaderTaken>(second.error().reason));
  EXPECT_EQ(second.error().message(), "the surface reader was already taken");
  // A pump needs the reader too: refused, and its sink let go at once.
  Collected refused;
  // The sink is a temporary, and its collector is marked ended when the last copy goes. The check
  // below asks without waiting, so a refused pump must not keep a copy.
  auto pump = start_output_pump(**surface, refused.sink());
  ASSERT_FALSE(pump.has_value());
  EXPECT_EQ(pump.error().message(), "the surface reader was already taken");
  EXPECT_TRUE(refused.released());
  ASSERT_TRUE((*surface)->wait().has_value());
}

TEST(PtySurface, DroppingItKillsTheProgramAndEndsTheOutput) {
  NothingLeftBehind check;
  Session s;
  launch(s, helper(), {"print", "up\\n", "sleep", "30000"});
  ASSERT_TRUE(s.surface);
  ASSERT_TRUE(s.output.wait_for("up"));
  const auto pid = *s.surface->process_id();
  // The session holds the test's only handle, so this destroys the surface. The process check
  // right after it doesn't poll: the program must be gone by the time the destructor returns.
  s.surface.reset();
  EXPECT_FALSE(platform::pid_alive(pid));
  // The pump object is still alive in the session, so its end comes from the closed terminal and
  // not from the pump being dropped.
  EXPECT_TRUE(s.output.wait_released());
}

}  // namespace
}  // namespace kiv::term
