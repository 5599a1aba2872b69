/*
 * Calls run_history with each history strategy and checks either the list of lines that comes back
 * or the exact kind of HistoryError. Small builders fill in just the fields that one strategy
 * uses, and run adds the usual variables, endpoint and time limit, so a test spells out what
 * differs from the normal case. The line cutting and the check of path variables also have tables
 * of their own, because the results of the strategies depend on both. Tests that touch a perch
 * keep a TempHome alive throughout, and commands are played by the helper program, which is told
 * what to do by its arguments.
 */
#include "kiv/live/history.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv/store/perch.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using runtime::History;
using runtime::HistoryStrategy;
using kiv::testing::TempDir;
using kiv::testing::write_file;
using kiv::testing::TempHome;

// The helper program as a template word, and the variables of a session.
const std::string kHelper = "\"" + kiv::testing::helper_program().string() + "\"";
runtime::Variables session_vars(std::string session_id = "s-1") {
  return {{"id", "agent"}, {"session_id", std::move(session_id)}};
}

// An empty string still counts as a given command: it fails later as a Runtime error, whereas a
// History without a fetcher command fails as MissingTemplate.
History fetcher(std::string command) {
  return {HistoryStrategy::Fetcher, std::move(command), std::nullopt, std::nullopt};
}
// Either argument may be left out, so that a test can see which key the error names.
History locate(std::optional<std::string> locate_template,
               std::optional<std::string> normalize_command) {
  return {HistoryStrategy::LocateNormalize, std::nullopt, std::move(locate_template),
          std::move(normalize_command)};
}
const History kNative{HistoryStrategy::Native, std::nullopt, std::nullopt, std::nullopt};

// The native strategy finds its perch by the endpoint and not by the id variable, which is why
// some tests pass empty variables. The parent is fixed to none here; a nested endpoint has to call
// run_history itself.
auto run(const History& history, const runtime::Variables& vars = session_vars(),
         std::string_view endpoint = "agent", std::chrono::nanoseconds timeout = 60s) {
  return run_history(history, vars, endpoint, std::nullopt, timeout);
}

TEST(OutputLines, CutsTrimsAndDropsEmptyLines) {
  struct Case {
    std::string text;
    Lines want;
  };
  // Just the right end of a line is trimmed, so indentation survives. White space includes Unicode
  // blanks: a line of U+00A0 and U+3000 counts as empty and is dropped. A '\r' before the break
  // goes as trailing white space, but one inside a line, as in "a\rb", neither splits the line nor
  // disappears.
  const Case cases[] = {
      {"first\r\n\r\n  second  \n\n", {"first", "  second"}},
      {"line1\n\nline2\r\n", {"line1", "line2"}},
      {"last without a break", {"last without a break"}},
      {"", {}},
      {" \t\r\n\n\u00a0\u3000\n", {}},
      {"x\u00a0\u2003\n\ty\u3000", {"x", "\ty"}},
      {"a\rb\n", {"a\rb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(output_lines(c.text), c.want) << c.text;
}

TEST(PathVariables, OnlyPlainSessionIdsAndValidEndpointIds) {
  // The limit is inclusive and counted in bytes: this string passes, and the same string with one
  // more byte is among the refused ones below.
  const std::string longest(kMaxSessionIdBytes, 'a');
  // Dots as such are allowed. "..." and ".hidden" are ordinary file names, while "." and ".." name
  // folders and are refused.
  for (const std::string& ok : {std::string("s-1"), std::string("A.b_C-9"), std::string("..."),
                               std::string(".hidden"), longest}) {
    EXPECT_TRUE(is_path_safe_session_id(ok)) << ok;
    EXPECT_TRUE(check_path_variables({{"session_id", ok}, {"id", "agent"}})) << ok;
  }
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string(".."), std::string("../../etc/x"),
        std::string("/etc/passwd"), std::string("a/b"), std::string("a\\b"), std::string("a b"),
        std::string("a:b"), std::string("é"), std::string("a\nb"), longest + "a"}) {
    EXPECT_FALSE(is_path_safe_session_id(bad)) << bad;
    // The session id is the sole variable given, so the error can come from nothing else.
    auto checked = check_path_variables({{"session_id", bad}});
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().kind, platform::FsErrorKind::invalid_input) << bad;
  }
  // Endpoint ids are checked by their own rule. The last one consists of valid letters and is
  // refused for its length of 65 alone.
  for (const std::string& bad_id :
       std::vector<std::string>{"", "../x", "a/b", "a@b", std::string(65, 'a')}) {
    auto checked = check_path_variables({{"id", bad_id}});
    ASSERT_FALSE(checked) << bad_id;
    EXPECT_EQ(checked.error().kind, platform::FsErrorKind::invalid_input) << bad_id;
  }
  EXPECT_TRUE(check_path_variables({})) << "variables that are not given are not checked";
}

