// SPAKE2 over the Ed25519 group with key confirmation: how a joiner and a
// responder prove to each other that their users typed the same six-digit
// code, without sending it.
//
// The exchange is the published SPAKE2 of the python3-spake2 library (its
// Ed25519 parameters), so either side can be checked against it:
//   - M and N are that library's fixed blinding elements;
//   - w = HKDF-SHA-256 (empty salt, the password as key, info "SPAKE2 pw",
//     48 bytes) read big-endian, modulo the group order;
//   - side A (the joiner) sends 'A' || x*G + w*M, side B (the responder)
//     'B' || y*G + w*N, 33 bytes each;
//   - K = x*(Y - w*N) on A, y*(X - w*M) on B, and the key is
//     SHA-256(SHA-256(pw) || SHA-256(idA) || SHA-256(idB) || X || Y || K).
// The identities are the two transcript identities of the pairing context
// (kiv/net/pairing/transcript.hpp), so the key also binds the subnet, its
// epoch, the code step and both node keys.
//
// A received message is refused (`Handshake`, with a text saying why) when it
// is not 33 bytes, carries the wrong side byte, reflects our own element, is
// not a canonical element of the prime-order subgroup, or makes K the
// identity. Key confirmation then runs both ways: the responder's tag first,
// and the joiner computes its own tag only after the responder's verified,
// so a joiner with a wrong code never sends one.
//
// Scalars come from the operating system unless the caller injects a source
// (tests freeze vectors that way). Scalars, the password scalar and the keys
// are wiped when they go; nothing here logs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "kiv/base/crypto.hpp"
#include "kiv/net/pairing/transcript.hpp"
#include "kiv/net/pairing/wire.hpp"

namespace kiv::net::pairing {

inline constexpr std::size_t SPAKE_MSG_LEN = 33;

namespace spake_detail {
consteval std::uint8_t nibble(char c) {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}
consteval crypto::EdPoint point_from_hex(std::string_view hex) {
  crypto::EdPoint out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}
}  // namespace spake_detail

// The blinding elements of sides A and B.
inline constexpr crypto::EdPoint kSpakeM =
    spake_detail::point_from_hex("15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312");
inline constexpr crypto::EdPoint kSpakeN =
    spake_detail::point_from_hex("f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3");

// Where the exchange's secret scalar comes from; empty: the operating
// system's random source. An injected scalar is reduced modulo the order.
using ScalarSource = std::function<crypto::EdScalar()>;

enum class SpakeSide : std::uint8_t { A = 'A', B = 'B' };

// A 32-byte secret that wipes itself when it goes.
struct SpakeKey {
  std::array<std::uint8_t, 32> bytes{};
  SpakeKey() = default;
  SpakeKey(const SpakeKey&) = default;
  SpakeKey& operator=(const SpakeKey&) = default;
  ~SpakeKey() { crypto::wipe(bytes); }
  crypto::ByteView view() const { return bytes; }
  friend bool operator==(const SpakeKey&, const SpakeKey&) = default;
};

// One side of one exchange: `start` draws the scalar and makes the outbound
// message; `finish` takes the other side's message, once.
class SpakeExchange {
 public:
  [[nodiscard]] static std::expected<SpakeExchange, SpakeError> start(SpakeSide side, crypto::ByteView password,
                                                                      crypto::ByteView id_a, crypto::ByteView id_b,
                                                                      const ScalarSource& scalars = {});

  // The side byte, then our 32-byte element.
  const crypto::Bytes& message() const { return message_; }

  // The shared key, or `Handshake` for a refused message or a second call.
  // The secrets are wiped whatever the outcome.
  [[nodiscard]] std::expected<SpakeKey, SpakeError> finish(crypto::ByteView inbound);

 private:
  struct Secrets;
  struct Wiper {
    void operator()(Secrets* s) const;
  };
  SpakeExchange() = default;

  SpakeSide side_ = SpakeSide::A;
  std::unique_ptr<Secrets, Wiper> secrets_;  // gone once finished
  crypto::EdPoint element_{};
  crypto::Bytes message_;
};

// ---- the four steps of a ceremony ----------------------------------------------------------

// What the joiner keeps between `Spake1` and `Spake2`.
struct InitiatorSpake {
  TranscriptValues values;
  SpakeExchange exchange;
  crypto::Bytes m1;  // sent in `Spake1`
};

struct InitiatorDone {
  SpakeKey key;
  proto::NodePublicKey responder_key;
  ConfirmTag joiner_tag;  // sent in `Confirm`
};

// What the responder keeps between `Spake2` and `Confirm`.
struct ResponderSpake {
  TranscriptValues values;
  SpakeKey key;
  crypto::Bytes m1;
  crypto::Bytes m2;
};

struct ResponderStarted {
  ResponderSpake state;
  crypto::Bytes m2;            // sent in `Spake2`
  ConfirmTag responder_tag{};  // sent in `Spake2`
};

struct ResponderDone {
  SpakeKey key;
  proto::NodePublicKey initiator_key;
};

// The joiner's start with the code as typed: its state, whose `m1` goes out.
[[nodiscard]] std::expected<InitiatorSpake, SpakeError> spake_start_initiator(const TranscriptValues& values,
                                                                               std::string_view code,
                                                                               const ScalarSource& scalars = {});
// The joiner's finish with `Spake2`: `ConfirmFailed` unless the responder's
// tag verifies; then the key and the tag to send.
[[nodiscard]] std::expected<InitiatorDone, SpakeError> spake_finish_initiator(InitiatorSpake state,
                                                                               crypto::ByteView m2,
                                                                               crypto::ByteView responder_tag);
// The responder's step on `Spake1` with the code it expects for the claimed step.
[[nodiscard]] std::expected<ResponderStarted, SpakeError> spake_start_responder(const TranscriptValues& values,
                                                                                 std::string_view expected_code,
                                                                                 crypto::ByteView m1,
                                                                                 const ScalarSource& scalars = {});
// The responder's check of `Confirm`.
[[nodiscard]] std::expected<ResponderDone, SpakeError> spake_verify_responder(const ResponderSpake& state,
                                                                               crypto::ByteView joiner_tag);

}  // namespace kiv::net::pairing
