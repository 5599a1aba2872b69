/*
 * Checks how a parsed manifest, three identifiers and a resume flag turn into a spawn: a token
 * list, rendered environment entries and an optional translation binary. A table feeds manifest
 * text through `Manifest::parse` and then `prepare_harness_spawn`, comparing either the whole
 * result or the exact error text. A second test builds the record in code to reach a state that
 * parsing rejects. The last one checks the shape and freshness of minted session ids.
 */
#include "kiv/runtime/harness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "kiv/runtime/manifest.hpp"
#include "manifest_fixture.hpp"

namespace kiv::runtime {

// Lets gtest print a readable spawn when a comparison fails. It must stay outside the unnamed
// namespace below, because gtest finds it by argument-dependent lookup in the namespace of
// `PreparedSpawn`.
inline void PrintTo(const PreparedSpawn& spawn, std::ostream* os) { *os << debug_form(spawn); }

namespace {

using testing::harness;

TEST(PrepareHarnessSpawn, FromTheManifestAlone) {
  // `error` is compared just when `want` is absent, so rows that succeed leave it out.
  struct Case {
    std::string name;
    std::string manifest;
    bool resume = false;
    std::optional<PreparedSpawn> want;  // absent: the preparation fails
    std::string error = {};
  };
  // The two commands differ in their last arguments, so the tokens reveal which role was picked:
  // `--new` for self, `--resume S` for resume.
  const std::string self_and_resume =
      "[session.self]\ncommand = \"agent --id {id} --new\"\n"
      "[session.resume]\ncommand = \"agent --id {id} --resume {session_id}\"\n";
  // Commands are split into tokens with quotes respected: `"{session_id} x"` becomes the single
  // token `S x`. Errors have an order too: the command is rendered before the environment values,
  // and those go by name, so A's bad placeholder is reported although B is declared first. The
  // error text says "in command" even when the template came from an environment value.
  const Case cases[] = {
      {"arguments from the self role",
       harness("[session.self]\ncommand = \"agent --id {id} --session-id {session_id}\"\n"), false,
       PreparedSpawn{{"agent", "--id", "E", "--session-id", "S"}, {}, std::nullopt}},
      {"self and resume declared, fresh start", harness(self_and_resume), false,
       PreparedSpawn{{"agent", "--id", "E", "--new"}, {}, std::nullopt}},
      {"self and resume declared, resume", harness(self_and_resume), true,
       PreparedSpawn{{"agent", "--id", "E", "--resume", "S"}, {}, std::nullopt}},
      {"only self, resume falls back to it", harness("[session.self]\ncommand = \"agent\"\n"), true,
       PreparedSpawn{{"agent"}, {}, std::nullopt}},
      {"only resume, resume", harness("[session.resume]\ncommand = \"agent -r\"\n"), true,
       PreparedSpawn{{"agent", "-r"}, {}, std::nullopt}},
      {"only resume, fresh start", harness("[session.resume]\ncommand = \"agent -r\"\n"), false,
       std::nullopt, "adapter 'A' declares no [session.self] \u2014 nothing to bring up"},
      {"no [session] at all", harness(), true, std::nullopt,
       "adapter 'A' declares no [session.self] \u2014 nothing to bring up"},
      {"every variable; session_name is the endpoint id",
       harness("[session.self]\ncommand = \"agent {session_name} {id} {adapter_name} "
               "\\\"{session_id} x\\\"\"\n"),
       false, PreparedSpawn{{"agent", "E", "E", "A", "S x"}, {}, std::nullopt}},
      {"injected values rendered; read entries absent even with a bad value",
       harness("[session.self]\ncommand = \"agent\"\n"
               "[env.KIV_SESSION]\ndirection = \"inject\"\nvalue = \"sess-{session_id}\"\n"
               "[env.KIV_ENDPOINT_ID]\ndirection = \"inject\"\nvalue = \"{id}\"\n"
               "[env.KIV_EMPTY]\ndirection = \"inject\"\nvalue = \"\"\n"
               "[env.KIV_READ]\ndirection = \"read\"\nvalue = \"{nope}\"\n"),
       false,
       PreparedSpawn{{"agent"},
                     {{"KIV_EMPTY", ""}, {"KIV_ENDPOINT_ID", "E"}, {"KIV_SESSION", "sess-S"}},
                     std::nullopt}},
      {"translation binary copied as written",
       harness("[session.self]\ncommand = \"agent\"\n"
               "[message-idle-translation-binary]\npath = \"bin/tr {id}.exe\"\n"),
       false, PreparedSpawn{{"agent"}, {}, "bin/tr {id}.exe"}},
      {"a shell adapter",
       testing::shell("spawn = \"sh\"\n", "[session.self]\ncommand = \"agent\"\n"), false,
       std::nullopt,
       "adapter 'A' is kind=Shell, not a harness \u2014 `kiv endpoint run` brings up harness "
       "endpoints"},
      {"unknown placeholder in the command",
       harness("[session.self]\ncommand = \"agent --x {nope}\"\n"), false, std::nullopt,
       "no value for substitution key {nope} in command: agent --x {nope}"},
      {"the command's bad placeholder before a value's",
       harness("[session.self]\ncommand = \"agent {cmd_bad}\"\n"
               "[env.A]\ndirection = \"inject\"\nvalue = \"{env_bad}\"\n"),
       false, std::nullopt, "no value for substitution key {cmd_bad} in command: agent {cmd_bad}"},
      {"of two bad values the first by name",
       harness("[session.self]\ncommand = \"agent\"\n"
               "[env.B]\ndirection = \"inject\"\nvalue = \"{b_bad}\"\n"
               "[env.A]\ndirection = \"inject\"\nvalue = \"x-{a_bad}\"\n"),
       false, std::nullopt, "no value for substitution key {a_bad} in command: x-{a_bad}"},
      {"an empty command", harness("[session.self]\ncommand = \"\"\n"), false, std::nullopt,
       "empty session command"},
      {"an all-white command", harness("[session.self]\ncommand = \" \\t \"\n"), false,
       std::nullopt, "empty session command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manifest = Manifest::parse(c.manifest);
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    // The arguments are endpoint id, adapter name and session id, so `{id}` renders as E. The
    // fixture's manifest calls itself `h`, yet errors say 'A': the name comes from the argument.
    const auto got = prepare_harness_spawn("E", "A", "S", *manifest, c.resume);
    if (c.want) {
      // A failed ASSERT leaves the whole test, so later rows do not run; it also keeps `*got` from
      // being read without a value.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << debug_form(*got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Entries a parsed manifest cannot hold still follow the rules: an inject
// entry without a value is skipped.
TEST(PrepareHarnessSpawn, InjectEntryWithoutValueIsSkipped) {
  // Built in code because `parse` runs the validation rules, which reject an inject entry without
  // a value.
  auto manifest = testing::minimal_record();
  manifest.session.self.emplace().command = "agent";
  manifest.env["NO_VALUE"].direction = EnvDirection::Inject;
  // No direction is set here, so the expected output also depends on a new entry defaulting to
  // inject.
  manifest.env["SET"].value = "{adapter_name}";
  const auto got = prepare_harness_spawn("E", "A", "S", manifest, false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(debug_form(*got),
            "PreparedSpawn { tokens: [\"agent\"], env: {\"SET\": \"A\"}, translation_binary: None }");
}

TEST(MintSessionId, SixteenLowerCaseHexDigitsAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = mint_session_id();
    ASSERT_EQ(id.size(), 16u) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so one repeated id would leave 999. With 64 uniformly random bits, a
  // chance repeat among 1000 ids is around 3 in 10^14.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace kiv::runtime