TEST(RunHistory, NativeReadsTheHistoryLogOfThePerch) {
  TempHome home;
  EXPECT_EQ(run(kNative), Lines{}) << "no history.log is an empty history";

  write_file(store::perch_dir("agent") / kHistoryLogName, "first\r\n\r\n  second  \n\n");
  EXPECT_EQ(run(kNative), (Lines{"first", "  second"}));

  write_file(store::perch_dir("agent-psyche", "agent") / kHistoryLogName, "nested\n");
  // The variables are empty because this strategy has no template to fill: endpoint and parent are
  // enough to find the file.
  auto nested = run_history(kNative, {}, "agent-psyche", "agent", 60s);
  EXPECT_EQ(nested, Lines{"nested"}) << "a sub-endpoint reads its own perch in its parent's";
}

TEST(RunHistory, NativeFailures) {
  TempHome home;
  // The byte 0xFF cannot occur in UTF-8. One bad line fails the whole read, so the good line "ok"
  // is not returned as a partial history.
  write_file(store::perch_dir("agent") / kHistoryLogName, "ok\n\xff\n");
  auto bad_text = run(kNative);
  ASSERT_FALSE(bad_text);
  ASSERT_TRUE(bad_text.error().is<HistoryError::Io>());

  fs::create_directories(store::perch_dir("dir") / kHistoryLogName);
  auto folder = run(kNative, {}, "dir");
  ASSERT_FALSE(folder) << "a history.log that is no file is an error, not an empty history";
  EXPECT_TRUE(folder.error().is<HistoryError::Io>());

  // An endpoint id that would leave the perch root reads nothing.
  write_file(home.path() / kHistoryLogName, "outside\n");
  // From the perch root, ".." leads to the home folder, where the file just written does exist.
  // The kind invalid_input therefore shows that the id was refused, not that the file was missing.
  auto outside = run(kNative, {}, "..");
  ASSERT_FALSE(outside);
  ASSERT_TRUE(outside.error().is<HistoryError::Io>());
  EXPECT_EQ(std::get<HistoryError::Io>(outside.error().reason).error.kind,
            platform::FsErrorKind::invalid_input);
}

