// The release trust policy: which Ed25519 keys may sign releases, which key
// ids are revoked, which channel the node follows, the version a candidate
// must exceed and the time at which expiry is judged.
//
// A policy is built from the release keys compiled into the build, overlaid
// by the trust file "release-keys.json". The overlay fails closed: a trust
// file that is missing or damaged never widens trust. Only an intact file
// adds keys, revokes ids or changes the channel.
//
// Revocations outlive a damaged trust file: every load of an intact file
// records its revoked ids in "release-keys.revoked.json" beside it (written
// atomically, and only when they changed), and a load that finds the trust
// file missing, unreadable or damaged keeps those recorded revocations, so a
// revoked built-in key is not trusted again because the file that revoked it
// was broken. An intact file stays the authority: an id it no longer revokes
// is lifted.
//
// Lines on standard error:
//   RELEASE_KEY_BAD:builtin:<id> — skipped (not a valid key)
//   RELEASE_KEY_BAD:<id> — skipped (not a valid key)
//   RELEASE_KEYS_DAMAGED:<path>: <reason> — built-in keys only, <n> remembered revocation(s) kept
//   RELEASE_REVOCATIONS_UNSAVED: <path>: <error>   (the record could not be written; this load
//                                                  still applies the trust file's revocations)
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "kiv/base/crypto.hpp"
#include "kiv/update/release.hpp"
#include "kiv/update/verdict.hpp"

namespace kiv::update {

inline constexpr std::string_view kDefaultChannel = "stable";
inline constexpr std::string_view kReleaseKeysFile = "release-keys.json";
inline constexpr std::string_view kRememberedRevocationsFile = "release-keys.revoked.json";
inline constexpr std::string_view kReleaseKeyBadTag = "RELEASE_KEY_BAD";
inline constexpr std::string_view kReleaseKeysDamagedTag = "RELEASE_KEYS_DAMAGED";
inline constexpr std::string_view kRevocationsUnsavedTag = "RELEASE_REVOCATIONS_UNSAVED";

// An Ed25519 public key that `parse_verifying_key` accepted: 32 bytes that
// encode a point of the prime-order subgroup.
class VerifyingKey {
 public:
  const crypto::Key32& bytes() const { return bytes_; }
  friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;

 private:
  explicit VerifyingKey(const crypto::Key32& bytes) : bytes_(bytes) {}
  friend std::expected<VerifyingKey, RejectReason> parse_verifying_key(std::string_view hex);
  crypto::Key32 bytes_;
};

// A key as hex text (either case): the decoder's message, "public key is
// {} bytes, want 32", or "not a valid Ed25519 public key", each as
// `Malformed`.
[[nodiscard]] std::expected<VerifyingKey, RejectReason> parse_verifying_key(std::string_view hex);

struct ReleasePolicy {
  std::string channel{kDefaultChannel};
  std::map<std::string, VerifyingKey, KeyIdOrder> trusted_keys;
  // Refused whether or not they are trusted; verification looks here first.
  KeyIdSet revoked_keys;
  std::uint64_t current_version = 0;
  std::uint64_t now_ms = 0;
  friend bool operator==(const ReleasePolicy&, const ReleasePolicy&) = default;
};

// One entry of a built-in key table.
struct BuiltinReleaseKey {
  std::string_view id;
  std::string_view public_key_hex;
};

// The release keys compiled into this build, in table order: the primary
// release signing key, then the recovery key that keeps releases verifiable
// when the primary is revoked. The values are a build setting (one CMake
// cache value per id).
extern const std::array<BuiltinReleaseKey, 2> BUILTIN_RELEASE_KEYS;

// The built-in table overlaid by a trust file record: built-ins first, then
// the file's keys in id order (a file key replaces a built-in of its id; a
// key that does not parse is skipped with its RELEASE_KEY_BAD line and
// leaves what was there), the file's revoked ids, its channel or "stable".
[[nodiscard]] ReleasePolicy release_policy_from(std::span<const BuiltinReleaseKey> builtin,
                                                const ReleaseKeysFile& file, std::uint64_t current_version,
                                                std::uint64_t now_ms);

// Reads the trust file at `path` and builds the policy over the built-in
// table; never fails (see the header comment for a file that is missing or
// damaged).
[[nodiscard]] ReleasePolicy load_release_policy(const std::filesystem::path& path, std::uint64_t current_version,
                                                std::uint64_t now_ms);
// The same over another table (tests bring their own keys).
[[nodiscard]] ReleasePolicy load_release_policy(const std::filesystem::path& path,
                                                std::span<const BuiltinReleaseKey> builtin,
                                                std::uint64_t current_version, std::uint64_t now_ms);

// "release-keys.revoked.json" in the trust file's folder.
std::filesystem::path remembered_revocations_path(const std::filesystem::path& trust_file);

}  // namespace kiv::update
