// Release and update-set verification: nothing in the update pipeline uses a
// byte of release material before these checks have judged it.
//
// Every refusal is a `RejectReason`. The checks of one verification run in a
// fixed order and the first that fails gives the verdict:
//   1. the metadata text parses as its record        (Malformed)
//   2. its key id is not revoked                     (RevokedKey)
//   3. its key id is trusted                         (UnknownKey)
//   4. the signature decodes, is 64 bytes and holds  (Malformed, BadSignature)
//   5. its channel is the pinned one, byte for byte  (ChannelMismatch)
//   6. the policy's time is not past its expiry      (Expired; equal passes)
//   7. its version is greater than the current one   (Rollback; equal is refused)
// The key is chosen by the key id of the parsed text before the signature is
// looked at; key id, channel, expiry and version are all inside the signed
// bytes. Signatures are pure Ed25519 over the exact bytes of `metadata_json`.
// Ed25519 here is stricter than the bare RFC 8032 check: small-order or
// non-canonical public keys and a small-order R are refused too (no honest
// signer produces them).
//
// A release is accepted when `verify_release` and then `verify_artifact` on
// its bytes succeed; an update set for a platform when `verify_update_set`
// and then `verify_update_set_artifact` for that platform's bytes succeed.
// All of these are pure functions: no I/O, no clock, no state, any thread.
#pragma once

#include <expected>
#include <string_view>

#include "kiv/update/policy.hpp"
#include "kiv/update/release.hpp"
#include "kiv/update/verdict.hpp"

namespace kiv::update {

template <class T>
using Verdict = std::expected<T, RejectReason>;

[[nodiscard]] Verdict<ReleaseMetadata> verify_release(const SignedRelease& release, const ReleasePolicy& policy);
[[nodiscard]] Verdict<UpdateSetMetadata> verify_update_set(const SignedUpdateSet& set, const ReleasePolicy& policy);

// Parse and signature only: the caller brings the key and its own rules
// (no revocation, trust, channel, expiry or version check).
[[nodiscard]] Verdict<ReleaseMetadata> verify_with_key(const SignedRelease& release, const VerifyingKey& key);

// A signature that travels apart from the bytes it signs (an adapter archive).
[[nodiscard]] Verdict<void> verify_detached(ByteView bytes, std::string_view signature_hex,
                                            const VerifyingKey& key);

// The bytes' SHA-256 against the signed digest; the signed digest's ASCII
// letters are lower-cased for the comparison, nothing else is changed.
[[nodiscard]] Verdict<void> verify_artifact(const ReleaseMetadata& metadata, ByteView artifact);

// The entry whose key equals `platform` byte for byte (never null: a pointer
// into `metadata`, valid while it lives).
[[nodiscard]] Verdict<const UpdateArtifactMetadata*> artifact_for_platform(const UpdateSetMetadata& metadata,
                                                                           std::string_view platform);

[[nodiscard]] Verdict<void> verify_update_set_artifact(const UpdateSetMetadata& metadata, std::string_view platform,
                                                       ByteView artifact);

// The platform key (target triple) of this build, e.g. "x86_64-unknown-linux-gnu".
std::string_view local_platform();

}  // namespace kiv::update
