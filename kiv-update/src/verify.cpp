/*
 * Decides whether signed metadata is acceptable under a policy, and whether artifact bytes match
 * the digest that the metadata states. The text has to be parsed first, because the key id inside
 * it selects the key; channel, expiry and version are judged only after the signature has passed.
 * The artifact is a separate step: a caller verifies the metadata, then passes it to a digest
 * check along with the bytes. The first failed check ends the work and its reason is returned.
 */
#include "kiv/update/verify.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/crypto.hpp"

namespace kiv::update {

namespace {

std::unexpected<RejectReason> reject(RejectReason reason) { return std::unexpected(std::move(reason)); }

// The signature check every verification shares: hex, then length, then
// Ed25519 over the message.
Verdict<void> verify_signature(ByteView message, std::string_view signature_hex, const VerifyingKey& key) {
  auto bytes = hex_decode(signature_hex);
  if (!bytes) return reject(RejectReason::Malformed{std::move(bytes.error())});
  crypto::Signature signature;
  // The copy below fills a fixed-size array, so the length must be settled first. A signature of
  // 126 hex digits is 63 bytes and therefore Malformed, not BadSignature.
  if (bytes->size() != signature.size()) {
    return reject(RejectReason::Malformed{fmt::format("signature is {} bytes, want 64", bytes->size())});
  }
  std::copy(bytes->begin(), bytes->end(), signature.begin());
  if (!crypto::ed25519_verify(key.bytes(), message, signature)) return reject(RejectReason::BadSignature{});
  return {};
}

// Steps 2 to 7 for either kind of metadata, whose common fields are named alike.
template <class Metadata>
Verdict<Metadata> judge(Metadata metadata, std::string_view metadata_json, std::string_view signature_hex,
                        const ReleasePolicy& policy) {
  // Asked before the lookup, so an id that is both revoked and absent from the trusted keys is
  // reported as revoked, not unknown.
  if (policy.revoked_keys.contains(metadata.key_id)) return reject(RejectReason::RevokedKey{metadata.key_id});
  auto key = policy.trusted_keys.find(metadata.key_id);
  if (key == policy.trusted_keys.end()) return reject(RejectReason::UnknownKey{metadata.key_id});
  // The signature covers the metadata text as received, not a re-encoding of it, so
  // `metadata_json` must be the very text that `metadata` was parsed from. Even a changed space
  // makes it fail.
  if (auto ok = verify_signature(crypto::bytes_of(metadata_json), signature_hex, key->second); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (metadata.channel != policy.channel) {
    return reject(RejectReason::ChannelMismatch{policy.channel, metadata.channel});
  }
  // The expiry moment itself still passes: with an expiry of 9999, a clock of 9999 is accepted and
  // 10000 is refused.
  if (policy.now_ms > metadata.expires_at_ms) {
    return reject(RejectReason::Expired{policy.now_ms, metadata.expires_at_ms});
  }
  // Equal versions are refused as well: at current version 5, candidates 4 and 5 fail and 6
  // passes.
  if (metadata.version <= policy.current_version) {
    return reject(RejectReason::Rollback{policy.current_version, metadata.version});
  }
  return metadata;
}

template <class Metadata>
Verdict<Metadata> parse_metadata(std::string_view text) {
  auto metadata = parse_record<Metadata>(text);
  if (!metadata) return reject(RejectReason::Malformed{std::move(metadata.error())});
  return std::move(*metadata);
}

// Only ASCII A to Z are folded; anything else must match as written.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Only the signed digest is folded, so the match relies on `sha256_hex` giving lower-case digits.
// A mismatch reports the signed digest as it was written.
Verdict<void> check_digest(std::string_view signed_digest, ByteView artifact) {
  auto actual = sha256_hex(artifact);
  if (ascii_lower(signed_digest) == actual) return {};
  return reject(RejectReason::ArtifactMismatch{std::string(signed_digest), std::move(actual)});
}

}  // namespace

Verdict<ReleaseMetadata> verify_release(const SignedRelease& release, const ReleasePolicy& policy) {
  auto metadata = parse_metadata<ReleaseMetadata>(release.metadata_json);
  if (!metadata) return metadata;
  return judge(std::move(*metadata), release.metadata_json, release.signature_hex, policy);
}

Verdict<UpdateSetMetadata> verify_update_set(const SignedUpdateSet& set, const ReleasePolicy& policy) {
  auto metadata = parse_metadata<UpdateSetMetadata>(set.metadata_json);
  if (!metadata) return metadata;
  return judge(std::move(*metadata), set.metadata_json, set.signature_hex, policy);
}

// No policy takes part: the key id, channel, expiry and version are parsed but not judged, so an
// expired release still passes if `key` signed it.
Verdict<ReleaseMetadata> verify_with_key(const SignedRelease& release, const VerifyingKey& key) {
  auto metadata = parse_metadata<ReleaseMetadata>(release.metadata_json);
  if (!metadata) return metadata;
  if (auto ok = verify_signature(crypto::bytes_of(release.metadata_json), release.signature_hex, key); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return metadata;
}

Verdict<void> verify_detached(ByteView bytes, std::string_view signature_hex, const VerifyingKey& key) {
  return verify_signature(bytes, signature_hex, key);
}

// The result says only that the bytes match `metadata`; who vouches for that digest depends on the
// metadata having been verified before.
Verdict<void> verify_artifact(const ReleaseMetadata& metadata, ByteView artifact) {
  return check_digest(metadata.artifact_sha256, artifact);
}

// The pointer refers into `metadata` and is valid only as long as that object, so do not pass a
// temporary and keep the result. The platform must match a map key exactly.
Verdict<const UpdateArtifactMetadata*> artifact_for_platform(const UpdateSetMetadata& metadata,
                                                             std::string_view platform) {
  auto entry = metadata.artifacts.find(std::string(platform));
  if (entry == metadata.artifacts.end()) return reject(RejectReason::NoArtifactForPlatform{std::string(platform)});
  return &entry->second;
}

Verdict<void> verify_update_set_artifact(const UpdateSetMetadata& metadata, std::string_view platform,
                                         ByteView artifact) {
  auto entry = artifact_for_platform(metadata, platform);
  if (!entry) return std::unexpected(std::move(entry.error()));
  return check_digest((*entry)->artifact_sha256, artifact);
}

// The target triple of this build, from the compiler's own description of
// the target.
std::string_view local_platform() {
#if defined(__x86_64__) || defined(_M_X64)
// A macro, because adjacent string literals join only at compile time: "x86_64" "-apple-darwin"
// becomes one literal that a string_view can refer to for the whole run.
#define KIV_ARCH "x86_64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define KIV_ARCH "aarch64"
#else
#error "local_platform: unknown target architecture"
#endif
#if defined(_WIN32) && defined(_MSC_VER)
  return KIV_ARCH "-pc-windows-msvc";
#elif defined(__APPLE__)
  return KIV_ARCH "-apple-darwin";
#elif defined(__linux__) && defined(__GLIBC__)
  // Must come before the plain Linux branch, which would otherwise claim glibc builds too and name
  // them musl.
  return KIV_ARCH "-unknown-linux-gnu";
#elif defined(__linux__)
  return KIV_ARCH "-unknown-linux-musl";
#else
#error "local_platform: unknown target system"
#endif
#undef KIV_ARCH
}

}  // namespace kiv::update
