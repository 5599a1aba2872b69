// Release records: the signed envelopes that carry a release or an update
// set, the metadata they sign, the trust file "release-keys.json", and the
// lower-case hex and SHA-256 helpers the whole update pipeline shares.
//
// Every record is declared once (kiv/base/record.hpp) and read by the strict
// JSON codec: a repeated key, a missing required key, a wrong type, a
// negative or fractional number and a number above the field's width refuse
// the whole document with the reader's message; keys a record does not know
// are skipped. Records are written compact, keys in declaration order.
//
// An envelope keeps `metadata_json` byte for byte as received: the signature
// covers exactly those bytes, so nothing re-serialises the metadata before it
// is checked (kiv/update/verify.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kiv/base/json.hpp"
#include "kiv/base/record.hpp"

namespace kiv::update {

// ---- helpers -----------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Two lower-case hex digits per byte, high nibble first; empty for no bytes.
std::string hex_encode(ByteView bytes);

// Upper- and lower-case digits, mixed freely; nothing is trimmed. The length
// is checked first ("hex length 3 is odd"), then the first byte in text order
// that is not a digit ends decoding ("non-hex byte 0x7a").
[[nodiscard]] std::expected<Bytes, std::string> hex_decode(std::string_view text);

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(ByteView bytes);
std::string sha256_hex(std::string_view bytes);

// ---- records -----------------------------------------------------------------------

// A single release: the metadata text and a detached Ed25519 signature over
// its exact bytes, as 128 hex digits.
struct SignedRelease {
  std::string metadata_json;
  std::string signature_hex;
  friend bool operator==(const SignedRelease&, const SignedRelease&) = default;
};

// An update set: the same envelope around an `UpdateSetMetadata` text.
struct SignedUpdateSet {
  std::string metadata_json;
  std::string signature_hex;
  friend bool operator==(const SignedUpdateSet&, const SignedUpdateSet&) = default;
};

struct ReleaseMetadata {
  std::uint64_t version = 0;
  std::string channel;
  std::uint64_t expires_at_ms = 0;
  std::string key_id;
  std::string artifact_sha256;
  std::uint32_t brain_ipc_version = 0;
  std::uint32_t broker_resource_abi = 0;
  std::string product_version;  // "" when missing; always written
  friend bool operator==(const ReleaseMetadata&, const ReleaseMetadata&) = default;
};

// One platform's build inside an update set.
struct UpdateArtifactMetadata {
  std::string artifact_sha256;
  std::uint32_t brain_ipc_version = 0;
  std::uint32_t broker_resource_abi = 0;
  std::optional<std::string> asset_name;
  friend bool operator==(const UpdateArtifactMetadata&, const UpdateArtifactMetadata&) = default;
};

// Where an update set was built; informational, every field optional.
struct UpdateSetProvenance {
  std::optional<std::string> git_commit;
  std::optional<bool> git_dirty;
  std::optional<std::string> build_host;
  std::optional<std::uint64_t> build_timestamp_ms;
  friend bool operator==(const UpdateSetProvenance&, const UpdateSetProvenance&) = default;
};

struct UpdateSetMetadata {
  std::uint64_t version = 0;
  std::string channel;
  std::uint64_t expires_at_ms = 0;
  std::string key_id;
  // Platform key (a target triple) to its artifact; ordered by the bytes of
  // the key, and written in that order.
  std::map<std::string, UpdateArtifactMetadata> artifacts;
  std::optional<UpdateSetProvenance> provenance;
  std::string product_version;
  friend bool operator==(const UpdateSetMetadata&, const UpdateSetMetadata&) = default;
};

// Key ids compare byte for byte, case-sensitively. The named order keeps the
// JSON codec of a set of ids this package's own.
struct KeyIdOrder {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a < b; }
};
using KeyIdSet = std::set<std::string, KeyIdOrder>;

// The trust file "release-keys.json". Each key is optional; a missing key or
// a null reads as empty.
struct ReleaseKeysFile {
  std::map<std::string, std::string> keys;  // key id to 64 hex digits
  KeyIdSet revoked;                         // a repeated id is held once
  std::optional<std::string> channel;
  friend bool operator==(const ReleaseKeysFile&, const ReleaseKeysFile&) = default;
};

// The revocations last seen in an intact trust file, kept beside it in
// "release-keys.revoked.json" so that they outlive a damaged trust file
// (kiv/update/policy.hpp).
struct RememberedRevocations {
  KeyIdSet revoked;
  friend bool operator==(const RememberedRevocations&, const RememberedRevocations&) = default;
};

