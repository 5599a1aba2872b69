// The trial record and the outcome files through the cache, the readability
// of every pre-ready durable file by the previous version, and update
// planning over signed fixtures.
#include "kiv/update/update.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/base/json.hpp"
#include "kiv/brain/ready.hpp"
#include "kiv/ipc/codec.hpp"
#include "kiv/lifecycle/deadline.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"
#include "kiv/update/relcache.hpp"
#include "release_fixture.hpp"

namespace kiv::update {
namespace {

using namespace testing;
using kiv::testing::read_file;
using kiv::testing::TempDir;
using kiv::testing::write_file;

// Version 7 is on trial since 1234 with version 6 before it. The fields are version, rollback
// binary, start time and prior version. This record and the next two follow the same trial through
// its three phases, so they share the version and the rollback path.
const AppliedPending kPending{7, "/good/kiv.old-7", 1234, 6};
const Applied kApplied{7};
const RolledBack kRolledBack{7, 6, "/good/kiv.old-7"};

// Compares the file's exact text as well as the decoded record, so a renamed, reordered or dropped
// member fails here even when the cache could still read its own output.
TEST(TrialRecord, TheCacheWritesTheThreeShapesAndReadsThemBack) {
  TempDir dir;
  // Neither folder level exists yet. Reading must therefore give no value instead of failing, and
  // the first write has to create the whole path.
  const ReleaseCache cache(dir.path() / "missing" / "update");
  EXPECT_EQ(cache.applied_state(), std::nullopt);
  EXPECT_EQ(cache.applied_version(), std::nullopt);

  struct Case {
    AppliedRecord record;
    std::string text;
  };
  // Member order counts, because the texts are compared as strings. An absent prior version is
  // written out as null, not left out.
  const Case cases[] = {
      {kPending,
       R"({"phase":"applied-pending","version":7,"rollback_binary":"/good/kiv.old-7","candidate_started_ms":1234,)"
       R"("prior_version":6})"},
      {AppliedPending{7, "/good/kiv.old-7", 1234, std::nullopt},
       R"({"phase":"applied-pending","version":7,"rollback_binary":"/good/kiv.old-7","candidate_started_ms":1234,)"
       R"("prior_version":null})"},
      {kApplied, R"({"phase":"applied","version":7})"},
      {kRolledBack,
       R"({"phase":"rolled-back","quarantine_version":7,"running_version":6,"rollback_binary":"/good/kiv.old-7"})"},
  };
  // Every case goes through the same cache and file, so each record must fully replace the one
  // before it. A shorter record such as the applied one would show leftovers of a longer text.
  for (const auto& c : cases) {
    ASSERT_TRUE(cache.record_applied_state(c.record));  // the first creates the folder
    EXPECT_EQ(read_file(cache.folder() / "applied-state.json"), c.text);
    EXPECT_EQ(cache.applied_state(), c.record) << c.text;
  }

  // The outcome lives in its own file beside the trial record, and the constant's spelling is
  // fixed here because it ends up on disk.
  ASSERT_TRUE(cache.record_outcome(kApplyPendingOutcome));
  EXPECT_EQ(read_file(cache.folder() / "last-outcome.json"), R"({"outcome":"apply-pending"})");
  // Nothing was recorded in this folder before, so writing an outcome has to create the folder
  // without relying on an earlier trial record.
  const ReleaseCache fresh(dir.path() / "other");
  ASSERT_TRUE(fresh.record_outcome("apply-pending"));
  EXPECT_TRUE(fs::exists(dir.path() / "other" / "last-outcome.json"));
}

// Writes the files by hand, past the cache's own writer, to show what the reader tolerates: any
// member order, unknown members and a missing prior version. Anything else that does not decode
// yields no record at all, never a partly filled one.
TEST(TrialRecord, ReadingTakesEveryOrderAndRefusesWholeFilesThatDoNotDecode) {
  TempDir dir;
  const ReleaseCache cache(dir.path());
  // Stands for two texts below, one without the prior version and one with it null. Both must
  // decode to the same record.
  const AppliedPending no_prior{7, "/good/kiv.old-7", 1234, std::nullopt};
  struct Case {
    std::string text;
    std::optional<AppliedRecord> expected;
  };
  // The accepted rows come first. The refused ones cover broken JSON, an unknown phase, no phase,
  // a missing version, a negative version and a path of the wrong type.
  const Case cases[] = {
      {R"({"phase":"applied-pending","version":7,"rollback_binary":"/good/kiv.old-7","candidate_started_ms":1234})",
       no_prior},
      {R"({"phase":"applied-pending","version":7,"rollback_binary":"/good/kiv.old-7","candidate_started_ms":1234,)"
       R"("prior_version":null})",
       no_prior},
      {R"({"version":7,"rollback_binary":"/good/kiv.old-7","candidate_started_ms":1234,"prior_version":6,)"
       R"("phase":"applied-pending"})",
       kPending},
      {R"({"phase":"applied","version":7,"extra":{"a":[1]}})", kApplied},
      {"{ not json", std::nullopt},
      {R"({"phase":"applied-later","version":7})", std::nullopt},
      {R"({"version":7})", std::nullopt},
      {R"({"phase":"applied"})", std::nullopt},
      {R"({"phase":"applied","version":-7})", std::nullopt},
      {R"({"phase":"rolled-back","quarantine_version":7,"running_version":6,"rollback_binary":7})", std::nullopt},
  };
  // A refused text reads as no value, the same answer as a missing file in the test above, so a
  // caller of the cache cannot tell the two apart by this result.
  for (const auto& c : cases) {
    write_file(dir.path() / "applied-state.json", c.text);
    EXPECT_EQ(cache.applied_state(), c.expected) << c.text;
  }

  struct VersionCase {
    std::string text;
    std::optional<std::uint64_t> version;
  };
  // This reader uses another file, which holds a bare version with no phase. A quoted number, a
  // fraction and a top-level array are all refused, not converted: "6" does not become 6.
  const VersionCase versions[] = {
      {R"({"version":6})", 6}, {R"({"version":6,"other":"x"})", 6}, {R"({"version":"6"})", std::nullopt},
      {R"({"version":1.5})", std::nullopt}, {"[6]", std::nullopt},
  };
  for (const auto& c : versions) {
    write_file(dir.path() / "applied.json", c.text);
    EXPECT_EQ(cache.applied_version(), c.version) << c.text;
  }
}

// ---- readability by the previous version -------------------------------------------------

// The text with one member a later version might add.
std::string with_additive_field(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value && value->is_object()) << text;
  // The check above records a failure but does not stop the function, so this return keeps the
  // empty result from being dereferenced below.
  if (!value) return text;
  (*value)["kiv_future_additive_field"] = "ignored-by-N-1";
  return json::to_compact(*value);
}

// Guards the on-disk formats twice over: the named fields must stay present, and a text with an
// unknown extra member must still read back to the same values. Renaming a field or making a
// reader strict about unknown members fails here.
TEST(PreReadyDurableFiles, EveryShapeStaysReadableByThePreviousVersion) {
  TempDir dir;
  const ReleaseCache cache(dir.path());
  const lifecycle::DeadlineAnchor anchor{1700000000000, 60000};
  const std::string hash(64, 'a');

  struct Row {
    std::string_view file;
    std::string shape;
    std::string written;                                          // as this version writes it
    std::vector<std::string> load_bearing;                        // what the previous version reads
    std::function<bool(const std::string& text)> reads_the_same;  // the previous version's reader
  };
  // Builds the row for one phase of the trial record. The prior version is in no field list, since
  // the reader accepts a record without it.
  auto applied_row = [&](const AppliedRecord& record, std::string phase, std::vector<std::string> fields) {
    return Row{store::kAppliedStateFile, "AppliedRecord " + phase,
               json::to_compact(store::applied_record_to_json(record)), std::move(fields),
               [&cache, record](const std::string& text) {
                 // The trial record is read only through the cache, so the text has to be put in
                 // its folder first. The three phases overwrite the same file in turn.
                 write_file(cache.folder() / store::kAppliedStateFile, text);
                 return cache.applied_state() == record;
               }};
  };
  const Row rows[] = {
      {"deadline-<key>.json", "DeadlineAnchor", lifecycle::render_deadline_anchor(anchor), {"anchor_ms", "interval_ms"},
       [&](const std::string& text) { return lifecycle::parse_deadline_anchor(text) == anchor; }},
      applied_row(kPending, "applied-pending", {"phase", "version", "rollback_binary", "candidate_started_ms"}),
      applied_row(kApplied, "applied", {"phase", "version"}),
      applied_row(kRolledBack, "rolled-back", {"phase", "quarantine_version", "running_version", "rollback_binary"}),
      {brain::kReadyStampFile, "ready stamp", brain::ready_stamp_text(4242, 9, hash), {"pid", "generation", "exe_hash"},
       [&](const std::string& text) {
         // The generation and the hash come from separate readers, and both must survive the extra
         // member.
         return brain::ready_generation(text) == 9u && brain::ready_exe_hash(text) == hash;
       }},
  };

  // Reads the plain text before the extended one, so a failure of the second alone points at the
  // added member and not at the shape itself.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.file) + " " + row.shape);
    auto value = json::parse(row.written);
    ASSERT_TRUE(value);
    ASSERT_TRUE(value->is_object());
    for (const auto& field : row.load_bearing) EXPECT_TRUE(value->contains(field)) << field;
    EXPECT_TRUE(row.reads_the_same(row.written));
    EXPECT_TRUE(row.reads_the_same(with_additive_field(row.written)));
  }
  // A stamp of the version before the hash still gives its generation, and no hash.
  EXPECT_EQ(brain::ready_generation(R"({"pid":1,"generation":9})"), 9u);
  EXPECT_EQ(brain::ready_exe_hash(R"({"pid":1,"generation":9})"), std::nullopt);

