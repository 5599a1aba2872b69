// The apply step against a real broker on a private socket: every refusal
// leaves the seat, the trial record and the stage as they were; an apply
// swaps the seat, keeps the previous executable beside it, records the trial
// and raises the supervisor's restart signal without touching a session; a
// failed record write puts the seat back; the seat never goes missing while
// applies run; and the seat file, the outcome's texts and the digest the
// supervisor compares a candidate with.
#include "kiv/update/applyhost.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/log_testing.hpp"
#include "kiv/brain/restart.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/store/applied_state.hpp"
#include "kiv/testing/broker_fixture.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/record_golden.hpp"
#include "kiv/testing/scripted_broker.hpp"
#include "kiv/testing/temp_home.hpp"
#include "release_fixture.hpp"

namespace kiv::update {
namespace {

using kiv::testing::read_file;
using kiv::testing::write_file;
using testing::kSigner;

// Far past any test run.
constexpr std::uint64_t kFarFuture = 4'102'444'800'000;
// Stands for a platform other than the host's, so the cases built on it need a local_platform()
// that gives a different string.
constexpr std::string_view kForeign = "x86_64-pc-windows-msvc";

std::string local() { return std::string(local_platform()); }

// The digest is computed from the artifact's text, so a release built here matches its bytes until
// a test replaces the staged file. Version 7 becomes product version "0.7.0"; an abi of 2 instead
// of 1 is what makes apply answer RefusedClass(BrokerBreaking).
ReleaseMetadata metadata_for(std::uint64_t version, std::string_view artifact, std::uint32_t abi = 1) {
  auto m = testing::base_metadata();
  m.version = version;
  m.expires_at_ms = kFarFuture;
  m.artifact_sha256 = sha256_hex(artifact);
  m.broker_resource_abi = abi;
  m.product_version = fmt::format("0.{}.0", version);
  return m;
}

// Sets no product version, which is why applying a set reports an empty one. The abi is written
// into every entry, so the local platform's entry carries it whichever platforms are listed.
UpdateSetMetadata set_metadata(std::uint64_t version, const std::map<std::string, std::string>& listed,
                               std::uint32_t abi = 1) {
  auto m = testing::set_metadata_for(version, listed);
  m.expires_at_ms = kFarFuture;
  for (auto& [key, entry] : m.artifacts) entry.broker_resource_abi = abi;
  return m;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code form of the iterator turns a folder that cannot be opened into an empty list
  // instead of an exception.
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path().filename().string());
  // Directory iteration has no defined order; sorting lets the tests compare whole lists with ==.
  std::ranges::sort(out);
  return out;
}

// An absent file gives nullopt and an empty file gives "", so a before-and-after comparison also
// notices a file that was created or removed.
std::optional<std::string> text_if_any(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return read_file(path);
}

// The socket name and the broker come from the base class, and no broker runs until a test calls
// serve(). Tests arrange a stage and a seat, call apply(), then read the seat's folder and the
// cache folder back.
class ApplyTest : public broker::fixture::BrokerTest {
 protected:
  // Gives each test a seat holding "OLD" with mode 0755 and a trust file that lists the signer's
  // key as "rel-2026", the id its releases are signed under. The member initialisers have already
  // run, so the paths are usable here.
  ApplyTest() {
    fs::create_directories(bin_);
    write_file(seat_, "OLD");
    fs::permissions(seat_, fs::perms(0755));
    write_file(keys_, fmt::format(R"({{"keys":{{"rel-2026":"{}"}}}})", kSigner.public_hex()));
  }

  // Serves the broker with a restart signal wired, as the daemon does.
  void serve(bool wire = true) {
    start();
    // With wire false the broker still answers the restart request, but there is no signal for it
    // to raise, and the outcome then carries restart_honored false.
    if (wire) {
      // ASSERT_TRUE returns from this helper alone; the test that called it carries on, already
      // marked as failed. The staging helpers below behave the same way.
      ASSERT_TRUE(broker_->state().wire_restart_signal(signal_));
    }
  }

  // The stamp names the platform that a single release was staged for. Passing nullopt takes the
  // unstamped path, which apply rejects, and passing kForeign makes a release meant for another
  // node.
  void stage_single(std::uint64_t version, std::string_view artifact, std::optional<std::string> stamp = local(),
                    std::uint32_t abi = 1) {
    const auto release = kSigner.release(metadata_for(version, artifact, abi));
    if (stamp) {
      ASSERT_TRUE(cache_.stage_for_platform(release, bytes_of(artifact), *stamp));
    } else {
      ASSERT_TRUE(cache_.stage(release, bytes_of(artifact)));
    }
  }

