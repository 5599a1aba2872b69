/*
 * Runs the echo_commune role through run_echo, with the helper program playing the role, and
 * checks the answer and the files it leaves. The history lines become the role's standard input;
 * its output goes into the agent's drop file below a source line, and a one-line summary is
 * mirrored to the agent's digest.log. The tests hold this order to its rule: a failure before the
 * drop file is written leaves no digest line, while a failed mirror does not fail the echo. The
 * last test covers the summary's cutting on its own.
 */
#include "kiv/live/echo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <iterator>
#include <string>
#include <vector>

#include "kiv/base/json.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/timefmt.hpp"
#include "kiv/testing/proc.hpp"
#include "kiv/testing/roles.hpp"

namespace kiv::live {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kiv::testing::helper_variables;
using kiv::testing::NothingLeftBehind;
using kiv::testing::role_table;
using kiv::testing::runtime_with;
using kiv::testing::TempHome;

// Opened in binary mode so that the bytes are compared as written. A missing file reads as an
// empty text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The {helper} placeholder is filled in from the variables of the call, so each run_echo here has
// to pass helper_variables().
runtime::AdapterRuntime echo_runtime(std::string_view steps) {
  return runtime_with(role_table("echo_commune", "{helper} " + std::string(steps)));
}

// The home's perch of agent-a and a commune folder beside it.
struct EchoHome {
  // Members are initialized in this order, each path from those above it, so the order matters.
  // The paths are computed once: a test that moves commune must set drop again.
  TempHome home;
  fs::path commune = home.path() / "commune";
  fs::path drop = commune / "agent-a-commune.md";
  fs::path digest = home.path() / "zezava" / "agent-a" / "digest.log";
};

TEST(RunEcho, HistoryLinesAreItsInput) {
  // Declared first and so destroyed last, after the home and the echo results are gone.
  NothingLeftBehind guard;
  EchoHome at;
  const std::vector<std::string> lines = {"a", "b"};
  const auto echo = run_echo(echo_runtime("cat"), "agent-a", helper_variables(), lines, at.commune, 20s);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->stdout, "a\nb\n");

  // No lines: an empty input that ends at once.
  const auto empty = run_echo(echo_runtime("cat print done"), "agent-a", helper_variables(), {},
                              at.commune, 20s);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->stdout, "done");
}

TEST(RunEcho, WritesTheDropFileAndMirrorsASummary) {
  NothingLeftBehind guard;
  EchoHome at;
  at.commune = at.home.path() / "not" / "yet" / "there";  // created with its parents
  at.drop = at.commune / "agent-a-commune.md";
  const auto before = store::now_utc();
  const auto echo = run_echo(echo_runtime(R"(drain print "  kept\n\n")"), "agent-a", helper_variables(),
                             std::vector<std::string>{"history"}, at.commune, 20s);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->path, at.drop);
  // The result keeps the answer exactly as printed. The drop file keeps the leading blanks but
  // ends in a single line feed, and the mirrored body loses the white space at both ends.
  EXPECT_EQ(echo->stdout, "  kept\n\n");
  EXPECT_EQ(read_text(at.drop), "Source: echo-commune\n  kept\n");
  EXPECT_EQ(fs::directory_iterator(at.commune)->path(), at.drop) << "no temporary or lock file left";

  const auto lines = read_lines(at.digest);
  ASSERT_EQ(lines.size(), 1u);
  const auto entry = json::parse(lines[0]);
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)["context_kind"], "echo_mirror");
  EXPECT_EQ((*entry)["body"], "kept");
  const auto ts = (*entry)["ts"].get<std::string>();
  // The times are compared as text. The stamp must lie between two readings of the clock, and
  // equality is allowed because the run may fit into one tick.
  EXPECT_LE(before, ts);
  EXPECT_LE(ts, store::now_utc());
}

TEST(RunEcho, AnEmptyAnswerIsStillADropFile) {
  EchoHome at;
  const auto echo = run_echo(echo_runtime("drain exit 0"), "agent-a", helper_variables(), {}, at.commune, 20s);
  ASSERT_TRUE(echo) << echo.error().message();
  // The second line feed ends the empty answer's line: the source line is followed by one blank
  // line.
  EXPECT_EQ(read_text(at.drop), "Source: echo-commune\n\n");
}

