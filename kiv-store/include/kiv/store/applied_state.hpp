// The applied-state record of a self-update, and the two outcome files
// beside it in the update stage folder.
//
// When the apply step swaps the executable in place, the new brain runs on
// trial and is then promoted or rolled back to the previous executable. The
// record in "applied-state.json" carries that trial through its phases
// (applied-pending, then applied or rolled-back), so the outcome survives
// restarts of the daemon and stays readable by the previous version after a
// rollback. "last-outcome.json" notes the last apply outcome as text and
// "applied.json" names the version currently applied.
//
// The three phases, "applied.json" and "last-outcome.json" are declared
// records (kiv/base/record.hpp). The record is written as compact JSON, tag
// first and the fields in their declared order; `prior_version` is always written, as null when absent.
// Reading accepts the keys in any order, skips unknown keys and reads a
// missing or null `prior_version` as absent; every other field is required,
// and a repeated key, an unknown or missing phase or a field of the wrong
// type make the whole file read as no record. A file that does not read is
// left in place (a later version may have written it). The readers never
// fail and never log; a file above `kMaxAppliedFileBytes` reads as nothing
// without being read.
//
// Writers hold `<file>.lock` beside the file from the write of the temporary
// file to the rename, so the apply step and the daemon never tear each
// other's write; a reader sees the old record or the new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "kiv/base/json.hpp"
#include "kiv/base/record.hpp"
#include "kiv/platform/fs.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kAppliedStateFile = "applied-state.json";
inline constexpr std::string_view kLastOutcomeFile = "last-outcome.json";
inline constexpr std::string_view kAppliedVersionFile = "applied.json";
// The folder under the home that holds these files and the staged update.
inline constexpr std::string_view kUpdateStageDir = "update";
// Far above any record these files hold (about 200 bytes); a larger file is
// not this system's and is not read into memory.
inline constexpr std::size_t kMaxAppliedFileBytes = 64 * 1024;

// A candidate written in place and not yet settled by its trial.
struct AppliedPending {
  std::uint64_t version = 0;                   // the version on trial
  std::string rollback_binary;                 // the previous executable, kept beside it
  std::uint64_t candidate_started_ms = 0;      // when the apply step handed it over
  std::optional<std::uint64_t> prior_version;  // the version applied before, when known

  friend bool operator==(const AppliedPending&, const AppliedPending&) = default;
};

// A candidate that passed its trial.
struct Applied {
  std::uint64_t version = 0;

  friend bool operator==(const Applied&, const Applied&) = default;
};

// A candidate that failed its trial; the previous executable runs instead.
struct RolledBack {
  std::uint64_t quarantine_version = 0;  // the version that failed; not applied again
  std::uint64_t running_version = 0;     // the version the rollback binary runs
  std::string rollback_binary;           // the executable that runs after the rollback

  friend bool operator==(const RolledBack&, const RolledBack&) = default;
};

using AppliedRecord = std::variant<AppliedPending, Applied, RolledBack>;

// "applied.json": the version currently applied; other keys are ignored.
struct AppliedVersion {
  std::uint64_t version = 0;

  friend bool operator==(const AppliedVersion&, const AppliedVersion&) = default;
};

// "last-outcome.json": the last apply outcome as text.
struct LastOutcome {
  std::string outcome;

  friend bool operator==(const LastOutcome&, const LastOutcome&) = default;
};

json::Json applied_record_to_json(const AppliedRecord& record);
[[nodiscard]] json::Result<AppliedRecord> applied_record_from_json(const json::Json& value);

// Debug forms: the variant's name with every field.
std::ostream& operator<<(std::ostream& out, const AppliedPending& record);
std::ostream& operator<<(std::ostream& out, const Applied& record);
std::ostream& operator<<(std::ostream& out, const RolledBack& record);

// The record in the stage folder, or nothing when there is none or it does
// not read. Never fails.
std::optional<AppliedRecord> applied_state(const fs::path& stage_dir);

// Creates the stage folder when needed and replaces the record, whatever
// phase it held. A `rollback_binary` that is not valid UTF-8 cannot be
// written as JSON text and is refused (invalid_input) before anything is
// written.
[[nodiscard]] platform::FsResult<> record_applied_state(const fs::path& stage_dir,
                                                        const AppliedRecord& record);

// Settles the trial of `pending_version`: replaces the record with `settled`
// only while it is still the applied-pending record of that version (checked
// under the writers' lock), so a newer apply is never overwritten by the end
// of an older trial. True when the record was replaced.
[[nodiscard]] platform::FsResult<bool> settle_applied_state(const fs::path& stage_dir,
                                                            std::uint64_t pending_version,
                                                            const AppliedRecord& settled);

// Writes "last-outcome.json" = {"outcome": text}, creating the stage folder.
[[nodiscard]] platform::FsResult<> record_outcome(const fs::path& stage_dir,
                                                  std::string_view outcome);

// The `version` of "applied.json", or nothing when the file is absent, not
// JSON, or has no unsigned 64-bit `version`. Never fails.
std::optional<std::uint64_t> applied_version(const fs::path& stage_dir);

// Writes "applied.json" = {"version": version}, creating the stage folder:
// the version that passed its trial, so the next apply knows the version
// that ran before it.
[[nodiscard]] platform::FsResult<> record_applied_version(const fs::path& stage_dir,
                                                          std::uint64_t version);

// Where the apply step keeps the executable it moved aside for version N:
// beside `exe`, named `<exe file name>.old-<N>` ("kiv-binary" standing in
// for a path without a file name).
fs::path rollback_binary_path(const fs::path& exe, std::uint64_t version);

}  // namespace kiv::store

namespace kiv::record {

template <>
struct Record<store::AppliedPending> {
  using R = store::AppliedPending;
  static constexpr std::string_view name = "AppliedPending";
  static constexpr auto fields = std::tuple{
      required("version", &R::version),
      required("rollback_binary", &R::rollback_binary),
      required("candidate_started_ms", &R::candidate_started_ms),
      // Always written, null when absent; missing (older writers) or null
      // reads as absent.
      defaulted("prior_version", &R::prior_version),
  };
};

template <>
struct Record<store::Applied> {
  using R = store::Applied;
  static constexpr std::string_view name = "Applied";
  static constexpr auto fields = std::tuple{required("version", &R::version)};
};

template <>
struct Record<store::RolledBack> {
  using R = store::RolledBack;
  static constexpr std::string_view name = "RolledBack";
  static constexpr auto fields = std::tuple{
      required("quarantine_version", &R::quarantine_version),
      required("running_version", &R::running_version),
      required("rollback_binary", &R::rollback_binary),
  };
};

template <>
struct Record<store::AppliedVersion> {
  using R = store::AppliedVersion;
  static constexpr std::string_view name = "AppliedVersion";
  static constexpr auto fields = std::tuple{required("version", &R::version)};
};

template <>
struct Record<store::LastOutcome> {
  using R = store::LastOutcome;
  static constexpr std::string_view name = "LastOutcome";
  static constexpr auto fields = std::tuple{required("outcome", &R::outcome)};
};

}  // namespace kiv::record
