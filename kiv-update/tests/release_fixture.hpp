// Test signers and releases: deterministic key pairs, envelopes signed over
// the exact metadata text, and the release that most cases start from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "kiv/base/crypto.hpp"
#include "kiv/update/policy.hpp"
#include "kiv/update/release.hpp"

namespace kiv::update::testing {

// A key pair from a fixed seed, so a failing case shows the same bytes every run.
struct Signer {
  crypto::Key32 secret;

  static Signer from_seed(std::uint8_t fill) {
    Signer out;
    out.secret.fill(fill);
    return out;
  }
  std::string public_hex() const { return hex_encode(crypto::ed25519_public_key(secret)); }
  VerifyingKey key() const { return *parse_verifying_key(public_hex()); }
  std::string sign_hex(std::string_view bytes) const {
    return hex_encode(crypto::ed25519_sign(secret, crypto::bytes_of(bytes)));
  }
  SignedRelease release(const std::string& metadata_json) const { return {metadata_json, sign_hex(metadata_json)}; }
  SignedRelease release(const ReleaseMetadata& metadata) const { return release(write_record(metadata)); }
  SignedUpdateSet set(const std::string& metadata_json) const { return {metadata_json, sign_hex(metadata_json)}; }
  SignedUpdateSet set(const UpdateSetMetadata& metadata) const { return set(write_record(metadata)); }
};

inline const Signer kSigner = Signer::from_seed(0x11);
inline const Signer kOtherSigner = Signer::from_seed(0x22);

inline const std::string kArtifact = "kiv brain build 6";

// Trusts kSigner as "rel-2026", pins "stable", current version 5, now 1000.
inline ReleasePolicy base_policy() {
  ReleasePolicy policy;
  policy.channel = "stable";
  policy.trusted_keys.insert_or_assign("rel-2026", kSigner.key());
  policy.current_version = 5;
  policy.now_ms = 1000;
  return policy;
}

// Version 6 on "stable", expiring at 10000, signed by "rel-2026", stating
// the digest of kArtifact and the compatibility numbers 1 and 1.
inline ReleaseMetadata base_metadata() {
  ReleaseMetadata m;
  m.version = 6;
  m.channel = "stable";
  m.expires_at_ms = 10000;
  m.key_id = "rel-2026";
  m.artifact_sha256 = sha256_hex(kArtifact);
  m.brain_ipc_version = 1;
  m.broker_resource_abi = 1;
  m.product_version = "0.6.0";
  return m;
}

inline ByteView bytes(std::string_view s) { return crypto::bytes_of(s); }

inline std::string text_of(ByteView b) { return std::string(b.begin(), b.end()); }

// `base_metadata` at `version`, stating the digest of `artifact`, signed by kSigner.
inline SignedRelease release_for(std::uint64_t version, std::string_view artifact) {
  auto m = base_metadata();
  m.version = version;
  m.artifact_sha256 = sha256_hex(artifact);
  return kSigner.release(m);
}

// An update set at `version` on "stable", expiring at 10000, signed by
// kSigner as "rel-2026": one entry per platform stating the digest of its
// bytes and the compatibility numbers 1 and 1.
inline UpdateSetMetadata set_metadata_for(std::uint64_t version, const std::map<std::string, std::string>& artifacts) {
  UpdateSetMetadata m;
  m.version = version;
  m.channel = "stable";
  m.expires_at_ms = 10000;
  m.key_id = "rel-2026";
  for (const auto& [key, artifact] : artifacts) m.artifacts.emplace(key, UpdateArtifactMetadata{sha256_hex(artifact), 1, 1, {}});
  return m;
}

inline SignedUpdateSet set_for(std::uint64_t version, const std::map<std::string, std::string>& artifacts) {
  return kSigner.set(set_metadata_for(version, artifacts));
}

// The same map as the staging writer takes it.
inline std::map<std::string, Bytes> artifact_bytes(const std::map<std::string, std::string>& artifacts) {
  std::map<std::string, Bytes> out;
  for (const auto& [key, artifact] : artifacts) out.emplace(key, Bytes(artifact.begin(), artifact.end()));
  return out;
}

}  // namespace kiv::update::testing
