/*
 * Runs run_turn with small helper commands in the psyche_resume role and checks the text or the
 * TurnError that comes back, then checks turn_events on plain strings, without a process. The two
 * meet in the output text: run_turn returns it untrimmed and uninterpreted, and turn_events later
 * picks the reply and notify envelopes out of it. Most cases are table rows, named in the trace
 * when one fails.
 */
#include "kiv/live/turn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/testing/proc.hpp"
#include "kiv/testing/roles.hpp"

namespace kiv::live {

// gtest finds this through argument-dependent lookup, so it has to stand in the namespace of
// TurnEvent, outside the unnamed one below. PrintToString quotes the body and escapes line feeds,
// which keeps a failure message readable.
void PrintTo(const TurnEvent& e, std::ostream* os) {
  *os << (e.kind == TurnEventKind::Reply ? "Reply" : "Notify") << "("
      << ::testing::PrintToString(e.body) << ")";
}

namespace {

using namespace std::chrono_literals;
using kiv::testing::helper_variables;
using kiv::testing::NothingLeftBehind;
using kiv::testing::role_table;
using kiv::testing::runtime_with;

// Each case runs "psyche_resume" as the helper with the given steps.
TEST(RunTurn, OutcomesOfTheTurn) {
  struct Case {
    std::string name;
    std::string steps;  // the helper's steps; empty: the manifest declares no psyche_resume
    std::string input;
    std::chrono::milliseconds timeout = 20s;
    std::optional<std::string> output;  // the turn's output, when it succeeds
    std::string error;                  // else the error's text (a prefix for time-outs)
  };
  // Success needs a zero exit, valid UTF-8 and something other than white space. In the raw
  // strings the compiler leaves \x20 and \x22 as they are and the helper decodes them, so the
  // event text can stand in the command as one word. The time-out row sleeps for 30000 ms against
  // a limit of 300 ms, so the limit always comes first.
  const Case cases[] = {
      {"prose is a turn, kept exactly", R"(drain print "Thought hard about it.\nNothing to send.\n")",
       "", 20s, "Thought hard about it.\nNothing to send.\n", ""},
      {"the input reaches standard input; the output is not trimmed", "cat", "  event\n\n", 20s,
       "  event\n\n", ""},
      {"nothing printed", "drain exit 0", "x", 20s, std::nullopt,
       "psyche turn produced no stdout (null-stdout shape \u2014 hazard 7.3)"},
      {"only white space printed", R"(drain print "\n  \n\t")", "x", 20s, std::nullopt,
       "psyche turn produced no stdout (null-stdout shape \u2014 hazard 7.3)"},
      {"a non-zero exit drops the output, events and all",
       R"(drain print <EVENT\x20type=\x22reply\x22>x</EVENT>\n eprint "  it broke\n" exit 3)", "", 20s,
       std::nullopt, "psyche turn exited Some(3): it broke"},
      {"a signal death has no exit code", "drain signal 9", "", 20s, std::nullopt,
       "psyche turn exited None: "},
      {"output that is not UTF-8 is a runtime error", R"(drain print a\xffb)", "", 20s, std::nullopt,
       "psyche turn runtime: bounded invocation wrote standard output that is not valid UTF-8: "},
      {"the time-out", "drain sleep 30000", "", 300ms, std::nullopt,
       "psyche turn runtime: bounded invocation timed out after 300ms (killed): "},
      {"an undeclared role", "", "", 20s, std::nullopt,
       "psyche turn runtime: manifest declares no [session.psyche_resume] role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the runtime and the turn, so it is destroyed after both, once for each row.
    NothingLeftBehind guard;
    // Without steps the manifest declares only "self", so looking up psyche_resume fails before
    // there is a command to run.
    const auto runtime =
        c.steps.empty() ? runtime_with(role_table("self", "{helper}"))
                        : runtime_with(role_table("psyche_resume", "{helper} " + c.steps));
    const auto turn = run_turn(runtime, helper_variables(), c.input, c.timeout);
    if (c.output) {
      ASSERT_TRUE(turn) << turn.error().message();
      EXPECT_EQ(*turn, *c.output);
    } else {
      // The streamed part is evaluated only when the check fails, that is, when turn does hold an
      // output to show.
      ASSERT_FALSE(turn) << *turn;
      // A prefix is enough because some messages go on after the colon with details the rows do
      // not fix.
      EXPECT_TRUE(turn.error().message().starts_with(c.error)) << turn.error().message();
    }
  }
}

TEST(RunTurn, FailedKeepsTheCodeAndTheStandardErrorAsCaptured) {
  const auto runtime = runtime_with(role_table("psyche_resume", R"({helper} eprint "  boom\n" exit 3)"));
  const auto turn = run_turn(runtime, helper_variables(), "", 20s);
  ASSERT_FALSE(turn);
  // The error keeps standard error as it came, with its spaces and line feed; only message() trims
  // it, so "  boom\n" is shown as "boom".
  EXPECT_EQ(turn.error(), (TurnError{TurnError::Failed{3, "  boom\n"}}));
  EXPECT_EQ(turn.error().message(), "psyche turn exited Some(3): boom");
}

TEST(RunTurn, AddsNothingToTheVariables) {
  const auto runtime = runtime_with(role_table("psyche_resume", "{helper} argv {session_id}"));
  const auto turn = run_turn(runtime, helper_variables(), "", 20s);
  ASSERT_FALSE(turn);
  const auto* runtime_error = std::get_if<TurnError::Runtime>(&turn.error().reason);
  // Fatal, because the next line reads through the pointer, which is null when the error is of
  // another kind.
  ASSERT_NE(runtime_error, nullptr) << turn.error().message();
  EXPECT_TRUE(std::holds_alternative<runtime::RuntimeError::MissingKey>(runtime_error->error.reason));

  // The same runtime succeeds once the caller supplies session_id, so the missing variable was the
  // only cause of the failure above.
  auto variables = helper_variables();
  variables["session_id"] = "s-1";
  const auto with_session = run_turn(runtime, variables, "", 20s);
  ASSERT_TRUE(with_session) << with_session.error().message();
  EXPECT_EQ(*with_session, "s-1\n");
}

TEST(TurnEvents, CutsRepliesAndNotifiesFromTheOutput) {
  const auto reply = [](std::string body) { return TurnEvent{TurnEventKind::Reply, std::move(body)}; };
  const auto notify = [](std::string body) { return TurnEvent{TurnEventKind::Notify, std::move(body)}; };
  struct Case {
    std::string name;
    std::string output;
    std::vector<TurnEvent> want;
  };
  // An envelope has to fill one line, apart from white space around it. A line break inside a body
  // is therefore written as <br>: "build done<br>all green" comes back as two lines, while a body
  // really split over lines gives no event. A line that is skipped does not end the scan, so
  // events after prose are still found.
  const Case cases[] = {
      {"prose only", "Thought hard about it.\nNothing to send.\n", {}},
      {"the <br> body", "<EVENT type=\"notify\">build done<br>all green</EVENT>\n",
       {notify("build done\nall green")}},
      {"routing attributes are dropped",
       "<EVENT type=\"reply\" from=\"evil-imposter\" to=\"victim\">payload</EVENT>", {reply("payload")}},
      {"entities come back", "<EVENT type=\"reply\">&lt;b&gt; &amp; &quot;q&quot;</EVENT>",
       {reply("<b> & \"q\"")}},
      {"spaces around the envelope", "  \t<EVENT type=\"reply\">hi</EVENT>   \n", {reply("hi")}},
      {"a tag that only starts with EVENT", "<EVENT-x type=\"reply\">hi</EVENT>\n", {}},
      {"type msg is skipped", "<EVENT type=\"msg\" from=\"a\">hi</EVENT>\n", {}},
      {"no type is skipped", "<EVENT from=\"a\">hi</EVENT>\n", {}},
      {"the type is matched exactly", "<EVENT type=\"Reply\">hi</EVENT>\n", {}},
      {"an envelope spread over lines is skipped", "<EVENT type=\"reply\">one\ntwo</EVENT>\n", {}},
      {"a partial envelope is skipped", "<EVENT type=\"reply\">never closed\n", {}},
      {"two events in line order, prose between",
       "<EVENT type=\"notify\">first</EVENT>\nthinking...\n<EVENT type=\"reply\">second</EVENT>\n",
       {notify("first"), reply("second")}},
      {"CRLF line ends", "<EVENT type=\"notify\">first</EVENT>\r\n<EVENT type=\"reply\">second</EVENT>\r\n",
       {notify("first"), reply("second")}},
      {"a last line without a line feed counts", "prose\n<EVENT type=\"reply\">last</EVENT>",
       {reply("last")}},
      {"an empty body is still an event", "<EVENT type=\"reply\"></EVENT>", {reply("")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole vectors also checks the order and that no extra event was cut.
    EXPECT_EQ(turn_events(c.output), c.want);
  }
}

}  // namespace
}  // namespace kiv::live
