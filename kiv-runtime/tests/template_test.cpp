/*
 * Checks how a command template with {name} placeholders becomes text or an argument list, and how
 * failures are worded. Most tests walk a table of cases and look names up in one shared constant
 * variable map, kVariables; a case without a wanted value names the failure it expects instead.
 * Rendering to one string, splitting into words and the two combined are tested in turn. A further
 * test then starts a real child process with a rendered list, and the last compares both texts of
 * the runtime errors.
 */
#include "kiv/runtime/template.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/process.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::runtime {
namespace {

using Strings = std::vector<std::string>;

// The values are picked to expose a wrong order of steps. "two words" would become two arguments
// if splitting came after rendering, and the value "{id}" would turn into E1 if output were
// scanned a second time.
const Variables kVariables = {
    {"id", "E1"},
    {"name", "two words"},
    {"a b", "spaced"},
    {"value", "{id}"},
};

// The error of a failed render: its key, and its display text byte for byte.
struct Failure {
  // Text after the opening brace, compared exactly: blanks and letter case count, and it is empty
  // for both "{}" and a lone "{" at the end.
  std::string key;
  std::string display;
};

// Checks a result against the wanted value, or against the wanted failure
// when no value is wanted.
template <typename T>
void expect_result(const std::expected<T, RuntimeError>& got, const std::optional<T>& want,
                   const Failure& failure) {
  // A failed ASSERT leaves just this helper, not the calling test, so the caller's loop goes on
  // with its remaining cases.
  if (want) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *want);
    return;
  }
  ASSERT_FALSE(got);
  // get_if yields null when the error holds another alternative, so the pointer has to be checked
  // before the key is read.
  const auto* missing = std::get_if<RuntimeError::MissingKey>(&got.error().reason);
  ASSERT_NE(missing, nullptr) << debug_text(got.error());
  EXPECT_EQ(missing->key, failure.key);
  EXPECT_EQ(got.error().message(), failure.display);
}

TEST(RenderTemplate, SubstitutesOrReportsTheFirstProblem) {
  struct Case {
    std::string tmpl;
    std::optional<std::string> want;  // absent: the render fails
    Failure failure = {};
  };
  // A name runs from the first opening brace to the next closing one, so "{{x}" looks up "{x".
  // Rendering stops at the first name without a value: "{id} {first} {second}" gets past id and
  // reports first. Literals are split after some hex escapes because a following letter such as d
  // would be read as another hex digit.
  const Case cases[] = {
      {"", ""},
      {"echo plain text", "echo plain text"},
      {"--id {id} --as={name}!", "--id E1 --as=two words!"},
      {"a } b", "a } b"},                // a lone closing brace is text
      {"{a b}", "spaced"},               // the name is looked up with its space
      {"v={value}", "v={id}"},           // a value is never expanded again
      {"run {", std::nullopt, {"", "no value for substitution key {} in command: run {"}},
      // Cut after 16 code points, two of them multi-byte.
      {"go {abc\xE2\x82\xAC" "defgh\xC3\xA9ijklmnopqrst", std::nullopt,
       {"abc\xE2\x82\xAC" "defgh\xC3\xA9ijklmn",
        "no value for substitution key {abc\xE2\x82\xAC" "defgh\xC3\xA9ijklmn} in command: "
        "go {abc\xE2\x82\xAC" "defgh\xC3\xA9ijklmnopqrst"}},
      {"x {short", std::nullopt, {"short", "no value for substitution key {short} in command: x {short"}},
      {"{}", std::nullopt, {"", "no value for substitution key {} in command: {}"}},
      {"{ id }", std::nullopt, {" id ", "no value for substitution key { id } in command: { id }"}},
      {"{ID}", std::nullopt, {"ID", "no value for substitution key {ID} in command: {ID}"}},
      {"{id} {first} {second}", std::nullopt,
       {"first", "no value for substitution key {first} in command: {id} {first} {second}"}},
      {"{{x}", std::nullopt, {"{x", "no value for substitution key {{x} in command: {{x}"}},
  };
  for (const auto& c : cases) {
    // The checks sit in a shared helper, so its own line numbers can't tell which case failed; the
    // trace adds the template to the message.
    SCOPED_TRACE(c.tmpl);
    expect_result(render_template(c.tmpl, kVariables), c.want, c.failure);
  }
}

// "{}" fails with kVariables just because that map has no entry under the empty name. With such an
// entry it renders like other names.
TEST(RenderTemplate, EmptyNameIsAnOrdinaryVariable) {
  const Variables with_empty = {{"", "nothing"}};
  EXPECT_EQ(render_template("[{}]", with_empty).value_or("<error>"), "[nothing]");
}

