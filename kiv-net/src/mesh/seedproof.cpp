/*
 * Derives a subnet's proof key from its seed, computes and checks the proofs made with it, and
 * codes the messages that carry nonces, subnet names and proofs. A proof covers both node keys and
 * both nonces, so the two sides must fill ProofContext alike, by dialer and acceptor and not by
 * own and peer. Byte order, labels and field order are part of the protocol: a change on one side
 * alone makes proofs or frames fail.
 */
#include "kiv/net/mesh/seedproof.hpp"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "kiv/base/text.hpp"

namespace kiv::net::mesh {
namespace {

void put_u32(crypto::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_u64(crypto::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put(crypto::Bytes& out, crypto::ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void put_text(crypto::Bytes& out, std::string_view s) { put(out, crypto::bytes_of(s)); }

// Lengths of names and counts are written as 4 bytes; a frame is at most
// 64 KiB, so anything wider is a fault of the caller.
std::uint32_t narrow_u32(std::size_t n) {
  if (n > UINT32_MAX) std::abort();
  return static_cast<std::uint32_t>(n);
}

// Reads from the front of a frame; every read checks the bytes are there.
class Reader {
 public:
  explicit Reader(crypto::ByteView data) : data_(data) {}
  // On failure neither `out` nor the remaining data changes. Views handed out point into the
  // original frame.
  bool take(std::size_t n, crypto::ByteView& out) {
    if (data_.size() < n) return false;
    out = data_.first(n);
    data_ = data_.subspan(n);
    return true;
  }
  template <std::size_t N>
  bool take_array(std::array<std::uint8_t, N>& out) {
    crypto::ByteView bytes;
    if (!take(N, bytes)) return false;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
  }
  // A big-endian unsigned integer of sizeof(T) bytes.
  template <class T>
  bool take_be(T& v) {
    crypto::ByteView bytes;
    if (!take(sizeof(T), bytes)) return false;
    v = 0;
    for (auto b : bytes) v = static_cast<T>(v << 8 | b);
    return true;
  }
  bool at_end() const { return data_.empty(); }

 private:
  crypto::ByteView data_;
};

// After the type byte: a 32-byte nonce, a count, then each name as a 4-byte length and UTF-8 text.
std::optional<SeedProofMsg> decode_claims(Reader& r) {
  Claims claims;
  std::uint32_t count = 0;
  if (!r.take_array(claims.nonce) || !r.take_be(count)) return std::nullopt;
  // The count is the peer's word: room for a bounded number only, the rest
  // grows as names actually arrive.
  claims.subnets.reserve(std::min<std::size_t>(count, kClaimsReserveNames));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t length = 0;
    crypto::ByteView name;
    if (!r.take_be(length) || !r.take(length, name)) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
    if (!text::is_valid_utf8(text)) return std::nullopt;
    claims.subnets.emplace_back(text);
  }
  if (!r.at_end()) return std::nullopt;
  return claims;
}

std::optional<SeedProofMsg> decode_proofs(Reader& r) {
  std::uint32_t count = 0;
  // The limit is checked before the reserve below, so the peer's number cannot ask for an
  // unbounded allocation.
  if (!r.take_be(count) || count > kMaxProofEntries) return std::nullopt;
  Proofs proofs;
  proofs.entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    ProofEntry entry;
    if (!r.take_be(entry.epoch) || !r.take_array(entry.proof)) return std::nullopt;
    proofs.entries.push_back(entry);
  }
  // A frame must end with its last entry; trailing bytes refuse it.
  if (!r.at_end()) return std::nullopt;
  return proofs;
}

}  // namespace

// These words are hashed into the proof, so they are protocol data and not just display text.
std::string_view to_string(ProofRole role) {
  return role == ProofRole::Dialer ? "dialer" : "acceptor";
}

Nonce fresh_nonce() { return crypto::random_array<32>(); }

// The key depends on the seed, the subnet name and the epoch, so a new epoch gives a new key even
// under the same seed. The name's length goes before it to keep the boundary between name and
// epoch unambiguous.
Mk derive_mk(crypto::ByteView seed, std::string_view subnet, std::uint64_t epoch) {
  crypto::Bytes info;
  info.reserve(kMkLabel.size() + 4 + subnet.size() + 8);
  put_text(info, kMkLabel);
  put_u32(info, narrow_u32(subnet.size()));
  put_text(info, subnet);
  put_u64(info, epoch);
  auto okm = crypto::hkdf_sha256(seed, {}, info, MK_LEN);
  // 32 bytes is far inside HKDF-SHA-256's output limit: a failure here is a
  // broken crypto library, and nothing may go on without the key.
  if (!okm || okm->size() != MK_LEN) std::abort();
  Mk mk;
  std::copy(okm->begin(), okm->end(), mk.begin());
  // `mk` now holds the key, so the heap copy is cleared before it is freed.
  crypto::wipe(*okm);
  return mk;
}

// The role is part of the message, so a dialer's proof does not pass as an acceptor's, even with
// the same keys and nonces.
Proof compute_seed_proof(const ProofContext& context, ProofRole role) {
  crypto::Bytes message;
  // The 8 is the longer role word, "acceptor"; the last term is two keys and two nonces of 32
  // bytes.
  message.reserve(kProofLabel.size() + 8 + 4 + context.subnet.size() + 8 + 4 * 32);
  put_text(message, kProofLabel);
  put_text(message, to_string(role));
  put_u32(message, narrow_u32(context.subnet.size()));
  put_text(message, context.subnet);
  put_u64(message, context.epoch);
  put(message, context.dialer_key.to_bytes());
  put(message, context.acceptor_key.to_bytes());
  put(message, context.dialer_nonce);
  put(message, context.acceptor_nonce);
  return crypto::hmac_sha256(context.mk, message);
}

// `claimed_role` is the role of the side that made the proof. The proof is recomputed and compared
// in constant time, so timing does not show how many leading bytes agree.
bool verify_seed_proof(const ProofContext& context, ProofRole claimed_role,
                       crypto::ByteView proof) {
  if (proof.size() != std::tuple_size_v<Proof>) return false;
  Proof expected = compute_seed_proof(context, claimed_role);
  return crypto::constant_time_equal(expected, proof);
}

crypto::Bytes encode_proof_msg(const SeedProofMsg& message) {
  crypto::Bytes out;
  std::visit(
      [&out](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // Both alternatives carry 32 bytes, and only the type byte tells them apart on the wire: 0
        // for Value0, 1 for Value1.
        if constexpr (std::is_same_v<M, Value0> || std::is_same_v<M, Value1>) {
          out.reserve(33);
          out.push_back(std::is_same_v<M, Value0> ? 0 : 1);
          put(out, m.value);
        } else if constexpr (std::is_same_v<M, Claims>) {
          // The fixed part is 1 type byte, 32 nonce bytes and 4 count bytes. The 16 per name is an
          // estimate, and longer names just make the buffer grow.
          out.reserve(37 + 16 * m.subnets.size());
          out.push_back(2);
          put(out, m.nonce);
          put_u32(out, narrow_u32(m.subnets.size()));
          for (const auto& name : m.subnets) {
            put_u32(out, narrow_u32(name.size()));
            put_text(out, name);
          }
        } else {
          // Exact size: 1 + 4 bytes, then 8 for the epoch and 32 for the proof per entry, so three
          // entries take 125.
          out.reserve(5 + 40 * m.entries.size());
          out.push_back(3);
          put_u32(out, narrow_u32(m.entries.size()));
          for (const auto& entry : m.entries) {
            put_u64(out, entry.epoch);
            put(out, entry.proof);
          }
        }
      },
      message);
  return out;
}

// The first byte picks the message type and the rest goes to that type's decoder. An empty frame,
// an unknown type, a short body or extra bytes yield nothing.
std::optional<SeedProofMsg> decode_proof_msg(crypto::ByteView frame) {
  if (frame.empty()) return std::nullopt;
  Reader r(frame.subspan(1));
  switch (frame[0]) {
    case 0:
    case 1: {
      std::array<std::uint8_t, 32> value;
      if (!r.take_array(value) || !r.at_end()) return std::nullopt;
      if (frame[0] == 0) return Value0{value};
      return Value1{value};
    }
    case 2:
      return decode_claims(r);
    case 3:
      return decode_proofs(r);
    default:
      return std::nullopt;
  }
}

}  // namespace kiv::net::mesh
