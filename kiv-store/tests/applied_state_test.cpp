/*
 * Exercises the small JSON files kept in a stage folder: the phase record (pending, applied or
 * rolled back), the last outcome and the applied version. Each test puts text or a record into a
 * fresh temporary folder, goes through the readers and writers, and compares exact bytes as well
 * as parsed values. Reading accepts extra keys and any key order, but turns unusable text into
 * nullopt and leaves the file alone. Writing creates the folder and reports failure as an error.
 * Settling joins the two: it reads the record and replaces it only if it is the pending one of the
 * given version.
 */
#include "kiv/store/applied_state.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "kiv/testing/temp_home.hpp"
#include "member_test_util.hpp"

namespace kiv::store {
namespace {

using member_test::files_with;
using member_test::put;
using member_test::read;

// The fields are version, rollback binary, candidate start in ms and prior version. The three
// samples tell one story, a move from version 6 to 7, so a test can put one in place of another.
const AppliedPending kPending{7, "/good/kiv.old-7", 1234, 6};
const Applied kApplied{7};
// The quarantined version comes first and the running one second. Both are integers, so swapping
// them would still compile.
const RolledBack kRolledBack{7, 6, "/good/kiv.old-7"};

TEST(AppliedRecord, WritesCompactTagFirstInFieldOrder) {
  struct Case {
    AppliedRecord record;
    std::string text;
  };
  // The texts are compared byte for byte, so key order and the lack of spaces are part of the
  // check. A prior version that is not known is written as null, not left out.
  const Case cases[] = {
      {kPending,
       R"({"phase":"applied-pending","version":7,"rollback_binary":"/good/kiv.old-7",)"
       R"("candidate_started_ms":1234,"prior_version":6})"},
      {AppliedPending{7, "/good/kiv.old-7", 1234, std::nullopt},
       R"({"phase":"applied-pending","version":7,"rollback_binary":"/good/kiv.old-7",)"
       R"("candidate_started_ms":1234,"prior_version":null})"},
      {kApplied, R"({"phase":"applied","version":7})"},
      {kRolledBack,
       R"({"phase":"rolled-back","quarantine_version":7,"running_version":6,)"
       R"("rollback_binary":"/good/kiv.old-7"})"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    ASSERT_TRUE(record_applied_state(dir.path(), c.record));
    EXPECT_EQ(read(dir.path() / kAppliedStateFile), c.text);
    EXPECT_EQ(applied_state(dir.path()), c.record) << c.text;
  }
  // The last write replaced the pending record written before it.
  EXPECT_EQ(applied_state(dir.path()), AppliedRecord(kRolledBack));
}

TEST(AppliedRecord, ReadsAdditiveAndReorderedForms) {
  const AppliedPending no_prior{7, "/good/kiv.old-7", 1234, std::nullopt};
  struct Case {
    std::string text;
    AppliedRecord expected;
  };
  const Case cases[] = {
      // No prior_version, as older writers left it, and an explicit null.
      {R"({"phase":"applied-pending","version":7,"rollback_binary":"/good/kiv.old-7",)"
       R"("candidate_started_ms":1234})",
       no_prior},
      {R"({"phase":"applied-pending","version":7,"rollback_binary":"/good/kiv.old-7",)"
       R"("candidate_started_ms":1234,"prior_version":null})",
       no_prior},
      // A key a later version added is ignored, in every phase.
      {R"({"phase":"applied-pending","version":7,"rollback_binary":"/good/kiv.old-7",)"
       R"("candidate_started_ms":1234,"prior_version":6,"kiv_future_additive_field":"x"})",
       kPending},
      {R"({"phase":"applied","version":7,"kiv_future_additive_field":"ignored-by-N-1"})",
       kApplied},
      {R"({"phase":"rolled-back","quarantine_version":7,"running_version":6,)"
       R"("rollback_binary":"/good/kiv.old-7","kiv_future_additive_field":[1]})",
       kRolledBack},
      // The tag may come last.
      {R"({"version":7,"phase":"applied"})", kApplied},
      {R"({"running_version":6,"rollback_binary":"/good/kiv.old-7","quarantine_version":7,)"
       R"("phase":"rolled-back"})",
       kRolledBack},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    // The text goes to disk directly because the writer could not produce these forms: it has one
    // key order and adds no unknown keys.
    put(dir.path() / kAppliedStateFile, c.text);
    EXPECT_EQ(applied_state(dir.path()), c.expected) << c.text;
  }
}

TEST(AppliedRecord, UnusableFileReadsAsNoneAndStaysInPlace) {
  // Numbers are not coerced: 7.5, "7" and -1 are refused, and 18446744073709551616 is one more
  // than 64 bits can hold. A repeated key is refused even when both values agree. A pending record
  // may lack prior_version but not candidate_started_ms. Trailing spaces are valid JSON, so in the
  // last case it is the size bound alone that makes the read fail.
  const std::string cases[] = {
      "{ not json",
      R"({"phase":"applied-later","version":7})",
      R"({"version":7})",
      R"({"phase":"applied"})",
      R"({"phase":"applied","version":-1})",
      R"({"phase":"applied","version":7.5})",
      R"({"phase":"applied","version":"7"})",
      R"({"phase":"applied","version":18446744073709551616})",
      R"({"phase":"applied","version":7,"version":8})",
      R"({"phase":"applied","phase":"applied","version":7})",
      R"({"phase":"rolled-back","quarantine_version":7,"running_version":6,"rollback_binary":5})",
      R"({"phase":"applied-pending","version":7,"rollback_binary":"/k.old-7"})",
      R"({"phase":"applied-pending","version":7,"rollback_binary":"/k.old-7",)"
      R"("candidate_started_ms":1,"prior_version":"6"})",
      R"({"phase":7,"version":7})",
      R"(["applied",7])",
      "\xEF\xBB\xBF{\"phase\":\"applied\",\"version\":7}",
      "",
      // A good record padded past the bound is not read at all.
      R"({"phase":"applied","version":7})" + std::string(kMaxAppliedFileBytes, ' '),
  };
  testing::TempDir dir;
  EXPECT_EQ(applied_state(dir.path()), std::nullopt);  // no file at all
  for (const auto& text : cases) {
    put(dir.path() / kAppliedStateFile, text);
    EXPECT_EQ(applied_state(dir.path()), std::nullopt) << text;
    // Possibly a later version's record: never set aside or replaced by a read.
    EXPECT_EQ(read(dir.path() / kAppliedStateFile), text);
  }
  // All the texts went through this one folder, so a copy set aside for any of them would show up
  // here.
  EXPECT_TRUE(files_with(dir.path(), ".corrupt-").empty());
}

TEST(AppliedRecord, WritersCreateTheStageFolderAndRefuseUnwritablePaths) {
  testing::TempDir dir;
  const auto stage = dir.path() / "a" / "stage";
  ASSERT_TRUE(record_applied_state(stage, kApplied));
  EXPECT_EQ(applied_state(stage), AppliedRecord(kApplied));
  // If the mode cannot be read, value_or gives 0, which fails the comparison instead of
  // dereferencing an empty result.
  EXPECT_EQ(platform::file_mode(stage / kAppliedStateFile).value_or(0), 0600u);

  ASSERT_TRUE(record_outcome(dir.path() / "b", "apply-pending"));
  EXPECT_EQ(read(dir.path() / "b" / kLastOutcomeFile), R"({"outcome":"apply-pending"})");

  // A path that is not UTF-8 cannot be JSON text: refused, the record kept.
  auto refused = record_applied_state(stage, RolledBack{7, 6, "/good/kiv\xff.old-7"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, platform::FsErrorKind::invalid_input);
  EXPECT_EQ(applied_state(stage), AppliedRecord(kApplied));

  // A stage "folder" that is a file cannot be written.
  put(dir.path() / "file", "x");
  EXPECT_FALSE(record_applied_state(dir.path() / "file", kApplied));
}

TEST(AppliedRecord, SettleReplacesOnlyThePendingRecordOfItsVersion) {
  struct Case {
    std::optional<AppliedRecord> on_disk;
    std::uint64_t version;
    bool replaced;
  };
  // A replacement needs both a pending phase and an equal version. With pending 7 on disk,
  // settling 7 writes the new record, while settling 6 leaves the file as it was.
  const Case cases[] = {
      {kPending, 7, true},
      {kPending, 6, false},  // a newer apply was written meanwhile
      {std::nullopt, 7, false},
      {kApplied, 7, false},
      {kRolledBack, 7, false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    if (c.on_disk) {
      ASSERT_TRUE(record_applied_state(dir.path(), *c.on_disk));
    }
    // The result has two layers: the outer one says whether the call worked, the inner bool
    // whether the record was replaced. Having nothing to settle is not an error, so the outer
    // check holds for every row.
    auto settled = settle_applied_state(dir.path(), c.version, kRolledBack);
    ASSERT_TRUE(settled);
    EXPECT_EQ(*settled, c.replaced);
    // Where no file existed, on_disk is nullopt, so this also checks that settling did not create
    // a record.
    EXPECT_EQ(applied_state(dir.path()), c.replaced ? AppliedRecord(kRolledBack) : c.on_disk);
  }
}

TEST(AppliedRecord, AppliedVersion) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::uint64_t> version;
  };
  // The version has to be a non-negative integer inside an object: a bare 6 is valid JSON but
  // still reads as none. Other keys are ignored.
  const Case cases[] = {
      {R"({"version":6})", 6},
      {R"({"version":6,"other":true})", 6},
      {R"({"version":"6"})", std::nullopt},
      {R"({"version":-6})", std::nullopt},
      {R"({"other":6})", std::nullopt},
      {"6", std::nullopt},
      {"{ not json", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    if (c.text) put(dir.path() / kAppliedVersionFile, *c.text);
    EXPECT_EQ(applied_version(dir.path()), c.version) << c.text.value_or("<absent>");
  }

  // The writer creates the stage folder, writes compact and replaces the file.
  testing::TempDir dir;
  const auto stage = dir.path() / "a" / "update";
  ASSERT_TRUE(record_applied_version(stage, 6));
  EXPECT_EQ(read(stage / kAppliedVersionFile), R"({"version":6})");
  ASSERT_TRUE(record_applied_version(stage, 7));
  EXPECT_EQ(applied_version(stage), 7u);
  EXPECT_EQ(platform::file_mode(stage / kAppliedVersionFile).value_or(0), 0600u);
}

TEST(AppliedRecord, RollbackBinaryPathAndDebugForm) {
  // The backup lies beside the binary, with ".old-" and the version added to its name. A path that
  // ends in a slash has no file name, so kiv-binary stands in: "/opt/kiv/" with 12 gives
  // "/opt/kiv/kiv-binary.old-12".
  EXPECT_EQ(rollback_binary_path("/opt/kiv/bin/kiv", 7), fs::path("/opt/kiv/bin/kiv.old-7"));
  EXPECT_EQ(rollback_binary_path("kiv", 0), fs::path("kiv.old-0"));
  EXPECT_EQ(rollback_binary_path("/opt/kiv/", 12), fs::path("/opt/kiv/kiv-binary.old-12"));

  std::ostringstream out;
  // The whole printed form is compared, so renaming or reordering a field in the output breaks
  // this test. A prior version that is present prints as Some(6), and paths are quoted.
  out << kPending << " " << kApplied << " " << kRolledBack;
  EXPECT_EQ(out.str(),
            "AppliedPending { version: 7, rollback_binary: \"/good/kiv.old-7\", "
            "candidate_started_ms: 1234, prior_version: Some(6) } Applied { version: 7 } "
            "RolledBack { quarantine_version: 7, running_version: 6, "
            "rollback_binary: \"/good/kiv.old-7\" }");
}

}  // namespace
}  // namespace kiv::store