TEST(SplitCommand, CutsAtWhiteSpaceOutsideQuotes) {
  struct Case {
    std::string tmpl;
    Strings want;
  };
  // A double quote switches quoting on or off and is dropped, without ending the word: ab" c"d
  // gives the single word "ab cd". An empty pair still yields an empty word, and a quote left open
  // runs to the end of the text.
  const Case cases[] = {
      {"", {}},
      {" \t\n\xE3\x80\x80\xC2\xA0", {}},
      {"prog --flag value", {"prog", "--flag", "value"}},
      {"  lead   and trail  ", {"lead", "and", "trail"}},
      {"a \"\" b", {"a", "", "b"}},
      {"\"\"", {""}},
      {"run \"one two", {"run", "one two"}},
      {"ab\" c\"d", {"ab cd"}},
      {"\"say \"hi", {"say hi"}},
      // Tab, line feed, no-break space, ideographic space, next line.
      {"a\tb\nc\xC2\xA0" "d\xE3\x80\x80" "e\xC2\x85" "f", {"a", "b", "c", "d", "e", "f"}},
      {"quoted\"\t\n\xC2\xA0\"end", {"quoted\t\n\xC2\xA0" "end"}},
      // A zero-width space is not white space.
      {"a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},
      // No escapes: a backslash and a single quote are plain characters.
      {"it's a\\ b\\\"c d\"", {"it's", "a\\", "b\\c d"}},
      // Invalid UTF-8 passes through; a stray byte never reads as a blank.
      {"a\x80 \xFF\x80\x20x", {"a\x80", "\xFF\x80", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command(c.tmpl), c.want) << c.tmpl;
}

TEST(RenderArgv, SplitsFirstThenRendersEachArgument) {
  struct Case {
    std::string tmpl;
    std::optional<Strings> want;  // absent: the render fails
    Failure failure = {};
  };
  // A blank template succeeds with an empty list, so callers must check before taking the first
  // element. When a piece fails, the message still quotes the whole template: "run {a b}" is cut
  // into "run", "{a" and "b}", the key is "a", and the text shows the full command.
  const Case cases[] = {
      {"", Strings{}},
      {"   ", Strings{}},
      {"prog --id {id} --name {name}", Strings{"prog", "--id", "E1", "--name", "two words"}},
      {"prog \"{id}-{name}\" \"\"", Strings{"prog", "E1-two words", ""}},
      {"prog --v={value}", Strings{"prog", "--v={id}"}},
      // Outside quotes the space cuts the placeholder: an unclosed brace.
      {"run {a b}", std::nullopt, {"a", "no value for substitution key {a} in command: run {a b}"}},
      {"run \"{a b}\"", Strings{"run", "spaced"}},
      {"prog --id {unknown} --name {name}", std::nullopt,
       {"unknown", "no value for substitution key {unknown} in command: "
                   "prog --id {unknown} --name {name}"}},
      {"prog {id} \"{nope\"", std::nullopt,
       {"nope", "no value for substitution key {nope} in command: prog {id} \"{nope\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    expect_result(render_argv(c.tmpl, kVariables), c.want, c.failure);
  }
}

// The argument list reaches a real child unchanged: no value is split,
// joined or read by a shell.
TEST(RenderArgv, ChildReceivesEachValueAsOneArgument) {
  // These values hold what a splitter or a shell would act on: outer and doubled blanks, an odd
  // number of quotes, a command substitution, a semicolon and nothing at all.
  const Variables variables = {
      {"program", testing::helper_program().string()},
      {"spaces", " two  words "},
      {"quotes", "say \"hi\" and \"bye"},
      {"subst", "$(echo injected)"},
      {"semi", "a; echo injected"},
      {"empty", ""},
  };
  const auto argv =
      render_argv("{program} argv {spaces} {quotes} \"{subst}\" {semi} {empty} `id` plain",
                  variables);
  ASSERT_TRUE(argv) << argv.error().message();
  // Calling front() on an empty vector is undefined, so this has to stop the test first.
  ASSERT_FALSE(argv->empty());

  platform::Command command;
  command.program = argv->front();
  // The program is passed separately, so the argument list starts at the second element and must
  // not repeat it.
  command.args.assign(argv->begin() + 1, argv->end());
  const auto run = platform::run(command, std::nullopt, std::chrono::seconds(60));
  ASSERT_TRUE(run) << run.error().message;
  // A result in run means that the call itself worked; the child's exit status is a separate
  // check.
  EXPECT_TRUE(run->status.success()) << run->err;
  // One line per argument after the word "argv". The blank line is the empty value, which has to
  // survive as an argument of its own, and the backquoted id comes back as plain text.
  EXPECT_EQ(run->out,
            " two  words \n"
            "say \"hi\" and \"bye\n"
            "$(echo injected)\n"
            "a; echo injected\n"
            "\n"
            "`id`\n"
            "plain\n");
}

TEST(RuntimeError, DisplayAndDebugTexts) {
  using namespace std::chrono_literals;
  struct Case {
    RuntimeError error;
    std::string display;
    std::string debug;
  };
  // The display text inserts commands raw, while the debug text quotes and escapes them. Debug
  // form follows the payload: named fields in braces, a single value in parentheses, or the bare
  // name when there is none. Durations drop needless decimals, so 1500ms reads 1.5s and 30s stays
  // 30s. For Spawn, both texts show the inner message and leave out the kind and the separate
  // number.
  const Case cases[] = {
      {{RuntimeError::MissingKey{"k", "run \"{k}\""}},
       "no value for substitution key {k} in command: run \"{k}\"",
       "MissingKey { key: \"k\", command: \"run \\\"{k}\\\"\" }"},
      {{RuntimeError::EmptyCommand{}}, "command template produced an empty command",
       "EmptyCommand"},
      {{RuntimeError::UnknownRole{"notif"}}, "manifest declares no [session.notif] role",
       "UnknownRole(\"notif\")"},
      {{RuntimeError::Spawn{{platform::ProcessErrorKind::not_found, 2,
                             "No such file or directory (os error 2)"}}},
       "failed to spawn session: No such file or directory (os error 2)",
       "Spawn(\"No such file or directory (os error 2)\")"},
      {{RuntimeError::Timeout{"slow --x", 30s}},
       "bounded invocation timed out after 30s (killed): slow --x",
       "Timeout { command: \"slow --x\", after: 30s }"},
      {{RuntimeError::Timeout{"t", 1500ms}}, "bounded invocation timed out after 1.5s (killed): t",
       "Timeout { command: \"t\", after: 1.5s }"},
      {{RuntimeError::InvalidOutput{"run \"x\""}},
       "bounded invocation wrote standard output that is not valid UTF-8: run \"x\"",
       "InvalidOutput(\"run \\\"x\\\"\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(debug_text(c.error), c.debug);
  }
}

}  // namespace
}  // namespace kiv::runtime