  // The signed metadata and the staged files are separate arguments so that they can disagree: a
  // case can stage a local file that the signed set does not list.
  void stage_set(const UpdateSetMetadata& metadata, const std::map<std::string, std::string>& files) {
    PlatformArtifacts artifacts;
    for (const auto& [key, text] : files) artifacts.emplace(key, bytes_of(text));
    ASSERT_TRUE(cache_.stage_update_set(kSigner.set(metadata), artifacts));
  }

  std::expected<ApplyOutcome, std::string> apply(const ApplyOptions& options = {}) {
    return apply_staged(cache_, keys_, seat_, name_, options);
  }
  // Takes another seat path, for the case whose path is not valid UTF-8; the fixture's own seat
  // must then stay untouched as well.
  std::expected<ApplyOutcome, std::string> apply_at(const fs::path& seat) {
    return apply_staged(cache_, keys_, seat, name_, {});
  }

  // Asks through the brain's own function, on the same signal object that serve() hands to the
  // broker.
  bool restart_raised() { return brain::take_restart_request(*signal_); }

  // Files and locks, not disks: the applies' flushes cost nothing here.
  kiv::testing::TempDir dir_{"kiv-apply", kiv::testing::ScratchMedium::memory};
  // The members from here to cache_ are built from dir_ or from one another, and members are
  // initialised in declaration order, so dir_ must stay above them and bin_ above seat_.
  fs::path bin_ = dir_.path() / "bin";
  fs::path seat_ = bin_ / "kiv-binary";
  fs::path keys_ = dir_.path() / "release-keys.json";
  // The cache lives outside bin_, so a listing of bin_ shows just the seat and what an apply puts
  // beside it.
  ReleaseCache cache_{dir_.path() / "update"};
  std::shared_ptr<brain::RestartSignal> signal_ = brain::new_restart_signal();
};

// ---- refusals and failures before the swap --------------------------------------------------

struct Untouched {
  // Taken after a case is arranged and before apply runs. The record and the outcome are kept as
  // raw file text, so even a rewrite that parses to the same value but is spelled differently
  // would show.
  std::optional<StagedUpdate> staged;
  std::optional<std::string> record;
  std::optional<std::string> outcome;
};

TEST_F(ApplyTest, RefusalsLeaveSeatRecordAndStageAsTheyWere) {
  const auto update_dir = cache_.folder();
  // Arranges the state after a failed trial: the rollback file is named after the quarantined
  // version, not the running one. rolled_back(7, 6) writes "kiv-binary.old-7" for a node that went
  // back to version 6.
  const auto rolled_back = [&](std::uint64_t quarantined, std::uint64_t running) {
    const auto rollback = rollback_binary_path(seat_, quarantined);
    write_file(rollback, "GOOD");
    ASSERT_TRUE(cache_.record_applied_state(
        store::RolledBack{quarantined, running, rollback.string()}));
  };
  // A non-empty failure means that apply must return an error starting with that text; otherwise
  // it must return an outcome matching the debug form. An empty seat means the fixture's seat.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string outcome;         // the debug form, or its start when it ends in '*'
    std::string failure = {};    // the start of the failure text instead
    ApplyOptions options = {};
    fs::path seat = {};
  };
  const std::string evil_actual = sha256_hex(std::string_view("EVIL BYTES"));
  // The lambdas capture by reference and run later, inside the loop, after the previous case has
  // been cleared away.
  std::vector<Case> cases = {
      {"nothing staged, no trust file", [&] { fs::remove(keys_); }, "NoUpdate"},
      {"the quarantined version",
       [&] {
         // The staged version equals the quarantined one. 7 is newer than the running 6, so the
         // version order alone would let it through.
         rolled_back(7, 6);
         stage_single(7, "v7");
       },
       "Quarantined { version: 7 }"},
      {"a broker-breaking single", [&] { stage_single(8, "v8", local(), 2); }, "RefusedClass(BrokerBreaking)"},
      {"a broker-breaking set",
       [&] { stage_set(set_metadata(12, {{local(), "v12"}}, 2), {{local(), "v12"}}); },
       "RefusedClass(BrokerBreaking)"},
      {"an artifact replaced after staging",
       [&] {
         // Staging sees matching bytes and a good signature; the file is changed afterwards. The
         // mismatch can be found only if apply hashes the staged file again instead of relying on
         // the check made at staging.
         stage_single(9, "GOOD BYTES");
         write_file(update_dir / kStagedArtifactFile, "EVIL BYTES");
       },
       "Rejected(\"ArtifactMismatch { signed: \\\"" + sha256_hex(std::string_view("GOOD BYTES")) +
           "\\\", actual: \\\"" + evil_actual + "\\\" }\")"},
      {"no trust file: only the built-in keys",
       [&] {
         // Without the trust file the built-in keys still apply, and they do not include
         // "rel-2026", hence UnknownKey. The next case empties the built-in keys too and gets the
         // separate "unprovisioned" answer.
         fs::remove(keys_);
         stage_single(9, "v9");
       },
       "Rejected(\"UnknownKey(\\\"rel-2026\\\")\")"},
      {"no key at all", [&] { fs::remove(keys_); stage_single(9, "v9"); },
       "Rejected(\"release-keys.json unprovisioned (no trusted keys)\")", {}, ApplyOptions{.builtin_keys = {}}},
      {"an unstamped single", [&] { stage_single(9, "v9", std::nullopt); }, "Rejected(\"staged single release has no platform stamp*"},
      {"a single for another platform", [&] { stage_single(9, "v9", std::string(kForeign)); },
       fmt::format("Rejected(\"staged single targets platform {}, not this node's {}*", kForeign, local())},
      {"a set without the local platform's file",
       [&] { stage_set(set_metadata(11, {{std::string(kForeign), "w"}}), {{std::string(kForeign), "w"}}); }, "",
       fmt::format("staged artifact for {}: ", local())},
      {"a set with the local file but no entry for it",
       [&] { stage_set(set_metadata(11, {{std::string(kForeign), "w"}}), {{std::string(kForeign), "w"}, {local(), "l"}}); },
       fmt::format("Rejected(\"NoArtifactForPlatform {{ platform: \\\"{}\\\" }}\")", local())},
      {"older than the applied version",
       [&] {
         // The version a candidate must beat comes from a different source in this case and the
         // next two: the recorded applied version (6), the build's own release (6), and the
         // version running after a rollback (7). The middle case stages 6 against 6, so an equal
         // version is refused as well.
         ASSERT_TRUE(store::record_applied_version(update_dir, 6));
         stage_single(5, "v5");
       },
       "Rejected(\"Rollback { current: 6, candidate: 5 }\")"},
      {"not newer than this build's release",
       [&] { stage_single(6, "v6"); }, "Rejected(\"Rollback { current: 6, candidate: 6 }\")", {},
       ApplyOptions{.build_release = 6}},
      {"older than what runs after a rollback",
       [&] {
         // Quarantined is 8 and running is 7. Candidate 6 is not the quarantined version, so it
         // gets past that check and is refused for being older than 7.
         rolled_back(8, 7);
         stage_single(6, "v6");
       },
       "Rejected(\"Rollback { current: 7, candidate: 6 }\")"},
      {"a rollback binary that is gone",
       [&] {
         // Version 9 is newer than both 8 and 7, so the missing file is all that stops it. After a
         // rollback that file holds the working build, which a new trial would need as its own
         // rollback file.
         rolled_back(8, 7);
         fs::remove(rollback_binary_path(seat_, 8));
         stage_single(9, "v9");
       },
       "", "rollback binary missing: " + rollback_binary_path(seat_, 8).string()},
      {"a rollback binary elsewhere",
       [&] {
         // The named path lies one folder above the seat and no file is written there, yet the
         // error is about its place and not about a missing file, so the place is checked first.
         ASSERT_TRUE(cache_.record_applied_state(store::RolledBack{8, 7, (dir_.path() / "kiv-binary.old-8").string()}));
         stage_single(9, "v9");
       },
       "", "rollback binary " + (dir_.path() / "kiv-binary.old-8").string() + " is not a rollback file beside"},
      {"a seat path that is not UTF-8", [&] { stage_single(9, "v9"); }, "", "seat path is not valid UTF-8: ", {},
       bin_ / "kiv-\xff"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh cache folder and the seat holding "OLD".
    fs::remove_all(update_dir);
    // Some cases delete the trust file, so it is written again before each one.
    write_file(keys_, fmt::format(R"({{"keys":{{"rel-2026":"{}"}}}})", kSigner.public_hex()));
    // Clears rollback files such as "kiv-binary.old-7" left by an earlier case. The seat is not
    // rewritten, because each case ends by checking that it still holds "OLD". names_in returns a
    // finished list, so removing files during the loop is harmless.
    for (const auto& name : names_in(bin_)) {
      if (name != "kiv-binary") fs::remove(bin_ / name);
    }
    // One broker, started on the first pass, serves the whole table.
    if (!broker_) serve();
    // Must run before the snapshot below, because arranging writes the stage and sometimes the
    // trial record. Otherwise the test would take its own setup for a change made by apply.
    c.arrange();
    const Untouched before{cache_.staged_update(), text_if_any(update_dir / store::kAppliedStateFile),
                           text_if_any(update_dir / store::kLastOutcomeFile)};
    const auto bin_before = names_in(bin_);

    const auto result = c.seat.empty() ? apply(c.options) : apply_at(c.seat);
    if (!c.failure.empty()) {
      ASSERT_FALSE(result) << result->debug_form();
      EXPECT_TRUE(result.error().starts_with(c.failure)) << result.error();
    } else {
      ASSERT_TRUE(result) << result.error();
      // The trailing '*' is cut off and the rest compared as a prefix, for messages whose tail the
      // table does not spell out.
      if (c.outcome.ends_with('*')) {
        EXPECT_TRUE(result->debug_form().starts_with(c.outcome.substr(0, c.outcome.size() - 1))) << *result;
      } else {
        EXPECT_EQ(result->debug_form(), c.outcome);
      }
    }
    // These checks run for errors and refusals alike. Comparing the names in bin_ also catches a
    // rollback or temporary file left behind beside an unchanged seat.
    EXPECT_EQ(read_file(seat_), "OLD");
    EXPECT_EQ(names_in(bin_), bin_before);
    EXPECT_EQ(cache_.staged_update(), before.staged);
    EXPECT_EQ(text_if_any(update_dir / store::kAppliedStateFile), before.record);
    EXPECT_EQ(text_if_any(update_dir / store::kLastOutcomeFile), before.outcome);
    EXPECT_FALSE(restart_raised());
  }
}

TEST_F(ApplyTest, NoBrokerListeningTouchesNothing) {
  // serve() is left out here. The staged release is otherwise fit to apply, so the untouched
  // folder shows that apply connects to the broker before it swaps the seat or writes the trial
  // record.
  stage_single(13, "v13");
  const auto staged = cache_.staged_update();
  const auto result = apply();
  ASSERT_FALSE(result) << result->debug_form();
  // The last of 300 attempts: nothing listens on the socket's name.
  EXPECT_TRUE(result.error().starts_with("broker connect: ")) << result.error();
  EXPECT_EQ(read_file(seat_), "OLD");
  EXPECT_EQ(names_in(bin_), std::vector<std::string>{"kiv-binary"});
  EXPECT_EQ(cache_.staged_update(), staged);
  EXPECT_FALSE(cache_.applied_state());
  EXPECT_FALSE(fs::exists(cache_.folder() / store::kLastOutcomeFile));
}

// ---- applies ---------------------------------------------------------------------------------------

TEST_F(ApplyTest, SingleLandsBesideThePreviousExecutableWhileSessionsRun) {
  serve();
  // Opened before the apply; the check at the end compares the pointer, so a session that was
  // closed and reopened under the same id would fail.
  const auto session = open_session("agent-a");
  // 6 is the version that the candidate 7 must beat, and it comes back below as the trial's
  // prior_version.
  ASSERT_TRUE(store::record_applied_version(cache_.folder(), 6));
  // A leftover of an earlier attempt at the rollback file gives way.
  write_file(rollback_binary_path(seat_, 7), "LEFTOVER");
  stage_single(7, "NEW BINARY");

  // Together with a second reading of the clock after the apply, this brackets
  // candidate_started_ms without assuming how long the apply takes.
  const auto before = brain::now_ms();
  auto result = apply();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, ApplyOutcome(ApplyOutcome::AppliedPending{7, "0.7.0", true}));