TEST(RunHistory, FetcherRunsItsCommand) {
  // The helper prints its remaining words one to a line, which shows both the substitution and the
  // split into words.
  EXPECT_EQ(run(fetcher(kHelper + " argv {id} {session_id}")), (Lines{"agent", "s-1"}));
  EXPECT_EQ(run(fetcher(kHelper + " exit 0")), Lines{}) << "no output is an empty list";

  // A non-zero exit discards the standard output, here "partial", and reports the status together
  // with the error output.
  auto failed = run(fetcher(kHelper + " print partial eprint \"it broke\" exit 3"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::get<HistoryError::Failed>(failed.error().reason),
            (CommandFailed{3, "it broke"}));

  // A process ended by a signal has no exit status, so the code is empty rather than a made-up
  // number such as 128 + 9.
  auto killed = run(fetcher(kHelper + " signal 9"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(std::get<HistoryError::Failed>(killed.error().reason).status_code, std::nullopt);

  auto unknown = run(fetcher(kHelper + " argv {project}"));
  ASSERT_FALSE(unknown);
  ASSERT_TRUE(unknown.error().is<HistoryError::Runtime>());
  EXPECT_EQ(unknown.error().to_string(),
            "no value for substitution key {project} in command: " + kHelper + " argv {project}");

  // The other two templates are filled in to show that the strategy alone decides which one is
  // required; there is no fallback to them.
  auto missing = run(History{HistoryStrategy::Fetcher, std::nullopt, "x", "y"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::get<HistoryError::MissingTemplate>(missing.error().reason).key, "fetcher");

  auto empty = run(fetcher(""));
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is<HistoryError::Runtime>());
}

TEST(RunHistory, ACommandPastItsBoundIsKilled) {
  const auto start = std::chrono::steady_clock::now();
  auto slow = run(fetcher(kHelper + " sleep 60000"), session_vars(), "agent", 300ms);
  // Far above the 300 ms limit, to leave room on a slow machine, yet short enough to fail if the
  // call waited for the sleep to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(slow);
  ASSERT_TRUE(slow.error().is<HistoryError::Runtime>());
  EXPECT_TRUE(std::holds_alternative<runtime::RuntimeError::Timeout>(
      std::get<HistoryError::Runtime>(slow.error().reason).error.reason));
}

TEST(RunHistory, LocateNormalizePipesTheTranscript) {
  TempDir dir;
  write_file(dir.path() / "s-1.jsonl", "one\n\ntwo  \r\n");
  const std::string where = (dir.path() / "{session_id}.jsonl").string();
  // The helper copies its standard input to its output, so the transcript comes back through the
  // same line cutting as any other command output.
  EXPECT_EQ(run(locate(where, kHelper + " cat")), (Lines{"one", "two"}));

  auto absent = run(locate(where, kHelper + " cat"), session_vars("s-2"));
  ASSERT_FALSE(absent) << "a missing transcript is an error, not an empty history";
  EXPECT_EQ(std::get<HistoryError::Io>(absent.error().reason).error.kind,
            platform::FsErrorKind::not_found);

  auto failing = run(locate(where, kHelper + " drain eprint no exit 2"));
  ASSERT_FALSE(failing);
  EXPECT_EQ(std::get<HistoryError::Failed>(failing.error().reason), (CommandFailed{2, "no"}));

  // Fails as a Runtime error and not as a missing file: the path template has to be rendered
  // before anything can be looked up.
  auto unrendered = run(locate((dir.path() / "{nope}").string(), kHelper + " cat"));
  ASSERT_FALSE(unrendered);
  EXPECT_TRUE(unrendered.error().is<HistoryError::Runtime>());
}

TEST(RunHistory, LocateNormalizeNamesTheFirstMissingTemplate) {
  struct Case {
    std::optional<std::string> locate_template;
    std::optional<std::string> normalize_command;
    std::string key;
  };
  // With both templates missing, the locate template is reported first. In the last row "x" is no
  // transcript, yet the missing command is what gets reported, so both templates are checked
  // before the file is opened.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "locate_template"},
      {std::nullopt, "cat", "locate_template"},
      {"x", std::nullopt, "normalize_command"},
  };
  for (const auto& c : cases) {
    auto got = run(locate(c.locate_template, c.normalize_command));
    ASSERT_FALSE(got);
    EXPECT_EQ(std::get<HistoryError::MissingTemplate>(got.error().reason).key, c.key);
  }
}

TEST(RunHistory, AnIdThatWouldLeaveTheTranscriptFolderReadsAndRunsNothing) {
  TempDir dir;
  // What a traversing session id would reach: <dir>/t-../../secret.jsonl
  // is <dir>/secret.jsonl.
  fs::create_directories(dir.path() / "t-..");
  write_file(dir.path() / "secret.jsonl", "secret\n");
  // Confirms the trap works on this file system; otherwise the refusals below could pass merely
  // because the path led nowhere.
  ASSERT_TRUE(fs::exists(dir.path() / "t-../../secret.jsonl"));
  const fs::path ran = dir.path() / "ran";
  const std::string where = (dir.path() / "t-{session_id}.jsonl").string();
  // The helper writes its pid file before it copies anything, so a missing file at the end means
  // that the command was not started.
  const std::string normalize = kHelper + " pidfile " + ran.string() + " cat";
  // The last set has a good session id and a bad id that the template does not even mention: the
  // variables are checked as a set, not just those in use.
  for (const auto& vars : {session_vars("../../secret"), runtime::Variables{{"session_id", "/etc/x"}},
                           runtime::Variables{{"id", "../x"}, {"session_id", "ok"}}}) {
    auto got = run(locate(where, normalize), vars);
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().is<HistoryError::Io>());
    EXPECT_EQ(std::get<HistoryError::Io>(got.error().reason).error.kind,
              platform::FsErrorKind::invalid_input);
  }
  EXPECT_FALSE(fs::exists(ran)) << "the normalising command never ran";
}

}  // namespace
}  // namespace kiv::live
