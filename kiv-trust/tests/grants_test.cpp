/*
 * Checks how a capability request is decided against stored grants, and how an undecided request
 * becomes a question whose answer may add a grant. `grant_gate` reads the store and allows,
 * refuses or escalates; an `EscalationAsk` is then rendered as two lines of text and parsed back,
 * and `apply_escalation_answer` writes a row only for ProceedGranted, which the next call of the
 * gate finds. The tests build their own stores, so no grant passes from one to another. The field
 * rules matter at each end: a field that is not well formed is refused when rendering, when
 * parsing and when writing to the grant file.
 */
#include "kiv/trust/grants.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "kiv/store/perch.hpp"
#include "kiv/testing/record_golden.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::trust {
namespace {

using Decision = GrantDecision;

// Lower-case hex, as the node field of an ask requires; the same value can therefore serve the
// gate tests and the asks.
constexpr std::string_view kNode = "aa11";

// The path is derived from the id, so two targets with the same id and time compare equal.
ConsentTarget target(std::string id, std::uint64_t last_active) {
  return ConsentTarget{id, "/perches/" + id, last_active};
}

TEST(GrantGate, AllowsExactlyTheCoveredRequestAndCarriesTheTargetOtherwise) {
  store::GrantStore grants;
  const auto other = target("agent-b", 500);
  // With an empty store the gate escalates and hands back the given target unchanged, so the
  // caller knows whom to ask.
  EXPECT_EQ(grant_gate(grants, "spawn-shell", "agent-a", kNode, "OsNotify", other),
            Decision{Decision::NeedsEscalation{other}});
  grants.add_grant("spawn-shell", "agent-a", kNode, "OsNotify");
  // Once the row covers the request the target plays no part: it is passed in again but Allowed
  // carries none.
  EXPECT_EQ(grant_gate(grants, "spawn-shell", "agent-a", kNode, "OsNotify", other), Decision{Decision::Allowed{}});

  // Each field is compared exactly; a qualifier only matches the same one.
  struct Case {
    const char* what;
    std::string_view capability, agent, node;
    std::optional<std::string_view> qualifier;
  };
  // Every miss differs from the granted row in one field only, so each shows that this field is
  // compared. "spawn-shells" would get through a prefix match, and the request without a qualifier
  // shows that a grant for one class does not cover the request in general.
  const Case misses[] = {
      {"another class", "spawn-shell", "agent-a", kNode, "GameRobot"},
      {"no qualifier", "spawn-shell", "agent-a", kNode, std::nullopt},
      {"letter case of the class", "spawn-shell", "agent-a", kNode, "osnotify"},
      {"another agent", "spawn-shell", "agent-b", kNode, "OsNotify"},
      {"another node", "spawn-shell", "agent-a", "aa12", "OsNotify"},
      {"another capability", "spawn-shells", "agent-a", kNode, "OsNotify"},
  };
  for (const auto& c : misses) {
    EXPECT_EQ(grant_gate(grants, c.capability, c.agent, c.node, c.qualifier, std::nullopt),
              Decision{Decision::NeedsEscalation{}})
        << c.what;
  }

  // The result has to be true, meaning a row was found; otherwise the escalation after it would
  // say nothing about revoking.
  ASSERT_TRUE(grants.revoke_grant("spawn-shell", "agent-a", kNode, "OsNotify"));
  EXPECT_EQ(grant_gate(grants, "spawn-shell", "agent-a", kNode, "OsNotify", std::nullopt),
            Decision{Decision::NeedsEscalation{}});
  // This capability is not a reserved one: with an empty store it escalates, where a reserved name
  // would be refused outright.
  EXPECT_EQ(grant_gate(store::GrantStore{}, "owner-shutdown", "agent-a", kNode, std::nullopt, std::nullopt),
            Decision{Decision::NeedsEscalation{}});
}

TEST(GrantGate, ReservedCapabilitiesAreRefusedWhateverTheStoreHolds) {
  store::GrantStore grants;
  for (auto reserved : kReservedCapabilities) {
    // The matching row is added first, so the refusal shows that the reserved check outranks the
    // store. A target is passed as well and is not handed on.
    grants.add_grant(reserved, "agent-a", kNode, std::nullopt);
    EXPECT_EQ(grant_gate(grants, reserved, "agent-a", kNode, std::nullopt, target("agent-b", 500)),
              Decision{Decision::RefusedReserved{}})
        << reserved;
  }
  // The mixed-case name is not reserved, so it follows the ordinary path: escalation while no row
  // exists, Allowed as soon as one is added.
  EXPECT_FALSE(is_reserved("Remote-Exec"));
  EXPECT_EQ(grant_gate(grants, "Remote-Exec", "agent-a", kNode, std::nullopt, std::nullopt),
            Decision{Decision::NeedsEscalation{}});
  grants.add_grant("Remote-Exec", "agent-a", kNode, std::nullopt);
  EXPECT_EQ(grant_gate(grants, "Remote-Exec", "agent-a", kNode, std::nullopt, std::nullopt),
            Decision{Decision::Allowed{}});
}

TEST(GrantGate, DebugFormsNameTheVariants) {
  EXPECT_EQ(debug_text(Decision{Decision::Allowed{}}), "Allowed");
  EXPECT_EQ(debug_text(Decision{Decision::RefusedReserved{}}), "RefusedReserved");
  // An empty target prints as a lower-case `none`, while a present one is wrapped in `Some(...)`.
  EXPECT_EQ(debug_text(Decision{Decision::NeedsEscalation{}}), "NeedsEscalation(none)");
  EXPECT_EQ(debug_text(Decision{Decision::NeedsEscalation{target("a", 9)}}),
            "NeedsEscalation(Some(ConsentTarget { id: \"a\", perch_path: \"/perches/a\", last_active_ms: 9 }))");
  EXPECT_EQ(debug_text(EscalationAnswer::ProceedOnce), "ProceedOnce");
  EXPECT_EQ(debug_text(EscalationAnswer::ProceedGranted), "ProceedGranted");
  EXPECT_EQ(debug_text(EscalationAnswer::Denied), "Denied");
}

TEST(EscalationAnswers, OnlyProceedGrantedWritesAGrant) {
  const EscalationAsk ask{"spawn-shell", "agent-a", std::string(kNode), "OsNotify"};
  store::GrantStore grants;
  // The answer comes back unchanged in each case; what differs is the effect on the store, so the
  // rows are checked after every call.
  EXPECT_EQ(apply_escalation_answer(grants, ask, EscalationAnswer::ProceedOnce), EscalationAnswer::ProceedOnce);
  EXPECT_TRUE(grants.rows.empty());
  EXPECT_EQ(apply_escalation_answer(grants, ask, EscalationAnswer::Denied), EscalationAnswer::Denied);
  EXPECT_TRUE(grants.rows.empty());
  EXPECT_EQ(apply_escalation_answer(grants, ask, EscalationAnswer::ProceedGranted),
            EscalationAnswer::ProceedGranted);
  // Granting the same ask again must not add a second row, hence the size of 1 after two calls.
  EXPECT_EQ(apply_escalation_answer(grants, ask, EscalationAnswer::ProceedGranted),
            EscalationAnswer::ProceedGranted);
  EXPECT_EQ(grants.rows.size(), 1u);
  EXPECT_EQ(grant_gate(grants, "spawn-shell", "agent-a", kNode, "OsNotify", std::nullopt),
            Decision{Decision::Allowed{}});
  // The written row carries the qualifier of the ask, so an "always" for one class leaves the
  // others to be asked.
  EXPECT_EQ(grant_gate(grants, "spawn-shell", "agent-a", kNode, "GameRobot", std::nullopt),
            Decision{Decision::NeedsEscalation{}});
}

TEST(EscalationAnswers, TheGrantFileChangesUnderItsLockAndOnlyForAWellFormedAsk) {
  kiv::testing::TempHome home;
  const auto path = store::grants_json_path();
  const EscalationAsk ask{"shell-act:attach", "agent-a", std::string(kNode), "hid"};
  // A denial must not even create the file, which is why its absence is checked before the first
  // grant.
  EXPECT_EQ(apply_escalation_answer_at(path, ask, EscalationAnswer::Denied), EscalationAnswer::Denied);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The second round meets the row that the first one saved; the comparison below expects a single
  // row, so the call has to load before it adds.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(apply_escalation_answer_at(path, ask, EscalationAnswer::ProceedGranted),
              EscalationAnswer::ProceedGranted);
  }
  // Read back from disk, so the gate decides on what was really saved.
  const auto stored = store::load_grants_at(path);
  EXPECT_EQ(stored.rows, (std::vector<store::GrantRow>{{"shell-act:attach", "agent-a", std::string(kNode), "hid"}}));
  EXPECT_EQ(grant_gate(stored, "shell-act:attach", "agent-a", kNode, "hid", std::nullopt),
            Decision{Decision::Allowed{}});

  auto crafted = ask;
  // In the rendered question this agent would read as two keys, `agent=agent-a` and `node=ff`. The
  // call returns an error naming the field, and the stored grants stay as they were.
  crafted.agent = "agent-a node=ff";
  EXPECT_EQ(apply_escalation_answer_at(path, crafted, EscalationAnswer::ProceedGranted),
            std::unexpected(std::string("escalation field refused: agent")));
  EXPECT_EQ(store::load_grants_at(path), stored);
}

