// The staged release cache: the one folder in which a fetched update waits
// until the apply step takes it, together with the apply outcome note and the
// applied-state record of the update's trial (kiv/update/update.hpp).
//
// It holds one staged update at a time: a single release ("release.json" and
// "artifact.bin", optionally stamped with the platform it was fetched for in
// "platform.json"), or an update set ("release.json" and one
// "artifacts/<key>.bin" per platform). The cache stores and offers; it never
// verifies signatures, digests, channels or expiry: verification runs on
// what it offers (kiv/update/verify.hpp, kiv/update/update.hpp).
//
// Every file is replaced whole by the store's atomic write, and a stage
// writes its artifacts first, "release.json" after them and the stamp last,
// so a stage cut short at any step is never offered as a complete, matching
// pair: either nothing is offered, or the previous envelope is offered with
// artifacts whose digests it does not sign, or a single without its stamp.
// A half-written artifact lives only in a temporary file that no reader
// looks at. Each stage replaces whatever was staged before; nothing ever
// deletes "release.json".
//
// Readers never fail and never log: a missing, torn, corrupt or oversized
// stage offers nothing. Writers stop at the first failing step and return its
// error; what they refuse up front (an artifact above `kMaxArtifactBytes`, a
// platform key whose file name would not fit the folder, text that cannot be
// JSON) is refused before anything on disk changes, so the previous stage is
// kept whole.
//
// Platform keys come from unverified metadata. A key names a file only
// through `platform_artifact_path`, which keeps ASCII letters, digits, '-',
// '.' and '_' and turns every other character into '_', so no key reaches
// outside the "artifacts" folder.
//
// No lock, no state beyond the folder's path; the fetcher and the apply step
// each use it from one thread, and a reader in another thread or process
// sees whole old or whole new files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "kiv/base/record.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/store/applied_state.hpp"
#include "kiv/update/release.hpp"

namespace kiv::update {

namespace fs = std::filesystem;

inline constexpr std::string_view kStagedReleaseFile = "release.json";
inline constexpr std::string_view kStagedArtifactFile = "artifact.bin";
inline constexpr std::string_view kPlatformStampFile = "platform.json";
inline constexpr std::string_view kStagedArtifactsDir = "artifacts";
inline constexpr std::string_view kNoCompleteStagedUpdate = "no complete staged update";

// The largest "release.json" or "platform.json" read; a larger file is
// corrupt or foreign and is not read into memory.
inline constexpr std::size_t kMaxEnvelopeBytes = 4 * 1024 * 1024;
// The largest artifact staged or loaded: artifacts are held whole in memory.
inline constexpr std::size_t kMaxArtifactBytes = 512 * 1024 * 1024;
// The longest artifact file name: the atomic write puts "<name>.lock" and
// "<name>.tmp" beside it, and a name in a folder has at most 255 bytes.
inline constexpr std::size_t kMaxArtifactFileNameBytes = 255 - 5;

// "platform.json": the platform a single was fetched for.
struct PlatformStamp {
  std::string platform;
  friend bool operator==(const PlatformStamp&, const PlatformStamp&) = default;
};

// What the cache offers: the envelope of a staged single or of a staged
// update set, with the exact `metadata_json` and `signature_hex` read from
// "release.json".
class StagedUpdate {
 public:
  using Value = std::variant<SignedRelease, SignedUpdateSet>;

  StagedUpdate(SignedRelease single) : value_(std::move(single)) {}  // NOLINT: the variant converts
  StagedUpdate(SignedUpdateSet set) : value_(std::move(set)) {}      // NOLINT: the variant converts

  const Value& value() const { return value_; }
  // The envelope of each variant, or null.
  const SignedRelease* single() const { return std::get_if<SignedRelease>(&value_); }
  const SignedUpdateSet* set() const { return std::get_if<SignedUpdateSet>(&value_); }
  const std::string& metadata_json() const;

  // Unverified reads of the metadata's top-level keys, for gating and
  // labelling before verification: nothing when the text is not JSON (a
  // repeated key included), the key is missing or of another type.
  // `version`: an integer that fits 64 unsigned bits (-1 and 1.5 give none).
  std::optional<std::uint64_t> version() const;
  std::optional<std::string> channel() const;
  // Nothing for the empty string.
  std::optional<std::string> product_version() const;

