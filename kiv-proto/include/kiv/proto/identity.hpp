// The node identity: one long-lived Ed25519 key pair per node.
//
// `NodeIdentity` is the key pair (32 secret bytes and the public key derived
// from them once); `NodePublicKey` is the public half, which names the node
// everywhere (as 32 bytes on the mesh, as 64 lower-case hex characters in
// stores and records). A `NodePublicKey` always holds a valid point of the
// prime-order subgroup: small-order and non-canonical encodings are refused.
// Identities wipe their secret when they go. Values are plain data: any
// thread may build, copy and compare them.
//
// `NodeIdentity::generate` is also the system's source of fresh random bytes
// (seeds, tokens, session ids are cut from a fresh identity's secret).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kiv::proto {

struct IdentityError {
  enum class Kind { BadHex, BadLength, BadPublicKey };
  Kind kind = Kind::BadHex;
  std::size_t expected = 32;  // for BadLength
  std::size_t got = 0;        // for BadLength: the number of decoded bytes

  // "invalid hex", "bad length: expected 32 bytes, got N", "invalid ed25519 public key"
  std::string message() const;
  friend bool operator==(const IdentityError&, const IdentityError&) = default;
};

class NodePublicKey {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  // The key whose compressed encoding is `bytes`; BadPublicKey when they
  // encode no valid point.
  [[nodiscard]] static std::expected<NodePublicKey, IdentityError> from_bytes(const Bytes& bytes);
  // The key named by 64 hex characters (either case): BadHex for an odd
  // length or a non-hex byte, then BadLength, then BadPublicKey.
  [[nodiscard]] static std::expected<NodePublicKey, IdentityError> from_hex(std::string_view text);

  const Bytes& to_bytes() const { return bytes_; }

  friend bool operator==(const NodePublicKey&, const NodePublicKey&) = default;
  friend auto operator<=>(const NodePublicKey&, const NodePublicKey&) = default;

 private:
  explicit NodePublicKey(const Bytes& bytes) : bytes_(bytes) {}
  friend class NodeIdentity;
  Bytes bytes_;
};

// The 64 lower-case hex characters of the key: the node id of every store and record.
std::string public_key_hex(const NodePublicKey& key);

class NodeIdentity {
 public:
  using Secret = std::array<std::uint8_t, 32>;

  // A new identity from 32 bytes of the operating system's random source
  // (a failing source ends the process).
  static NodeIdentity generate();
  // The identity of a 32-byte secret; every value is valid, and the same
  // bytes always give the same public key.
  static NodeIdentity from_secret(const Secret& secret);

  NodeIdentity(const NodeIdentity&) = default;
  NodeIdentity& operator=(const NodeIdentity&) = default;
  ~NodeIdentity();

  // A copy of the secret exactly as given or drawn.
  Secret secret_bytes() const { return secret_; }
  // The derived public key (`public` is a C++ keyword, hence the longer name).
  NodePublicKey public_key() const { return public_; }

 private:
  NodeIdentity(const Secret& secret, const NodePublicKey& pub) : secret_(secret), public_(pub) {}
  Secret secret_;
  NodePublicKey public_;
};

}  // namespace kiv::proto
