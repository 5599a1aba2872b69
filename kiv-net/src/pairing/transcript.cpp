/*
 * Builds the byte strings that both pairing sides must reproduce exactly: the identity for the
 * password exchange, and the message behind each side's HMAC-SHA256 confirmation tag. Both mix in
 * the role, the subnet, the epoch, the step and the two keys, so a disagreement on one of them
 * changes the result. Field order and length prefixes are part of the agreement between the peers.
 */
#include "kiv/net/pairing/transcript.hpp"

namespace kiv::net::pairing {

namespace {

void put_u32(crypto::Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_u64(crypto::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_raw(crypto::Bytes& out, crypto::ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// lp(x): x's length as u32 big-endian, then x.
void put_lp(crypto::Bytes& out, crypto::ByteView bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  put_raw(out, bytes);
}

}  // namespace

std::string_view role_name(PairRole role) { return role == PairRole::Initiator ? "initiator" : "responder"; }

crypto::Bytes password_from_code(std::string_view code) {
  auto b = crypto::bytes_of(code);
  return crypto::Bytes(b.begin(), b.end());
}

crypto::Bytes transcript_identity(const TranscriptValues& values, PairRole role) {
  crypto::Bytes out;
  out.reserve(135 + values.subnet.size());
  put_raw(out, crypto::bytes_of(kSpakeLabel));
  put_lp(out, crypto::bytes_of(role_name(role)));
  put_lp(out, crypto::bytes_of(values.subnet));
  // A u64 framed like lp(): its length, 8, comes first and then its eight bytes.
  put_u32(out, 8);
  put_u64(out, values.epoch);
  put_u32(out, 8);
  put_u64(out, values.step);
  put_lp(out, values.initiator_key.to_bytes());
  put_lp(out, values.responder_key.to_bytes());
  return out;
}

ConfirmTag confirm_tag(const TranscriptValues& values, crypto::ByteView key, PairRole role, crypto::ByteView m1,
                       crypto::ByteView m2) {
  crypto::Bytes message;
  put_raw(message, crypto::bytes_of(kKeyConfirmLabel));
  // The role name makes the two sides' tags differ for the same exchange, so a tag sent back to
  // its sender does not verify.
  put_raw(message, crypto::bytes_of(role_name(role)));
  put_lp(message, m1);
  put_lp(message, m2);
  put_lp(message, crypto::bytes_of(values.subnet));
  put_u64(message, values.epoch);
  put_u64(message, values.step);
  put_raw(message, values.initiator_key.to_bytes());
  put_raw(message, values.responder_key.to_bytes());
  return crypto::hmac_sha256(key, message);
}

bool verify_confirm_tag(const TranscriptValues& values, crypto::ByteView key, PairRole role, crypto::ByteView m1,
                        crypto::ByteView m2, crypto::ByteView received) {
  if (received.size() != TAG_LEN) return false;
  auto expected = confirm_tag(values, key, role, m1, m2);
  // Runs in constant time, so that timing does not tell how many leading bytes of a wrong tag
  // matched.
  return crypto::constant_time_equal(expected, received);
}

}  // namespace kiv::net::pairing
