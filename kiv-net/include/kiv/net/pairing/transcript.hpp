// The pairing context both sides bind their key exchange to, and the key
// confirmation tags.
//
// `TranscriptValues` is the context: the subnet as the joiner named it, the
// subnet's epoch as the responder announced it, the code step the joiner
// claimed and both node keys. Each role's transcript identity encodes all of
// it, so two sides that see different contexts derive different keys. A
// confirmation tag is an HMAC-SHA-256 under the shared key over the role, both
// exchange messages and the context; tags are checked in constant time, and
// one of any length but 32 bytes is false.
//
// Everything here is pure and cannot fail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kiv/base/crypto.hpp"
#include "kiv/net/pairing/wire.hpp"
#include "kiv/proto/identity.hpp"

namespace kiv::net::pairing {

// Domain-separation labels: fixed, the same on every node, never sent.
inline constexpr std::string_view kSpakeLabel = "kiv-core/pair/spake/v1";
inline constexpr std::string_view kKeyConfirmLabel = "kiv-core/pair/keyconfirm/v1";
static_assert(kSpakeLabel.size() == 22 && kKeyConfirmLabel.size() == 27);

// The joiner is the initiator, the node it pairs with the responder.
enum class PairRole { Initiator, Responder };

// "initiator" or "responder" (9 bytes each).
std::string_view role_name(PairRole role);

struct TranscriptValues {
  std::string subnet;
  std::uint64_t epoch = 0;
  std::uint64_t step = 0;
  proto::NodePublicKey initiator_key;
  proto::NodePublicKey responder_key;
};

// The code as typed (or expected), byte for byte: "012345" and "12345" are
// different passwords.
crypto::Bytes password_from_code(std::string_view code);

// The label, then lp(role), lp(subnet), lp(epoch), lp(step),
// lp(initiator key), lp(responder key), lp(x) being x's length as u32
// big-endian and x: 135 + subnet bytes in all.
crypto::Bytes transcript_identity(const TranscriptValues& values, PairRole role);

// HMAC-SHA-256 under `key` over the confirmation label, the role name,
// lp(m1), lp(m2), lp(subnet), epoch, step and both keys.
ConfirmTag confirm_tag(const TranscriptValues& values, crypto::ByteView key, PairRole role, crypto::ByteView m1,
                       crypto::ByteView m2);
// The tag `role` must send, compared with `received` in constant time.
bool verify_confirm_tag(const TranscriptValues& values, crypto::ByteView key, PairRole role, crypto::ByteView m1,
                        crypto::ByteView m2, crypto::ByteView received);

}  // namespace kiv::net::pairing
