/*
 * Puts hashing, MACs, key derivation, Ed25519 signing and point arithmetic, base64 and a
 * hand-written SipHash behind byte views and fixed-size arrays. libsodium does most of the work,
 * while GnuTLS serves HMAC-SHA-1 and HKDF. Callers need no setup call, because libsodium is
 * initialised on first use. Refused points, scalars and text come back as an empty optional or
 * false, whereas a libsodium that cannot start ends the process.
 */
#include "kiv/base/crypto.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

namespace kiv::crypto {
namespace {

// The static's initialiser runs once even when threads race here, so later calls cost little more
// than a flag check. sodium_init returns 1 when the library is already set up, hence only a
// negative result counts as failure.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("CRYPTO: libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

// A pointer that is never null, even for an empty span: the libraries
// declare their buffer arguments non-null whatever the length.
const std::uint8_t* ptr(ByteView v) {
  static const std::uint8_t kNothing = 0;
  return v.empty() ? &kNothing : v.data();
}

// Borrows the bytes without copying them, so the viewed buffer must outlive the datum.
gnutls_datum_t datum(ByteView v) {
  // GnuTLS takes non-const pointers but does not write through them here.
  return {const_cast<unsigned char*>(ptr(v)), static_cast<unsigned int>(v.size())};
}

// Sha256 holds libsodium's state in a plain byte member reached through casts; this stops the
// build if the library's struct outgrows 128 bytes.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  ensure_sodium();
  // randombytes_buf never returns short: on a failing source libsodium aborts.
  randombytes_buf(out.data(), out.size());
}

Digest32 sha256(ByteView data) {
  ensure_sodium();
  Digest32 out;
  crypto_hash_sha256(out.data(), ptr(data), data.size());
  return out;
}

// update and finish do not initialise libsodium themselves; they rely on this having run.
Sha256::Sha256() {
  ensure_sodium();
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()));
}

Sha256::~Sha256() { sodium_memzero(state_.data(), state_.size()); }

void Sha256::update(ByteView data) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()),
                            ptr(data), data.size());
}

// Finalising consumes the state, so call this once and use a new object for the next hash.
Digest32 Sha256::finish() {
  Digest32 out;
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()), out.data());
  return out;
}

// The init/update/final form is used because it accepts a key of any length; libsodium's one-shot
// call fixes it at 32 bytes.
Digest32 hmac_sha256(ByteView key, ByteView message) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, ptr(key), key.size());
  crypto_auth_hmacsha256_update(&st, ptr(message), message.size());
  Digest32 out;
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it must not stay behind on the stack.
  sodium_memzero(&st, sizeof st);
  return out;
}

Digest20 hmac_sha1(ByteView key, ByteView message) {
  Digest20 out{};
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA1, ptr(key), key.size(), ptr(message), message.size(),
                       out.data()) < 0) {
    std::fputs("CRYPTO: HMAC-SHA-1 unavailable\n", stderr);
    std::abort();
  }
  return out;
}

std::expected<Bytes, HkdfError> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info,
                                            std::size_t length) {
  // HKDF numbers its 32-byte output blocks with one byte starting at 1, so 255 blocks, or 8160
  // bytes, is the most it can give.
  if (length > 255 * 32) return std::unexpected(HkdfError::output_too_long);
  // RFC 5869: an absent salt is a string of HashLen zeros.
  static const std::array<std::uint8_t, 32> kZeroSalt{};
  ByteView use_salt = salt.empty() ? ByteView(kZeroSalt) : salt;
  std::array<std::uint8_t, 32> prk;
  gnutls_datum_t key = datum(ikm);
  gnutls_datum_t salt_d = datum(use_salt);
  if (gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &key, &salt_d, prk.data()) < 0) {
    return std::unexpected(HkdfError::failed);
  }
  Bytes out(length);
  gnutls_datum_t prk_d = datum(prk);
  gnutls_datum_t info_d = datum(info);
  // A zero length succeeds with empty output and skips the library, since an empty vector's data()
  // may be null.
  int rc = length == 0 ? 0
                       : gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_d, &info_d, out.data(), length);
  // Wiped before rc is examined, so the key is cleared whether the expansion worked or not.
  wipe(prk);
  if (rc < 0) return std::unexpected(HkdfError::failed);
  return out;
}

Key32 ed25519_public_key(const Key32& secret) {
  ensure_sodium();
  Key32 pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret.data());
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

// The 32-byte secret is the seed. The longer key libsodium signs with is rebuilt from it on each
// call and wiped afterwards, so callers store only the seed.
Signature ed25519_sign(const Key32& secret, ByteView message) {
  ensure_sodium();
  Key32 pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret.data());
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, ptr(message), message.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return sig;
}

bool ed25519_verify(const Key32& public_key, ByteView message, const Signature& signature) {
  ensure_sodium();
  if (!ed25519_is_valid_point(public_key)) return false;
  return crypto_sign_verify_detached(signature.data(), ptr(message), message.size(),
                                     public_key.data()) == 0;
}

