// The apply step: puts the update waiting in the staged release cache in
// place of the executable the daemon starts its brain from (the seat), while
// the broker and every session it hosts keep running, and hands the trial of
// the new executable to the brain supervisor through a brain restart.
//
// `apply_staged` refuses, touching nothing: no complete stage (`NoUpdate`),
// the version the last rollback quarantined (`Quarantined`), a candidate
// that the trust policy, its digest or its platform refuses, or that is not
// newer than what runs (`Rejected`, with the reason's structural debug
// form), and every class but brain-only (`RefusedClass`). What runs is the
// largest of the version "applied.json" names, the running version of a
// rolled-back record and this build's own release number, so no signed
// older release is ever put back in place.
//
// The swap keeps an executable at the seat at every instant: under the
// seat's write lock (`<seat>.lock` beside it) the candidate is written to
// `<seat>.tmp` with the seat's mode and flushed; `<seat>.old-<N>` becomes a
// second name of the previous executable (a hard link; a rename where the
// file system has none); then the temporary file is renamed over the seat.
// While the record is rolled-back the seat holds the build that failed its
// trial, so `<seat>.old-<N>` is made from the record's rollback binary
// instead, and the failed build never becomes a rollback binary. The trial
// record (applied-pending) is written next; when that write fails the seat
// is put back (`<seat>.old-<N>` renamed over it) and the step fails: a
// candidate never runs without its trial. Once the trial is recorded, older
// rollback files beside the seat go but the newest one (`kRollbackFilesKept`
// in all, this trial's counted). Only then is the outcome note written and
// the broker asked for the brain restart. The staged candidate is never
// removed.
//
// The broker is reached first (up to 300 attempts, 10 ms apart), before
// anything on disk changes, and its answer to the restart is awaited at most
// `kRestartAnswerWait`. A broker that has no restart signal answers that it
// did not honour the request: the outcome says so and the line
// "UPDATE_APPLY: broker did not honour the brain restart" is logged.
//
// The seat is the executable path the daemon captured when it started; the
// daemon records it in "seat" in the cache folder (`write_seat`), and the
// update-apply command reads it there (`apply_in_home`), never its own path.
//
// Failures are one-line texts naming the step that failed; refusals are
// outcomes. Synchronous and blocking on its caller's thread; two applies
// take turns on the seat's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "kiv/base/record.hpp"
#include "kiv/brain/client.hpp"
#include "kiv/update/policy.hpp"
#include "kiv/update/relcache.hpp"
#include "kiv/update/update.hpp"

namespace kiv::update {

inline constexpr std::string_view kApplyTag = "UPDATE_APPLY";
inline constexpr std::string_view kSeatFile = "seat";
inline constexpr std::string_view kRejectedNotePrefix = "rejected:";
inline constexpr unsigned kBrokerConnectAttempts = 300;
inline constexpr std::chrono::milliseconds kBrokerConnectPause{10};
inline constexpr std::chrono::seconds kRestartAnswerWait{10};
// The rollback files kept beside the seat after an apply: the trial's and
// the newest before it.
inline constexpr std::size_t kRollbackFilesKept = 2;

inline constexpr std::string_view kUnprovisionedText = "release-keys.json unprovisioned (no trusted keys)";
inline constexpr std::string_view kNoStampText =
    "staged single release has no platform stamp (pre-v0.3.2 / peer-propagated) \u2014 refusing a "
    "platform-blind single; re-fetch with `kiv update fetch` on v0.3.2+ (stages a platform-safe update set)";

// What `apply_staged` settled.
class ApplyOutcome {
 public:
  // The cache offers no complete staged update.
  struct NoUpdate {
    friend bool operator==(const NoUpdate&, const NoUpdate&) = default;
  };
  // Refused before anything was touched; the text says why.
  struct Rejected {
    std::string reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  // Verified, but not a brain-only update.
  struct RefusedClass {
    UpdateClass update_class = UpdateClass::BrainOnly;
    friend bool operator==(const RefusedClass&, const RefusedClass&) = default;
  };
  // The staged version is the one the last rollback quarantined.
  struct Quarantined {
    std::uint64_t version = 0;
    friend bool operator==(const Quarantined&, const Quarantined&) = default;
  };
  // The seat holds the candidate, its trial is recorded and the broker was
  // asked to restart the brain; `restart_honored` is the broker's answer.
  struct AppliedPending {
    std::uint64_t version = 0;
    std::string product_version;  // "" when the metadata has none
    bool restart_honored = false;
    friend bool operator==(const AppliedPending&, const AppliedPending&) = default;
  };