  // The list and the table cover each other.
  for (auto file : PRE_READY_DURABLE_FILES) {
    // Three rows share the trial record's file name, so this asks for at least one matching row,
    // not exactly one. Listing a new file without adding its row fails here.
    EXPECT_TRUE(std::any_of(std::begin(rows), std::end(rows), [&](const Row& r) { return r.file == file; }))
        << file << " is listed but has no row here";
  }
  for (const auto& row : rows) {
    EXPECT_NE(std::find(PRE_READY_DURABLE_FILES.begin(), PRE_READY_DURABLE_FILES.end(), row.file),
              PRE_READY_DURABLE_FILES.end())
        << row.file << " has a row but is not listed";
  }
}

// ---- planning ------------------------------------------------------------------------------

TEST(Planning, ClassesOfTheCompatibilityNumbers) {
  // The class depends on two questions in order. An ABI different from the broker's, higher or
  // lower, is breaking. Otherwise an IPC version below the floor is broker-compatible, and one at
  // or above it is brain-only.
  const auto current = broker_compat_current();
  EXPECT_EQ(current, (BrokerCompat{1, 1, 1}));
  EXPECT_EQ(current.brain_ipc_version, ipc::PROTOCOL_VERSION);
  EXPECT_EQ(current.brain_ipc_floor, ipc::MIN_SUPPORTED_VERSION);
  // Both IPC numbers are 3 and the ABI stays 1, which leaves room below the floor: IPC 2 with ABI
  // 1 needs a broker change, while IPC 3 does not.
  const BrokerCompat raised{3, 3, 1};

  struct Case {
    BrokerCompat compat;
    std::uint32_t ipc;
    std::uint32_t abi;
    UpdateClass expected;
  };
  const Case cases[] = {
      {current, 1, 1, UpdateClass::BrainOnly},
      {current, 6, 1, UpdateClass::BrainOnly},  // newer brain, still accepted
      {current, 1, 2, UpdateClass::BrokerBreaking},
      {current, 0, 1, UpdateClass::BrokerCompatible},
      {raised, 2, 1, UpdateClass::BrokerCompatible},
      {raised, 3, 1, UpdateClass::BrainOnly},       // at the floor
      {raised, 2, 2, UpdateClass::BrokerBreaking},  // the ABI outranks the IPC version
      {raised, 9, 0, UpdateClass::BrokerBreaking},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.compat.classify(c.ipc, c.abi), c.expected) << c.ipc << "," << c.abi;
    // The plan keeps the candidate's numbers, not the broker's, next to the class worked out from
    // them.
    EXPECT_EQ(UpdatePlan::make(c.compat, c.ipc, c.abi), (UpdatePlan{c.ipc, c.abi, c.expected}));
  }
  EXPECT_NE(UpdatePlan::make(current, 1, 2).update_class, UpdateClass::BrainOnly);

  std::ostringstream out;
  out << UpdatePlan::make(raised, 2, 1);
  EXPECT_EQ(out.str(), "UpdatePlan { brain_ipc_version: 2, broker_resource_abi: 1, class: BrokerCompatible }");
}