TEST(EscalationAnswers, PreconsentFlagsAuthorTheirRowsOnce) {
  store::GrantStore grants;
  // Running both helpers twice shows that each writes its row only once; the expected rows stand
  // in the order of the first calls.
  for (int i = 0; i < 2; ++i) {
    preconsent_owner_shutdown(grants, "agent-a", kNode);
    preconsent_shell_wake(grants, "agent-a", kNode);
  }
  EXPECT_EQ(grants.rows, (std::vector<store::GrantRow>{
                             {"owner-shutdown", "agent-a", std::string(kNode), std::nullopt},
                             {"instantiate-anywhere", "agent-a", std::string(kNode), "shell-wake"},
                         }));
  EXPECT_EQ(grant_gate(grants, "owner-shutdown", "agent-a", kNode, std::nullopt, std::nullopt),
            Decision{Decision::Allowed{}});
  // The row exists and matches, yet the gate still refuses, since a reserved capability is turned
  // down whatever rows there are.
  EXPECT_EQ(grant_gate(grants, "instantiate-anywhere", "agent-a", kNode, "shell-wake", std::nullopt),
            Decision{Decision::RefusedReserved{}});
}

TEST(EscalationBody, RendersTheExactTwoLinesAndReadsThemBack) {
  struct Case {
    EscalationAsk ask;
    std::string_view body;
  };
  // The first line carries the data and the second a command to copy. Without a qualifier both
  // `qual=` and the `--qualifier` option are left out, and the node appears only in the first
  // line. The escaped bytes are the UTF-8 form of a long dash.
  const Case cases[] = {
      {{"spawn-shell", "agent-a", "aa11", "OsNotify"},
       "consent-needed cap=spawn-shell agent=agent-a node=aa11 qual=OsNotify\n"
       "allow always: `kiv grant add spawn-shell agent-a --qualifier OsNotify` \xe2\x80\x94 or answer once / "
       "dismiss to deny"},
      {{"owner-shutdown", "agent-a", "aa11", std::nullopt},
       "consent-needed cap=owner-shutdown agent=agent-a node=aa11\n"
       "allow always: `kiv grant add owner-shutdown agent-a` \xe2\x80\x94 or answer once / dismiss to deny"},
      {{"shell-act:attach", "gw_1", "0123456789abcdef", "usb.hid:2-x"},
       "consent-needed cap=shell-act:attach agent=gw_1 node=0123456789abcdef qual=usb.hid:2-x\n"
       "allow always: `kiv grant add shell-act:attach gw_1 --qualifier usb.hid:2-x` \xe2\x80\x94 or answer "
       "once / dismiss to deny"},
  };
  for (const auto& c : cases) {
    const auto body = render_escalation_ask(c.ask);
    ASSERT_TRUE(body) << c.body;
    EXPECT_EQ(*body, c.body);
    // Parsing has to give back the very ask that was rendered, the absent qualifier included.
    EXPECT_EQ(parse_escalation_ask(*body), c.ask) << c.body;
    // A carriage return before the line feed, and runs of white space, read the same.
    auto crlf = *body;
    crlf.replace(crlf.find('\n'), 1, "\r\n");
    EXPECT_EQ(parse_escalation_ask(crlf), c.ask);
  }
  // The second line is not needed for reading, and neither leading blanks nor a tab between the
  // words matter.
  EXPECT_EQ(parse_escalation_ask("  consent-needed \t cap=a-b  agent=x node=ff"),
            (EscalationAsk{"a-b", "x", "ff", std::nullopt}));
}