// Accepts only a canonical encoding of a point in the prime-order subgroup that is not of small
// order. The length is checked first because libsodium reads 32 bytes regardless.
bool ed25519_is_valid_point(ByteView encoded) {
  ensure_sodium();
  if (encoded.size() != crypto_core_ed25519_BYTES) return false;
  return crypto_core_ed25519_is_valid_point(encoded.data()) == 1;
}

EdScalar ed25519_scalar_random() {
  ensure_sodium();
  EdScalar s;
  // libsodium's draw is uniform below L and never zero.
  crypto_core_ed25519_scalar_random(s.data());
  return s;
}

// Reads a little-endian number of up to 64 bytes and reduces it modulo the group order L. Shorter
// input is padded with zeros at the high end, which keeps its value: the single byte 5 gives the
// scalar 5. Bytes past the 64th are not read.
EdScalar ed25519_scalar_reduce(ByteView wide) {
  ensure_sodium();
  std::array<std::uint8_t, crypto_core_ed25519_NONREDUCEDSCALARBYTES> buf{};
  std::memcpy(buf.data(), ptr(wide), std::min(wide.size(), buf.size()));
  EdScalar s;
  crypto_core_ed25519_scalar_reduce(s.data(), buf.data());
  wipe(buf);
  return s;
}

EdScalar ed25519_scalar_negate(const EdScalar& s) {
  ensure_sodium();
  EdScalar out;
  crypto_core_ed25519_scalar_negate(out.data(), s.data());
  return out;
}

// The scalar is not clamped, so arithmetic modulo L carries over to the points. libsodium reports
// failure for a zero scalar, which becomes nullopt instead of the identity point.
std::optional<EdPoint> ed25519_scalarmult_base(const EdScalar& s) {
  ensure_sodium();
  EdPoint out;
  if (crypto_scalarmult_ed25519_base_noclamp(out.data(), s.data()) != 0) return std::nullopt;
  return out;
}

// Also gives nullopt when p is not a valid point of the prime-order subgroup, or when the product
// is the identity.
std::optional<EdPoint> ed25519_scalarmult(const EdScalar& s, const EdPoint& p) {
  ensure_sodium();
  EdPoint out;
  if (crypto_scalarmult_ed25519_noclamp(out.data(), s.data(), p.data()) != 0) return std::nullopt;
  return out;
}

// Requires both inputs to be on the curve but does not check their subgroup. Unlike the
// multiplications, it can return the identity, as when q is the negation of p; test for that with
// ed25519_is_identity.
std::optional<EdPoint> ed25519_point_add(const EdPoint& p, const EdPoint& q) {
  ensure_sodium();
  EdPoint out;
  if (crypto_core_ed25519_add(out.data(), p.data(), q.data()) != 0) return std::nullopt;
  return out;
}

std::optional<EdPoint> ed25519_point_sub(const EdPoint& p, const EdPoint& q) {
  ensure_sodium();
  EdPoint out;
  if (crypto_core_ed25519_sub(out.data(), p.data(), q.data()) != 0) return std::nullopt;
  return out;
}

bool ed25519_is_identity(const EdPoint& p) {
  // The identity is x = 0, y = 1, and y is encoded little-endian: one byte 1, then zeros.
  static constexpr EdPoint kIdentity{1};
  return p == kIdentity;
}

// The time taken reveals whether the lengths differ, but not where the contents do.
bool constant_time_equal(ByteView a, ByteView b) {
  ensure_sodium();
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

namespace {

// b must lie between 1 and 63, as a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  // The statements depend on each other's results, so their order is part of the algorithm.
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// Starts at the top byte p[7] and shifts downwards, so the result does not depend on the host's
// byte order: 01 02 followed by six zeros gives 0x0201.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Runs c_rounds after mixing in each 8-byte word and d_rounds at the end, so one body serves every
// SipHash-c-d variant.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      ByteView data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = load_le64(data.data() + i);
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  // The final word carries the length modulo 256 in its top byte and the leftover bytes below it.
  // For 11 bytes, full is 8, the top byte is 0x0B and bytes 8 to 10 go in at shifts 0, 8 and 16.
  // At most seven bytes are left over, so they never reach the top byte.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xFF) << 56;
  for (std::size_t i = full; i < data.size(); ++i) {
    last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - full));
  }
  s.v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string base64_encode(ByteView data) {
  ensure_sodium();
  // The macro counts the terminating NUL: 3 bytes give a cap of 5 and a final string of 4
  // characters.
  const std::size_t cap = sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(cap, '\0');
  sodium_bin2base64(out.data(), cap, ptr(data), data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(cap - 1);  // drop the terminating NUL
  return out;
}

std::optional<Bytes> base64_decode_reference(std::string_view text) {
  ensure_sodium();
  // Four characters carry three bytes, and the extra 3 leave room for an incomplete last group: 4
  // characters reserve 6 bytes, of which at most 3 are written.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t written = 0;
  // The first nullptr means no characters are skipped, so whitespace is refused. The second asks
  // for no end position, which makes libsodium fail on trailing text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

}  // namespace kiv::crypto