// ---- reading and writing -----------------------------------------------------------

// Parses one record from its JSON text, or gives the reader's message.
template <class T>
[[nodiscard]] std::expected<T, std::string> parse_record(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error().message));
  auto record = json::decode<T>(*value);
  if (!record) return std::unexpected(std::move(record.error().message));
  return std::move(*record);
}

// The compact JSON text of a record.
template <class T>
std::string write_record(const T& record) {
  return json::to_compact(json::encode(record));
}

}  // namespace kiv::update

// A set of key ids is a JSON array of strings; reading collapses repeats,
// writing gives the ids in ascending order.
template <>
struct kiv::json::Codec<kiv::update::KeyIdSet> {
  static Result<kiv::update::KeyIdSet> decode(const Json& v);
  static Json encode(const kiv::update::KeyIdSet& ids);
};

namespace kiv::record {

template <>
struct Record<update::SignedRelease> {
  using R = update::SignedRelease;
  static constexpr std::string_view name = "SignedRelease";
  static constexpr auto fields = std::tuple{
      required("metadata_json", &R::metadata_json),
      required("signature_hex", &R::signature_hex),
  };
};

template <>
struct Record<update::SignedUpdateSet> {
  using R = update::SignedUpdateSet;
  static constexpr std::string_view name = "SignedUpdateSet";
  static constexpr auto fields = std::tuple{
      required("metadata_json", &R::metadata_json),
      required("signature_hex", &R::signature_hex),
  };
};

template <>
struct Record<update::ReleaseMetadata> {
  using R = update::ReleaseMetadata;
  static constexpr std::string_view name = "ReleaseMetadata";
  static constexpr auto fields = std::tuple{
      required("version", &R::version),
      required("channel", &R::channel),
      required("expires_at_ms", &R::expires_at_ms),
      required("key_id", &R::key_id),
      required("artifact_sha256", &R::artifact_sha256),
      required("brain_ipc_version", &R::brain_ipc_version),
      required("broker_resource_abi", &R::broker_resource_abi),
      defaulted("product_version", &R::product_version),
  };
};

template <>
struct Record<update::UpdateArtifactMetadata> {
  using R = update::UpdateArtifactMetadata;
  static constexpr std::string_view name = "UpdateArtifactMetadata";
  static constexpr auto fields = std::tuple{
      required("artifact_sha256", &R::artifact_sha256),
      required("brain_ipc_version", &R::brain_ipc_version),
      required("broker_resource_abi", &R::broker_resource_abi),
      optional("asset_name", &R::asset_name),
  };
};

template <>
struct Record<update::UpdateSetProvenance> {
  using R = update::UpdateSetProvenance;
  static constexpr std::string_view name = "UpdateSetProvenance";
  static constexpr auto fields = std::tuple{
      optional("git_commit", &R::git_commit),
      optional("git_dirty", &R::git_dirty),
      optional("build_host", &R::build_host),
      optional("build_timestamp_ms", &R::build_timestamp_ms),
  };
};

template <>
struct Record<update::UpdateSetMetadata> {
  using R = update::UpdateSetMetadata;
  static constexpr std::string_view name = "UpdateSetMetadata";
  static constexpr auto fields = std::tuple{
      required("version", &R::version),
      required("channel", &R::channel),
      required("expires_at_ms", &R::expires_at_ms),
      required("key_id", &R::key_id),
      required("artifacts", &R::artifacts),
      optional("provenance", &R::provenance),
      defaulted("product_version", &R::product_version),
  };
};

template <>
struct Record<update::ReleaseKeysFile> {
  using R = update::ReleaseKeysFile;
  static constexpr std::string_view name = "ReleaseKeysFile";
  // A null `keys` or `revoked` reads as empty, like a missing one.
  static constexpr bool null_as_absent = true;
  static constexpr auto fields = std::tuple{
      defaulted("keys", &R::keys, when_empty),
      defaulted("revoked", &R::revoked, when_empty),
      optional("channel", &R::channel),
  };
};

template <>
struct Record<update::RememberedRevocations> {
  using R = update::RememberedRevocations;
  static constexpr std::string_view name = "RememberedRevocations";
  static constexpr auto fields = std::tuple{
      defaulted("revoked", &R::revoked),
  };
};

}  // namespace kiv::record
