// Adapter-update planning: what may be done about an update of each adapter,
// by the avenue its manifest's [update] section declares, without running
// anything and without touching the network.
//
//   delegated   the adapter's own updater is handed its `command`, but only
//               when that updater verifies what it installs
//               (`self_verifies`): `Delegate`, else a skip;
//   file_pull   a payload the caller fetched must verify against the
//               adapter's own `signing_key` (signature over the exact
//               metadata text, then the artifact's digest): `Verified` or
//               `Rejected`. The key is checked before the payload: a
//               malformed key is `Rejected` even without a payload. No
//               revocation, key id, channel, expiry or version rule applies,
//               and the daemon's own release trust plays no part;
//   gh_release  managed by the command-line side: always a skip.
//
// `ripple` plans a list of adapters in order, one outcome each, one never
// stopping the others; `ripple_registered` plans every active adapter of the
// registry, oldest registration first (ties keep the registry's order, by
// name), with no payload, so a registered adapter never comes out
// `Verified`. Nothing here fails: every problem is an outcome. Pure apart
// from `ripple_registered`'s one read of the registry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/base/enumeration.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/update/release.hpp"
#include "kiv/update/verdict.hpp"

namespace kiv::update {

// A candidate adapter release the caller has already fetched.
struct AdapterPayload {
  SignedRelease release;
  Bytes artifact;  // the bytes whose SHA-256 the metadata signs
  friend bool operator==(const AdapterPayload&, const AdapterPayload&) = default;
};

// Why an adapter is left alone.
enum class SkipReason : std::uint8_t {
  NoAvenue = 0,                 // the manifest has no [update] section
  UnverifiableDelegated = 1,    // delegated, and its updater does not verify
  DelegatedMissingCommand = 2,  // delegated and self-verifying, but no command
  FilePullMissingKey = 3,       // file_pull without a signing key
  NoPayload = 4,                // file_pull with a valid key, and no payload given
  GhReleaseManaged = 5,         // gh_release: the command-line side manages it
};

std::ostream& operator<<(std::ostream& out, SkipReason reason);

class AdapterUpdateOutcome {
 public:
  // Run this command: the adapter's own, self-verifying updater.
  struct Delegate {
    std::string command;
    friend bool operator==(const Delegate&, const Delegate&) = default;
  };
  // A payload or key was offered and failed verification.
  struct Rejected {
    RejectReason reason;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };
  struct Skipped {
    SkipReason reason = SkipReason::NoAvenue;
    friend bool operator==(const Skipped&, const Skipped&) = default;
  };
  // The payload verified; the metadata of the verified release.
  struct Verified {
    ReleaseMetadata metadata;
    friend bool operator==(const Verified&, const Verified&) = default;
  };

  using Value = std::variant<Delegate, Rejected, Skipped, Verified>;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  AdapterUpdateOutcome(V&& value) : value_(std::forward<V>(value)) {}  // NOLINT: a variant converts implicitly

  const Value& value() const { return value_; }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value_);
  }

  // Delegate("upd"), Rejected(BadSignature), Skipped(NoPayload),
  // Verified(ReleaseMetadata { version: 2, ... }).
  std::string debug_form() const;

  friend bool operator==(const AdapterUpdateOutcome&, const AdapterUpdateOutcome&) = default;

 private:
  Value value_;
};

std::ostream& operator<<(std::ostream& out, const AdapterUpdateOutcome& outcome);

[[nodiscard]] AdapterUpdateOutcome plan_adapter_update(const runtime::Update& section,
                                                       const AdapterPayload* payload = nullptr);

// One adapter to plan: its name, its [update] section and a payload, if any.
struct RippleEntry {
  std::string name;
  runtime::Update section;
  std::optional<AdapterPayload> payload;
};

using AdapterPlans = std::vector<std::pair<std::string, AdapterUpdateOutcome>>;

[[nodiscard]] AdapterPlans ripple(const std::vector<RippleEntry>& entries);
[[nodiscard]] AdapterPlans ripple_registered(const std::filesystem::path& registry_root);

}  // namespace kiv::update

namespace kiv::record {

template <>
struct EnumNames<update::SkipReason> {
  static constexpr std::array<std::string_view, 6> text{
      "NoAvenue", "UnverifiableDelegated", "DelegatedMissingCommand", "FilePullMissingKey", "NoPayload",
      "GhReleaseManaged"};
  static constexpr std::array<std::string_view, 6> display = text;
};

}  // namespace kiv::record