  EXPECT_EQ(read_file(seat_), "NEW BINARY");
  // An unreadable mode becomes 0 and fails as a mismatch. The staged bytes must end up executable,
  // or the next start from the seat would fail.
  EXPECT_EQ(platform::file_mode(seat_).value_or(0), 0755u);
  EXPECT_TRUE(platform::is_executable_file(seat_));
  EXPECT_EQ(read_file(bin_ / "kiv-binary.old-7"), "OLD");
  // No temporary or lock file stays beside the seat.
  EXPECT_EQ(names_in(bin_), (std::vector<std::string>{"kiv-binary", "kiv-binary.old-7"}));

  const auto record = cache_.applied_state();
  // ASSERT and not EXPECT, because the std::get below throws when the record holds another
  // alternative.
  ASSERT_TRUE(record && std::holds_alternative<store::AppliedPending>(*record));
  const auto& pending = std::get<store::AppliedPending>(*record);
  EXPECT_EQ(pending.version, 7u);
  EXPECT_EQ(pending.rollback_binary, (bin_ / "kiv-binary.old-7").string());
  EXPECT_GE(pending.candidate_started_ms, before);
  EXPECT_LE(pending.candidate_started_ms, brain::now_ms());
  EXPECT_EQ(pending.prior_version, std::optional<std::uint64_t>(6));
  EXPECT_EQ(read_file(cache_.folder() / store::kLastOutcomeFile), R"({"outcome":"apply-pending"})");