TEST(EscalationBody, RefusesFieldsThatWouldChangeTheCommandOrTheReadBack) {
  const EscalationAsk good{"spawn-shell", "agent-a", "aa11", "OsNotify"};
  struct Case {
    const char* what;
    EscalationAsk ask;
    std::string_view field;
  };
  // Starts from a valid ask each time and changes one field, so the refusal can only come from
  // that field and must name it.
  const auto with = [&](auto change) {
    auto ask = good;
    change(ask);
    return ask;
  };
  // The fields end up in a shell command and in a text split at white space, so quotes,
  // substitutions, blanks and line feeds are refused. Lengths are tested just over the limit: 65
  // characters are too many for a node or a qualifier.
  const Case cases[] = {
      {"a space in the agent", with([](auto& a) { a.agent = "agent a"; }), "agent"},
      {"a key in the agent", with([](auto& a) { a.agent = "agent-a node=x"; }), "agent"},
      {"command substitution", with([](auto& a) { a.qualifier = "$(x)"; }), "qualifier"},
      {"a backtick", with([](auto& a) { a.capability = "spawn`x`"; }), "capability"},
      {"a line feed", with([](auto& a) { a.agent = "agent-a\nrm"; }), "agent"},
      {"upper-case capability", with([](auto& a) { a.capability = "Spawn-Shell"; }), "capability"},
      {"empty capability", with([](auto& a) { a.capability = ""; }), "capability"},
      {"dangling dash", with([](auto& a) { a.capability = "spawn-"; }), "capability"},
      {"double dash", with([](auto& a) { a.capability = "spawn--shell"; }), "capability"},
      {"bare shell-act", with([](auto& a) { a.capability = "shell-act:"; }), "capability"},
      {"upper-case node", with([](auto& a) { a.node = "AA11"; }), "node"},
      {"empty node", with([](auto& a) { a.node = ""; }), "node"},
      {"node too long", with([](auto& a) { a.node = std::string(65, 'a'); }), "node"},
      {"empty qualifier", with([](auto& a) { a.qualifier = ""; }), "qualifier"},
      {"qualifier too long", with([](auto& a) { a.qualifier = std::string(65, 'Q'); }), "qualifier"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_escalation_ask(c.ask), std::unexpected(EscalationFieldRefused{std::string(c.field)}))
        << c.what;
  }
  EXPECT_EQ(EscalationFieldRefused{"agent"}.message(), "escalation field refused: agent");
  // The other side of the limit: a node of exactly 64 characters is accepted.
  EXPECT_TRUE(render_escalation_ask(with([](auto& a) { a.node = std::string(64, 'f'); })));
}

