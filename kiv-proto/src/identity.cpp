/*
 * Turns raw bytes, hex text or a secret into checked key values. Keys from outside pass through
 * from_bytes, with from_hex decoding first and then handing over, while from_secret derives the
 * public key and skips the point check. generate draws a secret and goes through from_secret.
 */
#include "kiv/proto/identity.hpp"

#include <fmt/format.h>

#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"

namespace kiv::proto {

std::string IdentityError::message() const {
  switch (kind) {
    case Kind::BadHex: return "invalid hex";
    case Kind::BadLength: return fmt::format("bad length: expected {} bytes, got {}", expected, got);
    case Kind::BadPublicKey: return "invalid ed25519 public key";
  }
  return "invalid ed25519 public key";
}

std::expected<NodePublicKey, IdentityError> NodePublicKey::from_bytes(const Bytes& bytes) {
  if (!crypto::ed25519_is_valid_point(bytes)) {
    return std::unexpected(IdentityError{IdentityError::Kind::BadPublicKey});
  }
  return NodePublicKey(bytes);
}

std::expected<NodePublicKey, IdentityError> NodePublicKey::from_hex(std::string_view text) {
  // Odd length and bad characters come before the length check.
  auto decoded = text::from_hex(text);
  if (!decoded) return std::unexpected(IdentityError{IdentityError::Kind::BadHex});
  // Must precede the copy, which writes into a fixed array of 32 bytes; 62 hex characters decode
  // to 31 bytes and stop here.
  if (decoded->size() != 32) {
    return std::unexpected(IdentityError{IdentityError::Kind::BadLength, 32, decoded->size()});
  }
  Bytes bytes;
  std::copy(decoded->begin(), decoded->end(), bytes.begin());
  return from_bytes(bytes);
}

std::string public_key_hex(const NodePublicKey& key) { return text::to_hex(key.to_bytes()); }

NodeIdentity NodeIdentity::generate() {
  auto secret = crypto::random_array<32>();
  NodeIdentity out = from_secret(secret);
  // The identity already holds its own copy, so the local one is wiped before returning.
  crypto::wipe(secret);
  return out;
}

NodeIdentity NodeIdentity::from_secret(const Secret& secret) {
  // The derived key of any secret is a valid point, so no check can fail here.
  return NodeIdentity(secret, NodePublicKey(crypto::ed25519_public_key(secret)));
}

// Each copy of an identity wipes its own secret; arrays handed out by secret_bytes are left to the
// caller.
NodeIdentity::~NodeIdentity() { crypto::wipe(secret_); }

}  // namespace kiv::proto