  EXPECT_TRUE(restart_raised());
  EXPECT_EQ(broker_->state().sessions().count(), 1u);
  EXPECT_EQ(broker_->state().sessions().find(session->id), session);
  // The candidate stays staged.
  EXPECT_EQ(cache_.staged_version(), std::optional<std::uint64_t>(7));
}

TEST_F(ApplyTest, SetLandsTheLocalPlatformsBytes) {
  serve();
  // Both platforms are listed and staged with different bytes, so the seat's content shows which
  // entry was chosen.
  stage_set(set_metadata(11, {{local(), "local build"}, {std::string(kForeign), "foreign build"}}),
            {{local(), "local build"}, {std::string(kForeign), "foreign build"}});
  auto result = apply();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->debug_form(), "AppliedPending { version: 11, product_version: \"\", restart_honored: true }");
  EXPECT_EQ(read_file(seat_), "local build");
  // A set's rollback file takes the set's version, 11, just as a single's takes its release
  // version.
  EXPECT_EQ(read_file(bin_ / "kiv-binary.old-11"), "OLD");
  EXPECT_TRUE(restart_raised());
}

TEST_F(ApplyTest, AfterARollbackTheFailedBuildNeverBecomesTheRollbackFile) {
  serve();
  // v8 failed its trial: the seat holds it, and the brain runs v7 from
  // "kiv-binary.old-8".
  write_file(seat_, "FAILED v8");
  write_file(rollback_binary_path(seat_, 8), "GOOD v7");
  fs::permissions(rollback_binary_path(seat_, 8), fs::perms(0755));
  ASSERT_TRUE(store::record_applied_version(cache_.folder(), 7));
  ASSERT_TRUE(cache_.record_applied_state(store::RolledBack{8, 7, rollback_binary_path(seat_, 8).string()}));

  // The same version that just failed is staged again. It must be refused as quarantined, or the
  // node would return to the build it rolled back from.
  stage_single(8, "FAILED v8");
  auto again = apply();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->debug_form(), "Quarantined { version: 8 }");

  stage_single(9, "GOOD v9");
  auto result = apply();
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->is<ApplyOutcome::AppliedPending>()) << *result;
  EXPECT_EQ(read_file(seat_), "GOOD v9");
  // The copy comes from the binary named in the rolled-back record, not from the seat. Copying the
  // seat would have put "FAILED v8" here, and a failed trial of v9 would then fall back to a build
  // already known to fail.
  EXPECT_EQ(read_file(rollback_binary_path(seat_, 9)), "GOOD v7");
  // The rolled-back record's binary stays until the new trial settles.
  EXPECT_EQ(read_file(rollback_binary_path(seat_, 8)), "GOOD v7");
  const auto record = cache_.applied_state();
  ASSERT_TRUE(record && std::holds_alternative<store::AppliedPending>(*record));
  EXPECT_EQ(std::get<store::AppliedPending>(*record).rollback_binary, rollback_binary_path(seat_, 9).string());
  EXPECT_EQ(std::get<store::AppliedPending>(*record).prior_version, std::optional<std::uint64_t>(7));
}