TEST(Planning, VerifiedCandidatesBecomePlansAndTheFirstFailedCheckWins) {
  const auto policy = base_policy();
  const auto compat = broker_compat_current();
  const std::string kLinux = "x86_64-unknown-linux-gnu";
  const std::string kWindows = "x86_64-pc-windows-msvc";

  // The digest comes from bytes named here, apart from the bytes handed to planning, so a case can
  // make the two disagree under a valid signature.
  auto release = [](std::uint64_t version, std::string_view signed_bytes, std::uint32_t abi = 1) {
    auto m = base_metadata();
    m.version = version;
    m.artifact_sha256 = sha256_hex(signed_bytes);
    m.broker_resource_abi = abi;
    return kSigner.release(m);
  };
  // Returns unsigned metadata, so each case chooses which key signs it.
  auto linux_set = [&](std::uint64_t version, std::uint32_t abi) {
    auto m = set_metadata_for(version, {{kLinux, "linux binary"}});
    m.artifacts.at(kLinux).broker_resource_abi = abi;
    return m;
  };
  // The local entry declares ABI 1, the foreign one ABI 2.
  auto mixed_set = [&] {
    auto m = set_metadata_for(7, {{kLinux, "linux binary"}, {kWindows, "windows binary"}});
    m.artifacts.at(kWindows).broker_resource_abi = 2;
    m.artifacts.at(kWindows).brain_ipc_version = 4;
    return kSigner.set(m);
  };

  struct Case {
    std::string name;
    std::function<Verdict<UpdatePlan>()> plan;
    std::string expected;  // the plan's class, or the refusal's debug form
  };
  // Several cases break more than one rule on purpose, and the expected text shows which check
  // runs first: the envelope, then the platform entry for a set, then the digest. Release 4 over
  // wrong bytes therefore reports the rollback, not the mismatch.
  const Case cases[] = {
      {"release 6 over its bytes", [&] { return plan_verified(compat, release(6, "new binary"), bytes("new binary"), policy); },
       "BrainOnly"},
      {"release 6 declaring ABI 2",
       [&] { return plan_verified(compat, release(6, "new binary", 2), bytes("new binary"), policy); },
       "BrokerBreaking"},
      {"release 4", [&] { return plan_verified(compat, release(4, "new binary"), bytes("new binary"), policy); },
       "Rollback { current: 5, candidate: 4 }"},
      {"release 6 over other bytes",
       [&] { return plan_verified(compat, release(6, "the signed bytes"), bytes("different bytes"), policy); },
       "ArtifactMismatch { signed: \"" + sha256_hex(std::string_view("the signed bytes")) + "\", actual: \"" +
           sha256_hex(std::string_view("different bytes")) + "\" }"},
      {"release 4 over other bytes: the envelope first",
       [&] { return plan_verified(compat, release(4, "the signed bytes"), bytes("different bytes"), policy); },
       "Rollback { current: 5, candidate: 4 }"},
      {"a set given as a release",
       [&] {
         // The signature is valid for this text, so the refusal comes from the shape: a set keeps
         // its digests per platform and has none at the top level.
         auto s = kSigner.set(linux_set(6, 1));
         return plan_verified(compat, {s.metadata_json, s.signature_hex}, bytes("linux binary"), policy);
       },
       "Malformed(\"missing field `artifact_sha256`\")"},
      {"Linux-only set for Linux",
       [&] {
         return plan_verified_update_set(compat, kSigner.set(linux_set(6, 1)), kLinux, bytes("linux binary"), policy);
       },
       "BrainOnly"},
      {"Linux-only set for Windows",
       [&] {
         // The bytes match the Linux entry, yet the Windows request is refused, so another
         // platform's entry is never used in its place.
         return plan_verified_update_set(compat, kSigner.set(linux_set(6, 1)), kWindows, bytes("linux binary"), policy);
       },
       "NoArtifactForPlatform { platform: \"x86_64-pc-windows-msvc\" }"},
      {"Linux-only set for Windows with other bytes: the platform before the digest",
       [&] { return plan_verified_update_set(compat, kSigner.set(linux_set(6, 1)), kWindows, bytes("x"), policy); },
       "NoArtifactForPlatform { platform: \"x86_64-pc-windows-msvc\" }"},
      {"Linux-only set by another key for Windows: the envelope before the platform",
       [&] {
         // Signer, platform and bytes are all wrong here, and only the signature is reported.
         return plan_verified_update_set(compat, kOtherSigner.set(linux_set(6, 1)), kWindows, bytes("x"), policy);
       },
       "BadSignature"},
      {"Linux set over other bytes",
       [&] { return plan_verified_update_set(compat, kSigner.set(linux_set(6, 1)), kLinux, bytes("x"), policy); },
       "ArtifactMismatch { signed: \"" + sha256_hex(std::string_view("linux binary")) + "\", actual: \"" +
           sha256_hex(std::string_view("x")) + "\" }"},
      {"verified set 7 whose entry declares ABI 2",
       [&] {
         // A breaking class is not a refusal. The plan still comes back, and acting on the class
         // is left to the caller.
         return plan_verified_update_set(compat, kSigner.set(linux_set(7, 2)), kLinux, bytes("linux binary"), policy);
       },
       "BrokerBreaking"},
      {"set 5 is a rollback",
       [&] {
         // An equal version counts as a rollback too: the candidate has to be above the current 5,
         // not merely at it.
         return plan_verified_update_set(compat, kSigner.set(linux_set(5, 1)), kLinux, bytes("linux binary"), policy);
       },
       "Rollback { current: 5, candidate: 5 }"},
      {"the numbers of the chosen platform only",
       [&] { return plan_verified_update_set(compat, mixed_set(), kLinux, bytes("linux binary"), policy); },
       "BrainOnly"},
      {"the other platform of that set",
       [&] { return plan_verified_update_set(compat, mixed_set(), kWindows, bytes("windows binary"), policy); },
       "BrokerBreaking"},
  };
  for (const auto& c : cases) {
    auto verdict = c.plan();
    if (verdict) {
      // One string column serves both results, so a case expecting a refusal also fails if a plan
      // comes back, and the reverse.
      EXPECT_EQ(std::string(debug_name(verdict->update_class)), c.expected) << c.name;
    } else {
      EXPECT_EQ(verdict.error().debug_form(), c.expected) << c.name;
    }
  }
  // A plan carries the chosen entry's own numbers.
  auto windows = plan_verified_update_set(compat, mixed_set(), kWindows, bytes("windows binary"), policy);
  ASSERT_TRUE(windows);
  // IPC 4 is above the floor of 1 and would be brain-only by itself. ABI 2 against the broker's 1
  // decides the class.
  EXPECT_EQ(*windows, (UpdatePlan{4, 2, UpdateClass::BrokerBreaking}));
}