  friend bool operator==(const StagedUpdate&, const StagedUpdate&) = default;

 private:
  Value value_;
};

// "Single(SignedRelease { metadata_json: \"..\", signature_hex: \"..\" })",
// "Set(SignedUpdateSet { .. })".
std::string debug_text(const StagedUpdate& staged);
std::ostream& operator<<(std::ostream& out, const StagedUpdate& staged);

// "artifacts/<name>.bin", relative to the cache folder: the key decoded as
// UTF-8 (one invalid byte is one U+FFFD), every character other than an
// ASCII letter, an ASCII digit, '-', '.' or '_' replaced by one '_'.
// "x86_64-pc-windows-msvc" maps to "artifacts/x86_64-pc-windows-msvc.bin".
fs::path platform_artifact_path(std::string_view platform_key);

// How the staging writers replace one file; the default is the store's
// atomic write. Tests put a writer here that fails at a chosen step.
using StageWriteFn = std::function<platform::FsResult<>(const fs::path& target, ByteView bytes)>;

// A platform key to its artifact bytes, ordered by key.
using PlatformArtifacts = std::map<std::string, Bytes>;

class ReleaseCache {
 public:
  // Stores the path; touches nothing on disk (each writer creates the folder).
  explicit ReleaseCache(fs::path folder);
  ReleaseCache(fs::path folder, StageWriteFn write);

  const fs::path& folder() const { return folder_; }

  // ---- staging (the release fetcher) ----

  // Stages a single: removes the "artifacts" folder and the stamp, writes
  // "artifact.bin", then "release.json".
  [[nodiscard]] platform::FsResult<> stage(const SignedRelease& release, ByteView artifact) const;
  // `stage`, then "platform.json" holding the key. When the stamp's write
  // fails, an unstamped single stays staged and the error is returned.
  [[nodiscard]] platform::FsResult<> stage_for_platform(const SignedRelease& release, ByteView artifact,
                                                        std::string_view platform_key) const;
  // Stages a set: creates "artifacts", removes "artifact.bin" and the stamp,
  // writes each platform's file in ascending key order, then "release.json".
  // Files an earlier set left for keys this set lacks stay. Two keys that map
  // to one file share it: the later key's bytes are what both load.
  [[nodiscard]] platform::FsResult<> stage_update_set(const SignedUpdateSet& set,
                                                      const PlatformArtifacts& artifacts) const;

  // ---- reading (the apply step) ----

  // The staged envelope when its artifact part is there: a set while at
  // least one key of its metadata's `artifacts` has its file, a single while
  // "artifact.bin" exists. Otherwise nothing.
  std::optional<StagedUpdate> staged_update() const;
  // The staged single only.
  std::optional<SignedRelease> staged() const;
  std::optional<std::uint64_t> staged_version() const;
  std::optional<std::string> staged_channel() const;
  // "artifact.bin" whole; a missing file is the system's not-found error.
  [[nodiscard]] platform::FsResult<Bytes> load_artifact() const;
  // Nothing offered: not-found "no complete staged update". A set: that
  // key's file (the key need not be listed). A single: "artifact.bin", the
  // key ignored (the caller checks `platform_stamp`).
  [[nodiscard]] platform::FsResult<Bytes> load_artifact_for_platform(std::string_view platform_key) const;
  std::optional<std::string> platform_stamp() const;

  // ---- the trial record and outcome files (kiv/store/applied_state.hpp) ----

  [[nodiscard]] platform::FsResult<> record_applied_state(const store::AppliedRecord& record) const;
  std::optional<store::AppliedRecord> applied_state() const;
  [[nodiscard]] platform::FsResult<> record_outcome(std::string_view outcome) const;
  std::optional<std::uint64_t> applied_version() const;

 private:
  [[nodiscard]] platform::FsResult<> write(const fs::path& target, ByteView bytes) const;

  fs::path folder_;
  StageWriteFn write_;
};

// The cache folder of the current home: `<home>/update`, where the brain
// supervisor reads the applied-state record.
fs::path default_release_cache_dir();

}  // namespace kiv::update

namespace kiv::record {

template <>
struct Record<update::PlatformStamp> {
  using R = update::PlatformStamp;
  static constexpr std::string_view name = "PlatformStamp";
  static constexpr auto fields = std::tuple{required("platform", &R::platform)};
};

}  // namespace kiv::record