TEST_F(ApplyTest, AnApplyKeepsItsRollbackFileAndTheNewestBeforeIt) {
  serve();
  for (int n : {3, 5, 6}) write_file(rollback_binary_path(seat_, n), fmt::format("v{}", n));
  // Names the apply step never gives, and a folder, are not its to remove.
  write_file(bin_ / "kiv-binary.old-05", "not ours");
  write_file(bin_ / "kiv-binary.old-6.bak", "not ours");
  write_file(bin_ / "other.old-2", "not ours");
  // This name has the exact form of a rollback file and 4 is older than 6, so being a folder is
  // all that keeps it from removal.
  fs::create_directories(bin_ / "kiv-binary.old-4");
  const std::vector<std::string> not_ours = {"kiv-binary.old-05", "kiv-binary.old-4", "kiv-binary.old-6.bak",
                                             "other.old-2"};
  // Adds the names that must survive to a step's expected ones and sorts, to match the order
  // names_in returns.
  const auto with = [&](std::vector<std::string> names) {
    names.insert(names.end(), not_ours.begin(), not_ours.end());
    std::ranges::sort(names);
    return names;
  };

  // A refusal removes nothing.
  stage_single(7, "v7", std::string(kForeign));
  auto refused = apply();
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_TRUE(refused->is<ApplyOutcome::Rejected>()) << *refused;
  EXPECT_EQ(names_in(bin_), with({"kiv-binary", "kiv-binary.old-3", "kiv-binary.old-5", "kiv-binary.old-6"}));

  stage_single(7, "v7");
  auto applied = apply();
  ASSERT_TRUE(applied && applied->is<ApplyOutcome::AppliedPending>()) << (applied ? applied->debug_form() : applied.error());
  // Of 3, 5 and 6 just the newest, 6, stays beside the new 7. The next apply adds 8, keeps 7 and
  // drops 6.
  EXPECT_EQ(names_in(bin_), with({"kiv-binary", "kiv-binary.old-6", "kiv-binary.old-7"}));
  EXPECT_EQ(read_file(rollback_binary_path(seat_, 6)), "v6");
  EXPECT_EQ(read_file(rollback_binary_path(seat_, 7)), "OLD");

  stage_single(8, "v8");
  applied = apply();
  ASSERT_TRUE(applied && applied->is<ApplyOutcome::AppliedPending>()) << (applied ? applied->debug_form() : applied.error());
  EXPECT_EQ(names_in(bin_), with({"kiv-binary", "kiv-binary.old-7", "kiv-binary.old-8"}));
  // The seat held "v7" when version 8 was applied, so "old-8" holds version 7: the number names
  // the trial that a file protects against, not the build inside it.
  EXPECT_EQ(read_file(rollback_binary_path(seat_, 8)), "v7");
  EXPECT_EQ(read_file(seat_), "v8");
}

