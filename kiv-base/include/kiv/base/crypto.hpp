// The one module that calls the cryptographic libraries.
//
// Everything the system computes with a key or a digest goes through here:
// the operating system's random source, SHA-256, HMAC-SHA-256, HMAC-SHA-1,
// HKDF-SHA-256, Ed25519 keys, signatures and point checks, constant-time
// comparison, SipHash and standard base64 encoding. No other file includes
// libsodium or GnuTLS headers (the QUIC layer's TLS session set-up is the one
// exception).
//
// Ed25519 public keys are checked strictly: a key must be a canonical
// encoding of a point of the prime-order subgroup. Small-order points, which
// bare RFC 8032 decoding would accept, are refused everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Digest32 = std::array<std::uint8_t, 32>;
using Digest20 = std::array<std::uint8_t, 20>;
using Signature = std::array<std::uint8_t, 64>;

// The bytes of a text, for the functions below.
inline ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- random ----------------------------------------------------------------------

// Fills `out` from the operating system's random source. A failure of the
// source ends the process: nothing may go on without fresh randomness.
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

// ---- digests and MACs ----------------------------------------------------------------

Digest32 sha256(ByteView data);

// Incremental SHA-256 for transcripts built from several pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  Digest32 finish();

 private:
  alignas(16) std::array<std::uint8_t, 128> state_;
};

Digest32 hmac_sha256(ByteView key, ByteView message);
Digest20 hmac_sha1(ByteView key, ByteView message);

enum class HkdfError { output_too_long, failed };

// HKDF-SHA-256 (RFC 5869): extract with `salt` (empty means the zero salt),
// then expand with `info` to `length` bytes (at most 255 * 32).
[[nodiscard]] std::expected<Bytes, HkdfError> hkdf_sha256(ByteView ikm, ByteView salt,
                                                          ByteView info, std::size_t length);

// ---- Ed25519 ---------------------------------------------------------------------------

// The public key of a 32-byte secret (the RFC 8032 seed).
Key32 ed25519_public_key(const Key32& secret);
Signature ed25519_sign(const Key32& secret, ByteView message);
// False for a bad signature and for a public key that is not a valid point.
bool ed25519_verify(const Key32& public_key, ByteView message, const Signature& signature);
// A canonical encoding of a point of the prime-order subgroup (no small order).
bool ed25519_is_valid_point(ByteView encoded);

// ---- Ed25519 group ------------------------------------------------------------------------
//
// Prime-order group arithmetic for password-authenticated key exchange.
// Scalars are 32 bytes little-endian, reduced modulo the group order L;
// points are compressed encodings. Every operation that takes a point
// refuses one that does not decode; multiplication also refuses points
// outside the prime-order subgroup and small-order points, and every
// operation that would give the identity from a multiplication gives
// nothing instead. Scalars are secrets: callers wipe them.

using EdScalar = std::array<std::uint8_t, 32>;
using EdPoint = std::array<std::uint8_t, 32>;

// A uniformly random non-zero scalar.
EdScalar ed25519_scalar_random();
// `wide` (at most 64 bytes, little-endian) modulo L.
EdScalar ed25519_scalar_reduce(ByteView wide);
// L - s (0 for 0).
EdScalar ed25519_scalar_negate(const EdScalar& s);
// s * G; nothing for s = 0 (mod L).
std::optional<EdPoint> ed25519_scalarmult_base(const EdScalar& s);
// s * P; nothing when P is not a valid point of the prime-order subgroup or
// the product is the identity (s = 0 mod L).
std::optional<EdPoint> ed25519_scalarmult(const EdScalar& s, const EdPoint& p);
// P + Q and P - Q; nothing when a point does not decode. The result may be
// the identity or lie outside the prime-order subgroup when an input does.
std::optional<EdPoint> ed25519_point_add(const EdPoint& p, const EdPoint& q);
std::optional<EdPoint> ed25519_point_sub(const EdPoint& p, const EdPoint& q);
// The encoding of the neutral element (0, 1).
bool ed25519_is_identity(const EdPoint& p);

// ---- comparison and wiping ----------------------------------------------------------------

// Compares in time that depends only on the lengths; different lengths are unequal.
bool constant_time_equal(ByteView a, ByteView b);

// Overwrites the bytes with zeros in a way the compiler may not remove.
void wipe(std::span<std::uint8_t> bytes);

// ---- SipHash -------------------------------------------------------------------------------

// SipHash with `c` compression and `d` finalisation rounds over `data`, keyed
// by the two little-endian halves of a 128-bit key.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      ByteView data);

// SipHash-1-3, the variant that names local sockets.
inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, ByteView data) {
  return siphash(1, 3, k0, k1, data);
}

// ---- base64 ---------------------------------------------------------------------------------

// Standard alphabet with padding.
std::string base64_encode(ByteView data);

// libsodium's own decoder (standard alphabet, padding required), kept only so
// that benchmarks can compare the strict decoder of kiv/base/base64.hpp with
// it. Nothing in the system decodes with it. Nothing for a text it refuses.
[[nodiscard]] std::optional<Bytes> base64_decode_reference(std::string_view text);

}  // namespace kiv::crypto