  using Value = std::variant<NoUpdate, Rejected, RefusedClass, Quarantined, AppliedPending>;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  ApplyOutcome(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: a variant converts implicitly

  const Value& value() const { return value_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }

  // NoUpdate, Rejected("..."), RefusedClass(BrokerBreaking),
  // Quarantined { version: 7 },
  // AppliedPending { version: 7, product_version: "0.7.0", restart_honored: true }.
  std::string debug_form() const;

  friend bool operator==(const ApplyOutcome&, const ApplyOutcome&) = default;

 private:
  Value value_;
};

std::ostream& operator<<(std::ostream& out, const ApplyOutcome& outcome);

// The note "last-outcome.json" keeps of a refusal that a peer should know
// of: "rejected:" and the reason of `Rejected`, or "rejected:" and the debug
// form of `RefusedClass` ("rejected:RefusedClass(BrokerBreaking)"). None for
// the other outcomes.
std::optional<std::string> rejection_note(const ApplyOutcome& outcome);

// This build's own release number (a build setting; 0 in development builds).
std::uint64_t build_release_number();

// What a caller may change of the step; the defaults are this build's.
struct ApplyOptions {
  std::span<const BuiltinReleaseKey> builtin_keys = BUILTIN_RELEASE_KEYS;
  std::uint64_t build_release = build_release_number();
};

// `<seat>.old-<N>` beside the seat ("kiv-binary" standing in for a file name
// that is missing or not UTF-8).
using store::rollback_binary_path;

// Connects to the broker and sends the hello in the brain role: up to 300
// attempts, 10 ms apart; the last attempt's error when none succeeds.
[[nodiscard]] std::expected<brain::BrainClient, platform::IoError> connect_broker_with_retry(std::string_view endpoint);

[[nodiscard]] std::expected<ApplyOutcome, std::string> apply_staged(const ReleaseCache& cache,
                                                                  const fs::path& keys_path, const fs::path& seat,
                                                                  std::string_view broker_endpoint,
                                                                  const ApplyOptions& options = {});

// The staged artifact's SHA-256 for `local_platform()`, lower-cased, while
// `version` is the staged version: a single's digest when it is stamped for
// this platform, a set's entry for this platform. None otherwise. What the
// brain supervisor compares a candidate's ready stamp with.
std::optional<std::string> staged_artifact_hash(const ReleaseCache& cache, std::uint64_t version);

// ---- the seat file -----------------------------------------------------------------------

// "seat" in the cache folder: the executable path the running daemon starts
// its brains from.
struct SeatRecord {
  std::string path;
  friend bool operator==(const SeatRecord&, const SeatRecord&) = default;
};

// Records `exe` as the seat (creating the cache folder). A path that is not
// UTF-8 cannot be recorded: any earlier record is removed and invalid_input
// returned, so no stale seat outlives the daemon that wrote it.
[[nodiscard]] platform::FsResult<> write_seat(const fs::path& cache_dir, const fs::path& exe);
// The recorded seat, or the reason there is none.
[[nodiscard]] std::expected<fs::path, std::string> read_seat(const fs::path& cache_dir);

// `apply_staged` for the current home: the cache `<home>/update`, the trust
// file `<home>/release-keys.json`, the seat its daemon recorded, the home's
// broker socket. A `rejection_note` of the outcome is written to
// "last-outcome.json" (a failed write is logged).
[[nodiscard]] std::expected<ApplyOutcome, std::string> apply_in_home();

}  // namespace kiv::update

namespace kiv::record {

template <>
struct Record<update::ApplyOutcome::Quarantined> {
  using R = update::ApplyOutcome::Quarantined;
  static constexpr std::string_view name = "Quarantined";
  static constexpr auto fields = std::tuple{required("version", &R::version)};
};

template <>
struct Record<update::ApplyOutcome::AppliedPending> {
  using R = update::ApplyOutcome::AppliedPending;
  static constexpr std::string_view name = "AppliedPending";
  static constexpr auto fields = std::tuple{
      required("version", &R::version),
      required("product_version", &R::product_version),
      required("restart_honored", &R::restart_honored),
  };
};

template <>
struct Record<update::SeatRecord> {
  using R = update::SeatRecord;
  static constexpr std::string_view name = "SeatRecord";
  static constexpr auto fields = std::tuple{required("path", &R::path)};
};

}  // namespace kiv::record