TEST_F(ApplyTest, ABrokerWithoutRestartSignalIsReported) {
  serve(/*wire=*/false);
  stage_single(13, "v13");
  // Must exist before apply runs, or the line it looks for would already have been logged.
  log::LogCapture capture;
  auto result = apply();
  ASSERT_TRUE(result) << result.error();
  // A restart that was not honoured is not an error: the swap stands and the outcome says so
  // through its last field.
  EXPECT_EQ(*result, ApplyOutcome(ApplyOutcome::AppliedPending{13, "0.13.0", false}));
  EXPECT_EQ(read_file(seat_), "v13");
  EXPECT_THAT(capture.lines(), ::testing::Contains("UPDATE_APPLY: broker did not honour the brain restart"));
}

TEST_F(ApplyTest, AFailedTrialRecordPutsTheSeatBack) {
  serve();
  stage_single(7, "NEW BINARY");
  // Equal text could also come from a fresh copy. Comparing the file's identity afterwards shows
  // that the original file itself is back in the seat.
  const auto seat_id = platform::file_status(seat_).value().id;
  struct Fault {
    const char* what;
    std::function<bool()> arrange;  // false: the fault cannot be set up here
    std::function<void()> clear;
  };
  const auto update_dir = cache_.folder();
  const std::vector<Fault> faults = {
      {"a read-only cache folder",
       [&] {
         // Mode 0500 still allows reading the staged release, so the apply gets as far as writing
         // the trial record and fails there.
         fs::permissions(update_dir, fs::perms(0500));
         // A process that may write anyway (root) cannot see this fault.
         auto probe = platform::File::create_exclusive(update_dir / "probe", 0600);
         if (!probe) return true;
         // The probe could be created, so the fault has no effect for this user. The probe and the
         // mode are undone here because the loop skips clear() when arrange returns false.
         fs::remove(update_dir / "probe");
         fs::permissions(update_dir, fs::perms(0700));
         return false;
       },
       [&] { fs::permissions(update_dir, fs::perms(0700)); }},
      {"a folder where the record goes", [&] { fs::create_directory(update_dir / store::kAppliedStateFile); return true; },
       [&] { fs::remove(update_dir / store::kAppliedStateFile); }},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.what);
    if (!fault.arrange()) continue;
    auto result = apply();
    // Comes before the checks: a failed ASSERT leaves the test at once and would leave the folder
    // read-only, and applied_state() should not find the planted folder where the record belongs.
    fault.clear();
    ASSERT_FALSE(result) << result->debug_form();
    EXPECT_TRUE(result.error().starts_with("record trial (rolled back): ")) << result.error();
    EXPECT_EQ(read_file(seat_), "OLD");
    EXPECT_EQ(platform::file_status(seat_).value().id, seat_id);
    // The rollback file "kiv-binary.old-7" must be gone too, not just the seat restored.
    EXPECT_EQ(names_in(bin_), std::vector<std::string>{"kiv-binary"});
    EXPECT_FALSE(cache_.applied_state());
    EXPECT_FALSE(fs::exists(update_dir / store::kLastOutcomeFile));
    EXPECT_FALSE(restart_raised());
  }
}

