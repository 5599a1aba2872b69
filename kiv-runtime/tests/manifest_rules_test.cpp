/*
 * Pins down the rules that `Manifest::validate` applies, their order and the exact wording of
 * their messages. Small builders produce valid records, table rows alter them in code, and
 * `outcome` turns the verdict into a string to compare. Since validation reports a single error,
 * rows that break two rules show which one is checked first. A final test sends text through
 * `Manifest::parse` to confirm that parsing applies the same rules.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kiv/runtime/manifest.hpp"
#include "manifest_fixture.hpp"

namespace kiv::runtime {
namespace {

using testing::minimal_record;

// Starts from the harness record and changes the kind and `[shell]` together, since rules 3 and 4
// reject one without the other. The result is valid, so a row fails just for what it changes
// itself.
Manifest shell_record() {
  Manifest m = minimal_record();
  m.adapter.name = "s";
  m.adapter.kind = AdapterKind::Shell;
  m.shell = Shell{};
  m.shell->spawn = "p";
  return m;
}

// Passing `{}` leaves the class key absent, while `""` makes it present but empty; rule 6 treats
// the two differently.
ShellCapability capability(std::optional<std::string> class_key, ShellApproval approval) {
  ShellCapability c;
  c.class_key = std::move(class_key);
  c.require_approval = approval;
  return c;
}

// As with `capability`, `{}` means no value and `""` means an empty one, which is the distinction
// rule 13 rests on.
EnvVar env_var(EnvDirection direction, std::optional<std::string> value) {
  EnvVar v;
  v.direction = direction;
  v.value = std::move(value);
  return v;
}

// Reduces the result to text, with an empty string for a valid manifest, so passing and failing
// rows share one comparison.
std::string outcome(const Manifest& m) {
  auto r = m.validate();
  return r ? "" : r.error().to_string();
}

// The expected messages are spelled out in full and compared whole, so any change of wording in
// the validator has to be repeated here.
constexpr const char* kRule5 =
    "manifest invalid: [shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only "
    "describes an enabled tunnel's opaque wire";
// The message carries the capability's name, which lets a row show which of several offenders was
// reported.
std::string rule6(std::string_view op) {
  return "manifest invalid: [shell.capabilities." + std::string(op) +
         "]: `class_key` needs a gated `require_approval` (remembered|always) \u2014 a class key only "
         "scopes a grant";
}
constexpr const char* kRule7 = "manifest invalid: [history] strategy = \"fetcher\" requires `fetcher`";
constexpr const char* kRule8 =
    "manifest invalid: [history] strategy = \"locate_normalize\" requires both `locate_template` and "
    "`normalize_command`";
constexpr const char* kRule9 = "manifest invalid: [digest] requires a non-empty `extractor` command";
constexpr const char* kRule10 =
    "manifest invalid: [digest] needs `source` (own-source) or a [history] `locate_template` to read "
    "from (a log-less adapter pushes via `api digest-entry` and declares no [digest])";
constexpr const char* kRule11 = "manifest invalid: [digest] `window_turns` must be greater than 0";
constexpr const char* kRule12 =
    "manifest invalid: [message-idle-translation-binary] `path` must be non-empty (omit the table "
    "entirely for no translation binary)";
std::string rule13(std::string_view name) {
  return "manifest invalid: [env." + std::string(name) + "] direction = \"inject\" requires a `value`";
}
constexpr const char* kRule14 = "manifest invalid: [update] avenue = \"delegated\" requires `command`";
constexpr const char* kRule15 = "manifest invalid: [update] avenue = \"file_pull\" requires `repo`";
constexpr const char* kRule16 =
    "manifest invalid: [update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)";
constexpr const char* kRule17 =
    "manifest invalid: [update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub "
    "releases ship updates)";

// One row per rule, failing and passing sides, plus the cases where the order
// of the rules decides the message.
TEST(ManifestValidate, RuleTable) {
  // `build` is a function so that a row's record is made when the row runs, and no row can affect
  // another.
  struct Case {
    std::string name;
    std::function<Manifest()> build;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"minimal harness", [] { return minimal_record(); }, ""},
      {"minimal shell", [] { return shell_record(); }, ""},
      // 1 and 2: blank name and version.
      {"name of spaces, version blank too (rule 1 first)",
       [] {
         // Both fields are blank, so the expected name message proves that the name is checked
         // before the version.
         auto m = minimal_record();
         m.adapter.name = "   ";
         m.adapter.version = "";
         return m;
       },
       "manifest invalid: adapter.name must not be empty"},
      {"name of an ideographic space alone",
       [] {
         // U+3000 is Unicode white space but takes three bytes in UTF-8 (E3 80 80), so a blank
         // test that knows just ASCII spaces would let this name through.
         auto m = minimal_record();
         m.adapter.name = "\u3000";
         return m;
       },
       "manifest invalid: adapter.name must not be empty"},
      {"name of a zero-width space is not blank",
       [] {
         // U+200B looks empty on screen but lacks the Unicode White_Space property, so it counts
         // as content and the name is accepted.
         auto m = minimal_record();
         m.adapter.name = "\u200b";
         return m;
       },
       ""},
      {"version empty",
       [] {
         auto m = minimal_record();
         m.adapter.name = "x";
         m.adapter.version = "";
         return m;
       },
       "manifest invalid: adapter 'x': version must not be empty"},
      {"name quoted unchanged",
       [] {
         // Blankness is judged without altering the name: the message quotes ` x ` with its
         // spaces. The version of a tab and a newline is blank as well.
         auto m = minimal_record();
         m.adapter.name = " x ";
         m.adapter.version = "\t\n";
         return m;
       },
       "manifest invalid: adapter ' x ': version must not be empty"},
      {"empty core version is fine",
       [] {
         // The blank check covers name and version but not this field, which may be empty.
         auto m = minimal_record();
         m.adapter.min_kiv_core_version = "";
         return m;
       },
       ""},
      // 3 and 4: the kind against [shell].
      {"shell without [shell]",
       [] {
         auto m = shell_record();
         m.shell.reset();
         return m;
       },
       "manifest invalid: shell adapter 's' is missing its [shell] section"},
      {"harness with [shell]",
       [] {
         // Taking the shell record and flipping its kind leaves `[shell]` filled in, which is what
         // rule 4 forbids.
         auto m = shell_record();
         m.adapter.kind = AdapterKind::Harness;
         return m;
       },
       "manifest invalid: harness adapter 's' must not declare a [shell] section (set kind = \"shell\")"},
      // 5: tunnel.
      {"protocol without enable",
       [] {
         // The label is an empty string, yet it is present, and presence alone triggers rule 5
         // while the tunnel is not enabled.
         auto m = shell_record();
         m.shell->tunnel.protocol = "";
         return m;
       },
       kRule5},
      {"protocol with enable",
       [] {
         auto m = shell_record();
         m.shell->tunnel = Tunnel{true, "wg"};
         return m;
       },
       ""},
      {"enable alone",
       [] {
         // The dependency runs one way: a label needs `enable`, but `enable` needs no label.
         auto m = shell_record();
         m.shell->tunnel.enable = true;
         return m;
       },
       ""},
      {"rule 5 before rule 6",
       [] {
         // The label breaks rule 5 and the ungated class key breaks rule 6; the tunnel is checked
         // first.
         auto m = shell_record();
         m.shell->tunnel.protocol = "x";
         m.shell->capabilities["a"] = capability("hid", ShellApproval::None);
         return m;
       },
       kRule5},
      // 6: capability class keys.
      {"gated capabilities pass",
       [] {
         // Covers the allowed combinations: a key with a gate, neither key nor gate, and a gate
         // without a key. What remains, a key without a gate, is the one that fails.
         auto m = shell_record();
         m.shell->capabilities["attach"] = capability("hid", ShellApproval::Remembered);
         m.shell->capabilities["list"] = ShellCapability{};
         m.shell->capabilities["wipe"] = capability({}, ShellApproval::Always);
         return m;
       },
       ""},
      {"class key on an ungated capability",
       [] {
         // An empty class key still counts as declared, so the missing gate is an error.
         auto m = shell_record();
         m.shell->capabilities["move"] = capability("", ShellApproval::None);
         return m;
       },
       rule6("move")},
      {"b and a both offend: a is named",
       [] {
         // `b` is inserted first but `a` is reported, so capabilities are checked in name order
         // and the message does not depend on insertion order.
         auto m = shell_record();
         m.shell->capabilities["b"] = capability("x", ShellApproval::None);
         m.shell->capabilities["a"] = capability("y", ShellApproval::None);
         return m;
       },
       rule6("a")},
      {"shell-level approval does not gate a capability",
       [] {
         // A capability does not inherit the shell's own `require_approval`; its class key needs a
         // gate on the capability itself.
         auto m = shell_record();
         m.shell->require_approval = ShellApproval::Always;
         m.shell->capabilities["op"] = capability("k", ShellApproval::None);
         return m;
       },
       rule6("op")},
      // 7 and 8: history.
      {"fetcher without fetcher",
       [] {
         // The fields after the strategy are fetcher, locate template and normalize command. The
         // last two are filled in to show that they cannot stand in for the missing fetcher.
         auto m = minimal_record();
         m.history = History{HistoryStrategy::Fetcher, {}, "l", "n"};
         return m;
       },
       kRule7},
      {"empty fetcher is present",
       [] {
         // `""` makes the optional hold an empty string, whereas `{}` leaves it absent. Rule 7
         // asks for presence, so this passes.
         auto m = minimal_record();
         m.history = History{HistoryStrategy::Fetcher, "", {}, {}};
         return m;
       },
       ""},
      {"locate_normalize with only locate_template",
       [] {
         auto m = minimal_record();
         m.history = History{HistoryStrategy::LocateNormalize, {}, "l", {}};
         return m;
       },
       kRule8},
      {"locate_normalize with only normalize_command",
       [] {
         // The fetcher `f` is set but does not count for this strategy; both of its own fields are
         // needed.
         auto m = minimal_record();
         m.history = History{HistoryStrategy::LocateNormalize, "f", {}, "n"};
         return m;
       },
       kRule8},
      {"locate_normalize with both empty",
       [] {
         auto m = minimal_record();
         m.history = History{HistoryStrategy::LocateNormalize, {}, "", ""};
         return m;
       },
       ""},
      {"native alone",
       [] {
         // This strategy requires none of the three fields.
         auto m = minimal_record();
         m.history = History{HistoryStrategy::Native, {}, {}, {}};
         return m;
       },
       ""},
      // 9 to 11: digest.
      {"extractor of spaces",
       [] {
         // Unlike the history fields, the extractor is tested for blankness, so two spaces are as
         // bad as nothing. The source is given, which leaves rule 9 as the sole one broken.
         auto m = minimal_record();
         m.digest = Digest{"  ", "s", {}, {}, {}};
         return m;
       },
       kRule9},
      {"no source and no history",
       [] {
         auto m = minimal_record();
         m.digest = Digest{"x", {}, {}, {}, {}};
         return m;
       },
       kRule10},
      {"history without locate_template is no source",
       [] {
         // The history is valid by itself, since its fetcher is set, so validation gets as far as
         // rule 10. That rule looks for `locate_template`, not merely for a history table.
         auto m = minimal_record();
         m.digest = Digest{"x", {}, {}, {}, {}};
         m.history = History{HistoryStrategy::Fetcher, "f", {}, {}};
         return m;
       },
       kRule10},
      {"a native history's locate_template is a source",
       [] {
         // The template counts whatever the strategy: native does not need it, but the digest can
         // still read from it.
         auto m = minimal_record();
         m.digest = Digest{"x", {}, {}, {}, {}};
         m.history = History{HistoryStrategy::Native, {}, "l", {}};
         return m;
       },
       ""},
      {"empty source is present",
       [] {
         // The source is judged by presence, so an empty string satisfies rule 10 although a blank
         // extractor would fail rule 9.
         auto m = minimal_record();
         m.digest = Digest{"x", "", {}, {}, {}};
         return m;
       },
       ""},
      {"window_turns 0",
       [] {
         // Zero is rejected when given explicitly; leaving the window out, as the row above does,
         // is allowed.
         auto m = minimal_record();
         m.digest = Digest{"x", "s", 0u, {}, {}};
         return m;
       },
       kRule11},
      {"window_turns 1 and arg_truncation 0",
       [] {
         // One is the smallest window accepted. The lower bound belongs to `window_turns` alone,
         // as an `arg_truncation` of 0 passes.
         auto m = minimal_record();
         m.digest = Digest{"x", "s", 1u, 0u, false};
         return m;
       },
       ""},
      // 12: translation program.
      {"path of one space",
       [] {
         // A path of white space counts as empty, so the check is for blankness rather than for
         // zero length.
         auto m = minimal_record();
         m.message_idle_translation_binary = IdleTranslationBinary{" "};
         return m;
       },
       kRule12},
      // 13: env entries.
      {"inject and read entries pass",
       [] {
         // A read entry may lack a value, and an inject entry may hold an empty one. Placeholders
         // such as `{id}` are plain text at this stage.
         auto m = minimal_record();
         m.env["KIV_ENDPOINT_ID"] = env_var(EnvDirection::Inject, "{id}");
         m.env["KIV_READ_ONLY"] = env_var(EnvDirection::Read, {});
         m.env["KIV_EMPTY"] = env_var(EnvDirection::Inject, "");
         return m;
       },
       ""},
      {"inject without value",
       [] {
         auto m = minimal_record();
         m.env["KIV_SESSION"] = env_var(EnvDirection::Inject, {});
         return m;
       },
       rule13("KIV_SESSION")},
      {"B_VAR and A_VAR: A_VAR is named",
       [] {
         // Inserted in reverse to show that environment entries, like capabilities, are checked in
         // name order.
         auto m = minimal_record();
         m.env["B_VAR"] = env_var(EnvDirection::Inject, {});
         m.env["A_VAR"] = env_var(EnvDirection::Inject, {});
         return m;
       },
       rule13("A_VAR")},
      // 14 to 17: update.
      {"delegated without command",
       [] {
         // The repo is set to show that it does not make up for the missing command.
         auto m = minimal_record();
         m.update = Update{};
         m.update->avenue = UpdateAvenue::Delegated;
         m.update->repo = "r";
         return m;
       },
       kRule14},
      {"delegated with an empty command",
       [] {
         // The avenue is left untouched, so this row counts on delegated being the default of
         // `Update`. The empty command is present, which is enough for rule 14.
         auto m = minimal_record();
         m.update = Update{};
         m.update->command = "";
         return m;
       },
       ""},
      {"file_pull with neither",
       [] {
         // Both fields are missing, and the repo is the one reported because rule 15 comes before
         // rule 16.
         auto m = minimal_record();
         m.update = Update{};
         m.update->avenue = UpdateAvenue::FilePull;
         return m;
       },
       kRule15},
      {"file_pull with repo only",
       [] {
         auto m = minimal_record();
         m.update = Update{};
         m.update->avenue = UpdateAvenue::FilePull;
         m.update->repo = "u/r";
         return m;
       },
       kRule16},
      {"file_pull complete",
       [] {
         // Both strings are empty but present, and validation asks no more of them than that.
         auto m = minimal_record();
         m.update = Update{};
         m.update->avenue = UpdateAvenue::FilePull;
         m.update->repo = "";
         m.update->signing_key = "";
         return m;
       },
       ""},
      {"gh_release without repo",
       [] {
         // A command belongs to the delegated avenue and does not replace the repo that this one
         // needs.
         auto m = minimal_record();
         m.update = Update{};
         m.update->avenue = UpdateAvenue::GhRelease;
         m.update->command = "c";
         return m;
       },
       kRule17},
      {"rule 7 before rule 14",
       [] {
         // The history lacks its fetcher and the default update lacks its command, so two rules
         // are broken and the history one is reported.
         auto m = minimal_record();
         m.history = History{HistoryStrategy::Fetcher, {}, {}, {}};
         m.update = Update{};
         return m;
       },
       kRule7},
      {"rules 12 and 13 in order",
       [] {
         // The empty path breaks rule 12 and the entry `A` breaks rule 13; the path is checked
         // before the environment.
         auto m = minimal_record();
         m.message_idle_translation_binary = IdleTranslationBinary{""};
         m.env["A"] = env_var(EnvDirection::Inject, {});
         return m;
       },
       kRule12},
      {"rule 11 before rule 12",
       [] {
         // A window of 0 and an empty path are both wrong, and the digest message wins.
         auto m = minimal_record();
         m.digest = Digest{"x", "s", 0u, {}, {}};
         m.message_idle_translation_binary = IdleTranslationBinary{""};
         return m;
       },
       kRule11},
  };
  for (const auto& c : cases) {
    const Manifest m = c.build();
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row's name
    // tells which one failed.
    EXPECT_EQ(outcome(m), c.want) << c.name;
  }
}

// The rules also fire on text, through `parse`.
TEST(ManifestValidate, ParseRunsTheRules) {
  // The `kind` key is left out, and the expected error is still the one about the name, so its
  // absence must not fail the parse earlier.
  auto blank = Manifest::parse("[adapter]\nname = \"   \"\nversion = \"1\"\nmin_kiv_core_version = \"0\"\n");
  ASSERT_FALSE(blank);
  // Compares error values rather than text, so the message is given without the `manifest invalid:
  // ` prefix that `to_string` puts in front.
  EXPECT_EQ(blank.error(), ManifestError::validation("adapter.name must not be empty"));
  auto inject = Manifest::parse(testing::harness("[env.KIV_SESSION]\ndirection = \"inject\"\n"));
  ASSERT_FALSE(inject);
  EXPECT_EQ(inject.error().to_string(), rule13("KIV_SESSION"));
  // Checks that parsing keeps an explicit empty value distinct from a missing key; if it turned
  // `""` into an absent value, rule 13 would reject this text.
  auto empty_value = Manifest::parse(testing::harness("[env.KIV_SESSION]\ndirection = \"inject\"\nvalue = \"\"\n"));
  EXPECT_TRUE(empty_value) << empty_value.error().to_string();
}

}  // namespace
}  // namespace kiv::runtime