TEST(RunEcho, ReplacesAnEarlierDropFileWhole) {
  EchoHome at;
  fs::create_directories(at.commune);
  // The earlier text is much longer than the new one, so a write over it in place would leave a
  // tail of it behind. The temporary stream closes at the end of the statement, before the echo
  // runs.
  std::ofstream(at.drop) << "Source: echo-commune\n" << std::string(10'000, 'o') << "\n";
  const auto echo = run_echo(echo_runtime("drain print short"), "agent-a", helper_variables(), {},
                             at.commune, 20s);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(read_text(at.drop), "Source: echo-commune\nshort\n");
}

// A pulse tick's echo and the rest cycle's may write one drop file at once:
// the write waits for the file's lock instead of sharing its temporary file.
TEST(RunEcho, WritesUnderTheDropFileLock) {
  EchoHome at;
  fs::create_directories(at.commune);
  auto lock = store::WriteLock::acquire(at.drop);
  ASSERT_TRUE(lock) << lock.error().message;
  // Held in an optional so that reset() can release the lock in the middle of the test.
  std::optional<store::WriteLock> held(std::move(*lock));
  // The echo needs its own thread: it blocks on the lock that this thread holds until the reset
  // below.
  auto echo = std::async(std::launch::async, [&] {
    return run_echo(echo_runtime("drain print mine"), "agent-a", helper_variables(), {}, at.commune, 20s);
  });
  // The echo's write has opened the lock file beside ours and waits on it.
  const auto lock_file = store::lock_path_for(at.drop).string();
  ASSERT_TRUE(kiv::testing::eventually([&] {
    // One open descriptor of the lock file is the test's own, so a second one means that the echo
    // has reached the lock.
    int open = 0;
    for (const auto& [fd, target] : kiv::testing::open_fds()) open += target == lock_file ? 1 : 0;
    return open >= 2;
  })) << "the echo did not wait for the lock";
  EXPECT_FALSE(fs::exists(at.drop));
  // Not even the temporary file may exist yet, since two writers without the lock would share its
  // name.
  EXPECT_FALSE(fs::exists(store::temp_path_for(at.drop)));
  held.reset();
  // Only after the release: waiting for the echo while holding the lock would leave both sides
  // waiting for each other.
  const auto result = echo.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(read_text(at.drop), "Source: echo-commune\nmine\n");
}

TEST(RunEcho, AFailedEchoKeepsTheEarlierDropFileAndWritesNoDigestLine) {
  struct Case {
    std::string name;
    std::string steps;  // empty: the manifest declares no echo_commune
    std::chrono::milliseconds timeout = 20s;
    std::string error;  // its text, or a prefix of it
  };
  // In the first three cases the role prints output before it fails, and none of it may reach the
  // drop file. A signal death has no exit code, hence None, and the message trims the captured
  // standard error, so "  oops\n" becomes "oops".
  const Case cases[] = {
      {"a non-zero exit", R"(drain print ignored eprint "  oops\n" exit 1)", 20s,
       "echo-commune exited Some(1): oops"},
      {"a signal death", "drain print ignored signal 9", 20s, "echo-commune exited None: "},
      {"output that is not UTF-8", R"(drain print a\xffb)", 20s,
       "echo-commune spawn failed: bounded invocation wrote standard output that is not valid UTF-8: "},
      {"the time-out", "drain sleep 30000", 300ms,
       "echo-commune spawn failed: bounded invocation timed out after 300ms (killed): "},
      {"an undeclared role", "", 20s,
       "echo-commune spawn failed: manifest declares no [session.echo_commune] role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NothingLeftBehind guard;
    EchoHome at;
    fs::create_directories(at.commune);
    std::ofstream(at.drop) << "Source: echo-commune\nearlier\n";
    // A manifest that declares some other role, so the failure comes from the missing echo_commune
    // role alone.
    const auto runtime = c.steps.empty() ? runtime_with(role_table("self", "{helper}")) : echo_runtime(c.steps);
    const auto echo = run_echo(runtime, "agent-a", helper_variables(), {}, at.commune, c.timeout);
    ASSERT_FALSE(echo);
    EXPECT_TRUE(echo.error().message().starts_with(c.error)) << echo.error().message();
    EXPECT_EQ(read_text(at.drop), "Source: echo-commune\nearlier\n");
    EXPECT_FALSE(fs::exists(at.digest));
  }
}

TEST(RunEcho, FailedKeepsTheCodeAndTheStandardErrorAsCaptured) {
  EchoHome at;
  const auto echo = run_echo(echo_runtime(R"(drain eprint "  oops\n" exit 2)"), "agent-a",
                             helper_variables(), {}, at.commune, 20s);
  ASSERT_FALSE(echo);
  const auto* failed = std::get_if<EchoError::Failed>(&echo.error().reason);
  ASSERT_NE(failed, nullptr) << echo.error().message();
  EXPECT_EQ(failed->status_code, 2);
  // The error keeps the raw text; the trimming happens only when the message is built.
  EXPECT_EQ(failed->stderr, "  oops\n");
  EXPECT_EQ(echo.error().message(), "echo-commune exited Some(2): oops");
}

TEST(RunEcho, DropFileErrors) {
  struct Case {
    std::string name;
    std::string agent;
    bool commune_is_a_file = false;
    bool drop_is_a_folder = false;
    bool role_runs = true;
  };
  // A bad agent id is refused before the role runs, while trouble with the folder or the drop file
  // shows up only after it has answered. The file named by {ran}, which the role makes, tells the
  // two apart.
  const Case cases[] = {
      {"the commune folder cannot be made", "agent-a", true, false, true},
      {"the drop file's name is taken by a folder", "agent-a", false, true, true},
      {"an agent id that is no endpoint id runs nothing", "../agent-a", false, false, false},
      {"an empty agent id runs nothing", "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoHome at;
    if (c.commune_is_a_file) std::ofstream(at.commune) << "a file";
    if (c.drop_is_a_folder) fs::create_directories(at.drop);
    const auto ran = at.home.path() / "ran";
    auto variables = helper_variables();
    variables["ran"] = ran.string();
    const auto echo = run_echo(echo_runtime("drain pidfile {ran} print answer"), c.agent, variables, {},
                               at.commune, 20s);
    ASSERT_FALSE(echo);
    ASSERT_TRUE(std::holds_alternative<EchoError::DropFile>(echo.error().reason)) << echo.error().message();
    EXPECT_TRUE(echo.error().message().starts_with("writing the commune drop-file failed: "))
        << echo.error().message();
    EXPECT_EQ(fs::exists(ran), c.role_runs);
    EXPECT_FALSE(fs::exists(at.digest));
    // This is where "../agent-a" would have led: commune/../agent-a-commune.md is a file in the
    // home itself.
    EXPECT_FALSE(fs::exists(at.home.path() / "agent-a-commune.md"));
  }
}

TEST(RunEcho, AMirrorThatCannotBeWrittenCostsOnlyTheMirror) {
  EchoHome at;
  fs::create_directories(at.home.path() / "zezava");
  // A plain file where the agent's folder should be, so digest.log cannot be created beneath it.
  std::ofstream(at.home.path() / "zezava" / "agent-a") << "not a perch folder";
  const auto echo = run_echo(echo_runtime("drain print kept"), "agent-a", helper_variables(), {},
                             at.commune, 20s);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(read_text(at.drop), "Source: echo-commune\nkept\n");
}

TEST(SummarizeEcho, WordsJoinedAndCut) {
  const std::string e_acute = "\u00e9";
  // One character but two bytes in UTF-8: two hundred of them are 400 bytes and must still come
  // back whole.
  std::string two_hundred_e_acute;
  for (int i = 0; i < 200; ++i) two_hundred_e_acute += e_acute;
  struct Case {
    std::string name;
    std::string output;
    std::string want;
  };
  // The limit of 200 applies after white space is collapsed and trimmed, and the ellipsis comes on
  // top of it. For example, 100 x, two line feeds and 100 y join to 100 + 1 + 100 = 201
  // characters, so one y goes and 99 remain before the ellipsis. Blanks at the end are gone before
  // the count, so 200 x and three blanks are not cut.
  const Case cases[] = {
      {"white space collapses", "one\n  two\tthree", "one two three"},
      {"white space at the ends goes", "\n  one two \n\n", "one two"},
      {"Unicode white space separates words", "a\u3000b\u00a0c", "a b c"},
      {"nothing", "", ""},
      {"only white space", " \n\t ", ""},
      {"250 letters: 200 and an ellipsis", std::string(250, 'x'), std::string(200, 'x') + "\u2026"},
      {"exactly 200 stays whole", std::string(200, 'x'), std::string(200, 'x')},
      {"201 is cut", std::string(201, 'x'), std::string(200, 'x') + "\u2026"},
      {"characters, not bytes, are counted", two_hundred_e_acute, two_hundred_e_acute},
      {"the cut counts the joining blanks",
       std::string(100, 'x') + "\n\n" + std::string(100, 'y'),
       std::string(100, 'x') + " " + std::string(99, 'y') + "\u2026"},
      {"200 characters before a trailing blank stay whole", std::string(200, 'x') + "   ",
       std::string(200, 'x')},
      {"a blank at the cut is not kept", std::string(200, 'x') + " y",
       std::string(200, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_echo(c.output), c.want);
  }
}

}  // namespace
}  // namespace kiv::live
