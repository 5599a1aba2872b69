/*
 * Runs git as a child process and checks what comes back: exit code, raw and trimmed output, error
 * kind and message. There are two ways in: run_git_with_timeout reports a non-zero exit as an
 * ordinary result, while run_git turns it into an error. A few tests use the real git; the others
 * put a small shell script in its place, so that output, exit code and delay are known in advance.
 */
#include "kiv/store/gitrun.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

using namespace std::chrono_literals;
using testing::FakeGit;
using testing::IsolatedGit;

TEST(GitRun, RealGitRunsAndTrimsItsOutput) {
  IsolatedGit isolated;
  auto out = run_git({"--version"});
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->code, 0);
  // The stdout field keeps the bytes as git wrote them, line end included; only stdout_text()
  // trims.
  EXPECT_TRUE(out->stdout.ends_with("\n"));
  EXPECT_TRUE(out->stdout_text().starts_with("git version "));
  EXPECT_FALSE(out->stdout_text().ends_with("\n"));
}

TEST(GitRun, CommitsCarryTheFixedIdentity) {
  IsolatedGit isolated;
  for (const char* var : {"GIT_AUTHOR_IDENT", "GIT_COMMITTER_IDENT"}) {
    auto out = run_git({"var", var});
    ASSERT_TRUE(out.has_value()) << out.error().message;
    // Git prints a time stamp after the address, so only the start of the line can be compared.
    EXPECT_TRUE(out->stdout_text().starts_with("kiv-core <kiv-core@localhost> ")) << var;
  }
}

// The child sees every argument unchanged (no shell in between), its
// working folder, its input and the five variables.
TEST(GitRun, PassesArgumentsFolderInputAndEnvironment) {
  // printf repeats its format for each argument, so every one ends in a bar and the empty third
  // argument shows up as two bars in a row. The final cat copies the input to the output.
  FakeGit fake(R"(printf '%s|' "$@"; echo; pwd
echo "$GIT_AUTHOR_NAME $GIT_AUTHOR_EMAIL $GIT_COMMITTER_NAME $GIT_COMMITTER_EMAIL $GIT_TERMINAL_PROMPT"
cat)");
  testing::TempDir folder;
  // The length is given because the input holds a zero byte; without it the view would end after
  // "in".
  auto out = run_git({"a b", "$HOME;`x`", "", "-m"}, folder.path(), std::string_view("in\0put", 6));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const std::string expected = "a b|$HOME;`x`||-m|\n" + folder.path().string() +
                               "\nkiv-core kiv-core@localhost kiv-core kiv-core@localhost 0\n" +
                               std::string("in\0put", 6);
  EXPECT_EQ(out->stdout, expected);
}

// cat returns only at the end of its input, so a pipe left open would run into the 5 s time-out
// instead of printing "end".
TEST(GitRun, InputIsTheNullDeviceUnlessGivenAndClosedWhenEmpty) {
  FakeGit fake("cat; echo end");
  for (std::optional<std::string_view> input :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{""}}) {
    auto out = run_git_with_timeout({"x"}, std::nullopt, input, 5s);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->stdout, "end\n");
  }
}

TEST(GitRun, ExitCodesPlainAndStrict) {
  struct Case {
    const char* script;
    std::optional<std::int32_t> code;
    const char* strict_message;  // nullptr: the strict run succeeds
  };
  // The strict message joins the arguments with blanks without quoting them and adds the trimmed
  // error output, so "  oops  " becomes "oops". With no error output it ends after the colon and
  // blank.
  const Case cases[] = {
      {"echo out; exit 0", 0, nullptr},
      {"echo '  oops  ' >&2; exit 1", 1, "git a -m two words failed (exit Some(1)): oops"},
      {"echo bad >&2; exit 3", 3, "git a -m two words failed (exit Some(3)): bad"},
      {"exit 255", 255, "git a -m two words failed (exit Some(255)): "},
      // Ended by a signal: there is no exit code.
      {"echo dying >&2; kill -9 $$", std::nullopt,
       "git a -m two words failed (exit None): dying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FakeGit fake(c.script);
    const std::vector<std::string> args{"a", "-m", "two words"};
    auto plain = run_git_with_timeout(args, std::nullopt, std::nullopt, 5s);
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_EQ(plain->code, c.code);
    EXPECT_EQ(plain->success(), c.strict_message == nullptr);
    auto strict = run_git(args);
    if (c.strict_message == nullptr) {
      ASSERT_TRUE(strict.has_value());
      EXPECT_EQ(strict->stdout_text(), "out");
    } else {
      ASSERT_FALSE(strict.has_value());
      EXPECT_EQ(strict.error().kind, GitErrorKind::other);
      EXPECT_EQ(strict.error().message, c.strict_message);
    }
  }
}

TEST(GitRun, StandardErrorThatIsNotUtf8GivesNoTextButOutputStaysRaw) {
  // Octal 377 is the byte 0xff, which never occurs in UTF-8. In stdout_text() it becomes the
  // replacement character U+FFFD, the three bytes ef bf bd, while error output holding such a byte
  // is dropped whole, so the strict message has nothing after its colon.
  FakeGit fake(R"(printf 'a\377b'; printf 'bad \377 text' >&2; exit 2)");
  auto out = run_git_with_timeout({"x"}, std::nullopt, std::nullopt, 5s);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->stdout, "a\xff" "b");
  EXPECT_EQ(out->stdout_text(), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(out->stderr, "");
  auto strict = run_git({"x"});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message, "git x failed (exit Some(2)): ");
}

TEST(GitRun, TimeOutKillsTheRunAndNamesTheFirstArgument) {
  // The script ignores the polite signal; the runner must not wait for it.
  FakeGit fake("trap '' TERM; sleep 20; echo late");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The message counts whole seconds, so 300 ms reads as 0s. Without arguments the name is empty,
  // which leaves two blanks in a row.
  const Case cases[] = {
      {{"status", "--short"}, "git status timed out after 0s"},
      {{}, "git  timed out after 0s"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto out = run_git_with_timeout(c.args, std::nullopt, std::nullopt, 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, GitErrorKind::timed_out);
    EXPECT_EQ(out.error().message, c.message);
    // Far below the script's 20 s sleep, so a runner that waited for the script to finish would
    // fail here.
    EXPECT_LT(took, 5s);
  }
}

TEST(GitRun, MissingGitIsAStartFailureWithItsOwnKind) {
  testing::TempDir empty;
  testing::ScopedEnv env;
  // With an empty folder as the whole search path there is no git to start, which must be told
  // apart from a git that ran and failed.
  env.set("PATH", empty.path().string());
  auto out = run_git({"--version"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, GitErrorKind::not_found);
  EXPECT_FALSE(out.error().message.empty());
  EXPECT_EQ(out.error().message.find("git --version"), std::string::npos);
}

}  // namespace
}  // namespace kiv::store