TEST_F(ApplyTest, AFailedRestartLeavesTheSwapAndItsTrial) {
  // A broker that takes the request and hangs up before answering.
  auto scripted = std::make_unique<kiv::testing::ScriptedBroker>(name_);
  // Handles exactly one client and one request. The broker object is created before the thread
  // starts, so apply has something to connect to.
  std::thread broker([&] {
    scripted->accept_client();
    EXPECT_EQ(scripted->next_request().kind, "brain-restart");
    scripted.reset();
  });
  stage_single(7, "NEW BINARY");
  auto result = apply();
  // Joined before the first ASSERT, because returning from the test with a joinable std::thread
  // would end the whole process.
  broker.join();
  ASSERT_FALSE(result) << result->debug_form();
  EXPECT_TRUE(result.error().starts_with("binary swapped to v7, but the brain-restart trigger failed: "))
      << result.error();
  EXPECT_TRUE(result.error().ends_with("needs a one-time manual daemon restart to run the new code)"));
  EXPECT_EQ(read_file(seat_), "NEW BINARY");
  EXPECT_EQ(read_file(rollback_binary_path(seat_, 7)), "OLD");
  // Unlike after a failed record write, nothing is put back here: the new build is in the seat,
  // and the pending record has to stay so that the trial can be judged once the daemon restarts.
  EXPECT_TRUE(cache_.applied_state() && std::holds_alternative<store::AppliedPending>(*cache_.applied_state()));
  EXPECT_EQ(read_file(cache_.folder() / store::kLastOutcomeFile), R"({"outcome":"apply-pending"})");
}

TEST_F(ApplyTest, TheSeatIsAnExecutableAtEveryInstant) {
  serve();
  stage_single(7, "#!/bin/sh\nexit 0\n");
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> looks{0};
  std::atomic<std::uint64_t> missing{0};
  // Looks at the seat without pause while the applies run. A swap that removed the old file before
  // putting the new one in place would leave a gap that this loop can hit.
  std::thread watcher([&] {
    while (!done.load()) {
      if (!platform::is_executable_file(seat_)) missing.fetch_add(1);
      looks.fetch_add(1);
    }
  });
  std::string first_failure;
  // The same staged version 7 is applied up to 200 times. That works because the candidate stays
  // staged and a pending trial does not count as an applied version, so 7 is not refused as a
  // rollback.
  for (int i = 0; i < 200 && first_failure.empty(); ++i) {
    auto result = apply();
    // Failures are kept as text instead of asserted, because leaving the test here would destroy
    // the running watcher thread.
    if (!result) first_failure = fmt::format("apply {}: {}", i, result.error());
    else if (!result->is<ApplyOutcome::AppliedPending>()) first_failure = fmt::format("apply {}: {}", i, result->debug_form());
    (void)restart_raised();
  }
  done.store(true);
  watcher.join();
  EXPECT_EQ(first_failure, "");
  // Guards against a watcher that hardly ran: more looks than applies are needed before zero
  // misses means anything.
  EXPECT_GT(looks.load(), 200u);
  EXPECT_EQ(missing.load(), 0u);
}

// ---- what the supervisor and the command read -----------------------------------------------

