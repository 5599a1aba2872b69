// Profile overlays: reference splitting, the deep merge, the consent floors
// and the shipped-profile lookup.
#include "kiv/runtime/profile.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "manifest_fixture.hpp"

namespace kiv::runtime {
namespace {

using testing::harness;
using testing::shell;

// A parse failure is recorded with EXPECT_TRUE, which doesn't stop the test, and an empty table is
// returned so the caller still gets a usable value. The streamed error text is evaluated only when
// the check fails, so error() is never called on a good result.
toml::Value doc(std::string_view text) {
  auto table = toml::parse(text);
  EXPECT_TRUE(table) << table.error().to_string();
  return toml::Value(table ? std::move(*table) : toml::Table{});
}

// Works like doc(): a bad fixture fails the test without ending it, and the caller carries on with
// a default Manifest. Later mismatches in the same test may just follow from that first failure.
Manifest parsed(std::string_view text) {
  auto m = Manifest::parse(text);
  EXPECT_TRUE(m) << m.error().to_string();
  return m ? std::move(*m) : Manifest{};
}

// The effective manifest, or the display text of the error.
struct Applied {
  // Set only on success; apply() fills either this or the error text, so check it before
  // dereferencing.
  std::optional<Manifest> manifest;
  std::string error;
};

// Flattens the result of apply_profile so that a table row can state its outcome as one string,
// with empty text meaning the overlay was accepted.
Applied apply(const Manifest& base, const toml::Value& overlay) {
  auto m = apply_profile(base, overlay);
  if (m) return {std::move(*m), {}};
  return {std::nullopt, m.error().to_string()};
}

TEST(SplitRef, FirstColonSeparates) {
  struct Case {
    std::string reference;
    AdapterReference want;
  };
  // Only the first colon splits, so "a:b:c" gives "a" and "b:c". A missing colon and an empty tail
  // are different results: "a" leaves the second part unset, while "a:" sets it to an empty
  // string. Empty names are split without complaint.
  const std::vector<Case> cases = {
      {"mock-wakeprof", {"mock-wakeprof", std::nullopt}},
      {"mock-wakeprof:waker", {"mock-wakeprof", "waker"}},
      {"a:b:c", {"a", "b:c"}},
      {"a:", {"a", ""}},
      {":b", {"", "b"}},
      {":", {"", ""}},
      {"", {"", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_ref(c.reference), c.want) << c.reference;
}

TEST(MergeTables, TablesMergeAndEverythingElseIsReplacedWhole) {
  // Each key covers one merge case: "keep" exists only in the base, "swap" changes type inside a
  // shared table, "t.deep" needs a second level of recursion, and "scalar" and "gone" swap a table
  // with a non-table in both directions.
  const toml::Value base = doc(
      "list = [1, 2]\n"
      "scalar = 1\n"
      "[t]\nkeep = 1\nswap = 2\n"
      "[t.deep]\nx = 1\n"
      "[gone]\ny = 1\n");
  const toml::Value overlay = doc(
      "list = [3]\n"
      "scalar = { now = \"a table\" }\n"
      "gone = \"a scalar\"\n"
      "added = true\n"
      "[t]\nswap = \"s\"\n"
      "[t.deep]\nz = 2\n");
  const toml::Value want = doc(
      "list = [3]\n"
      "gone = \"a scalar\"\n"
      "added = true\n"
      "[scalar]\nnow = \"a table\"\n"
      "[t]\nkeep = 1\nswap = \"s\"\n"
      "[t.deep]\nx = 1\nz = 2\n");
  EXPECT_EQ(merge_tables(base, overlay), want);
  // A non-table on either side: the overlay, whatever the base.
  EXPECT_EQ(merge_tables(base, toml::Value(7)), toml::Value(7));
  // Here the base is the non-table, so there is nothing to merge into and the overlay comes back
  // whole.
  EXPECT_EQ(merge_tables(toml::Value("s"), overlay), overlay);
  // An empty overlay table changes nothing.
  EXPECT_EQ(merge_tables(base, toml::Value(toml::Table{})), base);
}

// One row per overlay: the shell's expected floors, or the display text.
TEST(ConsentFloors, ProfilesMayTightenNeverLoosen) {
  struct Case {
    std::string name;
    std::string base;
    std::string overlay;
    std::string error;  // empty: accepted
  };
  const std::string loosened = "manifest invalid: profile loosens a consent floor: ";
  // Shared by two rows, because a base that omits over_cap must fail with the same text as one
  // that spells out reject.
  const std::string approve_over_reject =
      loosened + "over_cap Approve is laxer than parent Reject (tighten-only)";
  // Strictness runs none, remembered, always for require_approval, and approve, reject for
  // over_cap. Equal or stricter values pass. When both are lowered, only require_approval is
  // reported, so the order of the two checks is part of the expected text. A floor exists only if
  // the base has a [shell]: a harness turned into a shell may therefore start at none and approve,
  // while a harness that gains [shell] without changing its kind fails on the kind rule instead.
  const std::vector<Case> cases = {
      {"raising require_approval", shell("spawn = \"p\"\nrequire_approval = \"remembered\"\n"),
       "[shell]\nrequire_approval = \"always\"\n", ""},
      {"lowering require_approval", shell("spawn = \"p\"\nrequire_approval = \"always\"\n"),
       "[shell]\nrequire_approval = \"remembered\"\n",
       loosened + "require_approval Remembered is laxer than parent Always (tighten-only)"},
      {"equal values", shell("spawn = \"p\"\nrequire_approval = \"always\"\nover_cap = \"reject\"\n"),
       "[shell]\nrequire_approval = \"always\"\nover_cap = \"reject\"\n", ""},
      {"lowering over_cap", shell("spawn = \"p\"\nover_cap = \"reject\"\n"), "[shell]\nover_cap = \"approve\"\n",
       approve_over_reject},
      {"raising over_cap", shell("spawn = \"p\"\nover_cap = \"approve\"\n"), "[shell]\nover_cap = \"reject\"\n",
       ""},
      {"both lowered reports require_approval",
       shell("spawn = \"p\"\nrequire_approval = \"always\"\nover_cap = \"reject\"\n"),
       "[shell]\nrequire_approval = \"none\"\nover_cap = \"approve\"\n",
       loosened + "require_approval None is laxer than parent Always (tighten-only)"},
      {"over_cap left out is reject", shell("spawn = \"p\"\n"), "[shell]\nover_cap = \"approve\"\n",
       approve_over_reject},
      {"require_approval left out is none: always", shell("spawn = \"p\"\n"),
       "[shell]\nrequire_approval = \"always\"\n", ""},
      {"require_approval left out is none: none", shell("spawn = \"p\"\n"),
       "[shell]\nrequire_approval = \"none\"\n", ""},
      {"a harness gaining [shell] breaks the kind rule", harness(),
       "[shell]\nspawn = \"p\"\nrequire_approval = \"none\"\nover_cap = \"approve\"\n",
       "manifest invalid: harness adapter 'h' must not declare a [shell] section (set kind = \"shell\")"},
      {"a harness turned shell has no floors to keep", harness(),
       "[adapter]\nkind = \"shell\"\n[shell]\nspawn = \"p\"\nrequire_approval = \"none\"\nover_cap = \"approve\"\n",
       ""},
      {"capability approval and the instance cap are no floors",
       shell("spawn = \"p\"\nmax_instances_per_owner = 1\n"
             "[shell.capabilities.wipe]\nrequire_approval = \"always\"\nclass_key = \"k\"\n"),
       "[shell]\nmax_instances_per_owner = 9\n[shell.capabilities.wipe]\nrequire_approval = \"remembered\"\n",
       ""},
  };
  for (const auto& c : cases) {
    const Manifest base = parsed(c.base);
    // Snapshot taken before the overlay is applied, to compare with the base afterwards.
    const Manifest before = base.clone();
    const Applied got = apply(base, doc(c.overlay));
    EXPECT_EQ(got.error, c.error) << c.name;
    EXPECT_EQ(base, before) << c.name << ": the base must not change";
    // The manifest is tested as well as the row, since an unexpected rejection leaves it empty and
    // dereferencing it would be undefined.
    if (c.error.empty() && got.manifest) {
      // An accepted result must also pass the floor check when it is called on its own with the
      // same base.
      EXPECT_EQ(check_consent_floors(base, *got.manifest), (std::expected<void, ManifestError>{})) << c.name;
    }
  }
}

TEST(ConsentFloors, CheckedDirectlyOnRecords) {
  Manifest base = parsed(shell("spawn = \"p\"\nrequire_approval = \"remembered\"\n"));
  Manifest effective = base.clone();
  // Lowers the floor from remembered to none in the record itself, so the check is exercised
  // without any merging or parsing.
  effective.shell->require_approval = ShellApproval::None;
  auto failed = check_consent_floors(base, effective);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ManifestError::Kind::Validation);
  // Either side without a [shell] passes.
  effective.shell.reset();
  EXPECT_TRUE(check_consent_floors(base, effective));
  EXPECT_TRUE(check_consent_floors(effective, base));
}

TEST(ApplyProfile, OverlaySemantics) {
  const std::string hints =
      "[[hints]]\ntext = \"one\"\n"
      "[[hints]]\ntext = \"two\"\nkeywords = [\"k\"]\n";
  // The base fills shell, hooks, profiles and hints, so each block below has existing content that
  // could be lost or wrongly kept.
  const Manifest base = parsed(shell("spawn = \"p\"\npersistent = true\npre_close = \"bye\"\n",
                                     "[hooks.start]\nfires = \"on start\"\n"
                                     "[profiles.a]\nx = 1\n[profiles.b]\ny = 2\n" +
                                         hints));

  {  // A [shell] table holding only wake_command adds it and keeps the rest.
    const Applied got = apply(base, doc("[shell]\nwake_command = \"wake\"\n"));
    ASSERT_TRUE(got.manifest) << got.error;
    // Starting from a copy of the base's shell makes the comparison cover persistent and pre_close
    // too, not just the added field.
    Shell want = *base.shell;
    want.wake_command = "wake";
    EXPECT_EQ(*got.manifest->shell, want);
  }
  {  // A list replaces the base's whole list.
    const Applied got = apply(base, doc("[[hints]]\ntext = \"only\"\n"));
    ASSERT_TRUE(got.manifest) << got.error;
    // A size of one shows that lists are not merged by position: the base's second hint, with its
    // keyword "k", is gone.
    ASSERT_EQ(got.manifest->hints.size(), 1u);
    EXPECT_EQ(got.manifest->hints[0].text, "only");
    EXPECT_TRUE(got.manifest->hints[0].keywords.empty());
  }
  {  // An empty list empties it; an empty table changes nothing.
    // The two empty values act differently because a list is replaced whole, while a table is
    // merged key by key and adds no keys here.
    const Applied got = apply(base, doc("hints = []\nhooks = {}\n"));
    ASSERT_TRUE(got.manifest) << got.error;
    EXPECT_TRUE(got.manifest->hints.empty());
    EXPECT_EQ(got.manifest->hooks, base.hooks);
  }
  {  // The effective manifest carries no profiles, whatever either side held.
    const Applied got = apply(base, doc("[profiles.c]\nz = 3\n"));
    ASSERT_TRUE(got.manifest) << got.error;
    EXPECT_TRUE(got.manifest->profiles.empty());
    Manifest want = base.clone();
    want.profiles.clear();
    // Comparing whole manifests shows that dropping the profiles is the only difference from the
    // base.
    EXPECT_EQ(*got.manifest, want);
  }
  // The merged document goes through the usual manifest checks, so an overlay can fail on
  // validation, as here, or on decoding, as in the next two cases.
  EXPECT_EQ(apply(base, doc("[adapter]\nname = \"\"\n")).error,
            "manifest invalid: adapter.name must not be empty");
  EXPECT_EQ(apply(base, doc("[shell]\nover_cap = \"sometimes\"\n")).error,
            "manifest parse error: unknown variant `sometimes`, expected `reject` or `approve`");
  // The profiles key is still type-checked after the merge, even though an accepted result carries
  // no profiles.
  EXPECT_EQ(apply(base, doc("profiles = 1\n")).error,
            "manifest parse error: invalid type: integer `1`, expected a map");
}

TEST(ApplyProfile, BaseThatCannotBeWrittenIsAValidationError) {
  Manifest base = parsed(harness("[digest]\nextractor = \"x\"\nsource = \"s\"\n"));
  // TOML integers are signed 64-bit, with a maximum of 9223372036854775807, so this value can't be
  // written out. It is set on the record because parsed text could not supply it.
  base.digest->window_turns = std::numeric_limits<std::uint64_t>::max();
  // Even an empty overlay fails, because the base has to be serialized before anything can be
  // merged into it.
  const Applied got = apply(base, toml::Value(toml::Table{}));
  EXPECT_EQ(got.error,
            "manifest invalid: profile base serialize failed: invalid value: integer `18446744073709551615`, "
            "expected i64");
}

TEST(ApplyNamedProfile, LooksUpShippedProfilesExactly) {
  // A profile that isn't a table is accepted when the base is parsed; it only causes an error once
  // it is applied by name.
  const Manifest base = parsed(shell("spawn = \"p\"\n",
                                     "[profiles]\nnumber = 5\n"
                                     "[profiles.waker.shell]\nwake_command = \"wake\"\n"));
  auto waker = apply_named_profile(base, "waker");
  ASSERT_TRUE(waker) << waker.error().to_string();
  EXPECT_EQ(waker->shell->wake_command, std::optional<std::string>("wake"));
  EXPECT_TRUE(waker->profiles.empty());
  // The lookup works on a separate result, so the base still has no wake_command.
  EXPECT_FALSE(base.shell->wake_command);

  // Names match by exact case, and the error repeats the name as it was requested.
  auto other_case = apply_named_profile(base, "Waker");
  ASSERT_FALSE(other_case);
  EXPECT_EQ(other_case.error(), ManifestError::unknown_profile("Waker"));
  EXPECT_EQ(other_case.error().to_string(), "unknown adapter profile 'Waker'");

  // The profile is the integer 5. Merging a non-table over the base yields just 5, and decoding
  // that as a manifest gives the type error below.
  auto number = apply_named_profile(base, "number");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().to_string(), "manifest parse error: invalid type: integer `5`, expected struct Manifest");
}

TEST(StringFilePointer, OnlyASingleFileStringIsAPointer) {
  struct Case {
    std::string name;
    toml::Value value;
    std::optional<std::string> want;
  };
  // A match needs exactly one entry, keyed "file", holding a string. The path itself isn't judged,
  // so an empty one still counts, and an extra key turns the table back into ordinary data.
  const std::vector<Case> cases = {
      {"file entry", toml::Value(toml::Table{{"file", toml::Value("a/b.txt")}}), "a/b.txt"},
      {"empty path is still a pointer", toml::Value(toml::Table{{"file", toml::Value("")}}), ""},
      {"a second entry", toml::Value(toml::Table{{"file", toml::Value("a")}, {"x", toml::Value(1)}}), {}},
      {"a number", toml::Value(toml::Table{{"file", toml::Value(1)}}), {}},
      {"another key", toml::Value(toml::Table{{"path", toml::Value("a")}}), {}},
      {"an empty table", toml::Value(toml::Table{}), {}},
      {"plain text", toml::Value("file"), {}},
  };
  for (const auto& c : cases) {
    const auto got = string_file_pointer(c.value);
    // The result is copied into an optional string so that both sides have the same type and "no
    // pointer" stays distinct from an empty path.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want) << c.name;
  }
}

}  // namespace
}  // namespace kiv::runtime