TEST(Planning, AStagedSetIsPlannedFromWhatTheCacheLoads) {
  TempDir dir;
  const ReleaseCache cache(dir.path());
  const std::string local(local_platform());
  // On a machine whose own platform is the second key, the map keeps the first entry, so the local
  // bytes stay "local build" and the test still holds.
  const std::map<std::string, std::string> artifacts{{local, "local build"}, {"aarch64-apple-darwin", "mac build"}};
  // The signed digests and the staged bytes come from the same map, so they agree by construction.
  ASSERT_TRUE(cache.stage_update_set(set_for(6, artifacts), artifact_bytes(artifacts)));
  auto staged = cache.staged_update();
  // A staged update need not be a set, so both the value and its set are checked before use.
  ASSERT_TRUE(staged && staged->set());
  auto artifact = cache.load_artifact_for_platform(local);
  ASSERT_TRUE(artifact);
  // Plans from the set and bytes the cache gave back, not from the originals, so a change made
  // while storing or loading would show up as a refusal.
  auto plan = plan_verified_update_set(broker_compat_current(), *staged->set(), local, *artifact, base_policy());
  ASSERT_TRUE(plan) << plan.error().debug_form();
  EXPECT_EQ(*plan, (UpdatePlan{1, 1, UpdateClass::BrainOnly}));
}

}  // namespace
}  // namespace kiv::update