TEST(EscalationBody, ReadsBackNothingThatIsNotAWellFormedQuestion) {
  // A line that splits cleanly into keys is still not enough. A repeated key is refused instead of
  // letting the first or last one win, and the values must pass the field rules, so `agent=$(x)`
  // gives nothing.
  const std::string_view bodies[] = {
      "",
      "\n",
      "update-available 1.2.3\nconfirm",
      "consent-needed mangled",
      "consent-needed cap=spawn-shell agent=agent-a",                             // no node
      "consent-needed cap=spawn-shell agent=agent-a node=aa11 user=me",           // unknown key
      "consent-needed cap=spawn-shell agent=agent-a node=aa11 cap=remote-exec",   // repeated key
      "consent-needed cap=spawn-shell agent=agent-a node=aa11 qual=a qual=b",     // repeated qualifier
      "consent-needed cap=spawn-shell agent=$(x) node=aa11",                      // refused agent
      "consent-needed cap=spawn-shell agent=agent-a node=aa11 qual=",             // empty qualifier
      "consent-needed cap=spawn-shell agent=agent-a node=aa11 qual=a`b",          // backtick
      "Consent-needed cap=spawn-shell agent=agent-a node=aa11",
      "consent-needed",
      "x\nconsent-needed cap=spawn-shell agent=agent-a node=aa11",                // only the first line counts
  };
  for (auto body : bodies) EXPECT_EQ(parse_escalation_ask(body), std::nullopt) << body;
}

TEST(EscalationBody, TheAskRecordReadsAndWritesByFieldName) {
  EXPECT_EQ(testing::written(EscalationAsk{"spawn-shell", "agent-a", "aa11", "OsNotify"}),
            R"({"capability":"spawn-shell","agent":"agent-a","node":"aa11","qualifier":"OsNotify"})");
  EXPECT_EQ(testing::written(EscalationAsk{"owner-shutdown", "agent-a", "aa11", std::nullopt}),
            R"({"capability":"owner-shutdown","agent":"agent-a","node":"aa11"})");
  // The qualifier may be null or absent, the other members may not. A member given twice is an
  // error, as it is in the text form.
  testing::expect_outcomes<EscalationAsk>({
      {R"({"capability":"c","agent":"a","node":"n","qualifier":null})", "ok"},
      {R"({"capability":"c","agent":"a"})", "missing field `node`"},
      {R"({"capability":"c","agent":"a","node":"n","node":"m"})", "duplicate field `node`"},
      {R"({"capability":1,"agent":"a","node":"n"})", "invalid type: integer `1`, expected a string"},
  });
  EXPECT_EQ(json::debug_form(EscalationAsk{"c", "a", "n", std::nullopt}),
            R"(EscalationAsk { capability: "c", agent: "a", node: "n", qualifier: none })");
}

}  // namespace
}  // namespace kiv::trust