TEST_F(ApplyTest, StagedArtifactHashIsTheLocalDigestOfTheStagedVersion) {
  // The digest is upper-cased before signing, so the signature covers the upper-case form and the
  // result must still come back in lower case.
  auto upper = metadata_for(7, "v7");
  // The cast to unsigned char is needed because std::toupper is undefined for negative values;
  // digits pass through unchanged.
  for (auto& c : upper.artifact_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string digest = sha256_hex(std::string_view("v7"));
  struct Case {
    const char* what;
    std::function<void()> stage;
    // The version the caller asks about, which need not be the staged one: with 7 staged, asking
    // for 8 gives nullopt and not the digest of 7.
    std::uint64_t asked;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nothing staged", [] {}, 7, std::nullopt},
      {"a stamped single, digest lower-cased",
       [&] { ASSERT_TRUE(cache_.stage_for_platform(kSigner.release(upper), bytes_of("v7"), local())); }, 7, digest},
      {"another version", [&] { stage_single(7, "v7"); }, 8, std::nullopt},
      {"an unstamped single", [&] { stage_single(7, "v7", std::nullopt); }, 7, std::nullopt},
      {"a single for another platform", [&] { stage_single(7, "v7", std::string(kForeign)); }, 7, std::nullopt},
      {"a set's local entry",
       [&] { stage_set(set_metadata(7, {{local(), "v7"}, {std::string(kForeign), "w"}}), {{local(), "v7"}}); }, 7,
       digest},
      {"a set without a local entry",
       [&] { stage_set(set_metadata(7, {{std::string(kForeign), "w"}}), {{std::string(kForeign), "w"}}); }, 7,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(cache_.folder());
    c.stage();
    EXPECT_EQ(staged_artifact_hash(cache_, c.asked), c.expected);
  }
}

TEST(ApplyOutcomeText, DebugFormsAndRefusalNotes) {
  using O = ApplyOutcome;
  // The debug form quotes and escapes the reason, while the note carries it raw after "rejected:".
  // NoUpdate, Quarantined and AppliedPending have no note.
  struct Case {
    ApplyOutcome outcome;
    std::string debug;
    std::optional<std::string> note;
  };
  const std::vector<Case> cases = {
      {O::NoUpdate{}, "NoUpdate", std::nullopt},
      {O::Rejected{"BadSignature"}, "Rejected(\"BadSignature\")", "rejected:BadSignature"},
      {O::Rejected{"UnknownKey(\"k\")"}, "Rejected(\"UnknownKey(\\\"k\\\")\")", "rejected:UnknownKey(\"k\")"},
      {O::RefusedClass{UpdateClass::BrokerBreaking}, "RefusedClass(BrokerBreaking)",
       "rejected:RefusedClass(BrokerBreaking)"},
      {O::RefusedClass{UpdateClass::BrokerCompatible}, "RefusedClass(BrokerCompatible)",
       "rejected:RefusedClass(BrokerCompatible)"},
      {O::Quarantined{7}, "Quarantined { version: 7 }", std::nullopt},
      {O::AppliedPending{7, "0.7.0", false},
       "AppliedPending { version: 7, product_version: \"0.7.0\", restart_honored: false }", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.outcome.debug_form(), c.debug);
    EXPECT_EQ(rejection_note(c.outcome), c.note) << c.debug;
  }
}

TEST(SeatFile, RecordsTheDaemonsExecutable) {
  kiv::testing::TempDir dir("kiv-seat");
  const auto cache = dir.path() / "update";
  const auto missing = read_seat(cache);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("no seat recorded in " + (cache / kSeatFile).string())) << missing.error();

  // The "update" folder does not exist yet, so write_seat has to create it.
  ASSERT_TRUE(write_seat(cache, "/opt/kiv/bin/kiv"));
  EXPECT_EQ(read_file(cache / kSeatFile), R"({"path":"/opt/kiv/bin/kiv"})");
  EXPECT_EQ(read_seat(cache).value_or(fs::path()), fs::path("/opt/kiv/bin/kiv"));

  // A path the record cannot hold removes the earlier record.
  const auto refused = write_seat(cache, "/opt/kiv/bin/kiv-\xff");
  // With the earlier record gone, a later apply fails with "no seat recorded" instead of swapping
  // the executable at an outdated path.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, platform::FsErrorKind::invalid_input);
  EXPECT_FALSE(fs::exists(cache / kSeatFile));

  // Well-formed JSON with an empty path is reported apart from a missing record.
  write_file(cache / kSeatFile, R"({"path":""})");
  EXPECT_EQ(read_seat(cache).error(), "the seat record " + (cache / kSeatFile).string() + " names no path");

  EXPECT_EQ(kiv::testing::written(SeatRecord{"/a b/\u00e9"}), R"({"path":"/a b/é"})");
  // Unknown fields are accepted, so a record with additional fields can still be read; a missing,
  // mistyped or repeated path is an error.
  kiv::testing::expect_outcomes<SeatRecord>({
      {R"({"path":"/k","future":1})", "ok"},
      {R"({})", "missing field `path`"},
      {R"({"path":7})", "invalid type: integer `7`, expected a string"},
      {R"({"path":"/a","path":"/b"})", "duplicate field `path`"},
  });
}

TEST(ApplyInHome, UsesTheRecordedSeatAndNotesARefusal) {
  kiv::testing::TempHome home;
  kiv::testing::TempDir runtime("kiv-rt");
  kiv::testing::ScopedEnv env;
  // Set before the first apply_in_home(), so that this test stays away from the runtime folder of
  // whoever runs it.
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  const auto no_seat = apply_in_home();
  ASSERT_FALSE(no_seat);
  EXPECT_TRUE(no_seat.error().starts_with("no seat recorded in ")) << no_seat.error();

  const auto seat = home.path() / "bin" / "kiv";
  write_file(seat, "OLD");
  // The cache folder is looked up while the temporary home is in force, so the seat is recorded
  // where apply_in_home() will read it.
  ASSERT_TRUE(write_seat(default_release_cache_dir(), seat));
  write_file(home.path() / kReleaseKeysFile, fmt::format(R"({{"keys":{{"rel-2026":"{}"}}}})", kSigner.public_hex()));
  const ReleaseCache cache(default_release_cache_dir());
  // Abi 2 makes this a broker-breaking release, which is refused without a broker; none is started
  // in this test.
  ASSERT_TRUE(cache.stage_for_platform(kSigner.release(metadata_for(8, "v8", 2)), bytes_of("v8"), local()));

  auto outcome = apply_in_home();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->debug_form(), "RefusedClass(BrokerBreaking)");
  // apply_staged leaves the outcome file alone on a refusal, as the table of refusals checks; the
  // note is written by apply_in_home. The raw string needs the delimiter j because its text
  // contains )" and would otherwise end there.
  EXPECT_EQ(read_file(default_release_cache_dir() / store::kLastOutcomeFile),
            R"j({"outcome":"rejected:RefusedClass(BrokerBreaking)"})j");
  EXPECT_EQ(read_file(seat), "OLD");
}

}  // namespace
}  // namespace kiv::update
