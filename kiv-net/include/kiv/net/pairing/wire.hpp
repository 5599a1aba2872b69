// The bytes of the pairing stream: the length framing, the eight frame
// kinds, their encoders and the strict decoder, the abort reason codes, and
// `PairWireError`, in which every pairing step reports.
//
// Framing: a u32 big-endian body length L (a reader takes 1 to 65,536), then
// L body bytes; the body's first byte is the frame tag (the index of the kind
// in `PairFrame`). Integers are big-endian; texts and byte strings carry a
// u32 length (at most 65,536). Bytes after a kind's last field are ignored.
//
// Callers may rely on: the decoder never reserves memory on the word of a
// count read off the wire (a count the body cannot hold ends in "frame
// truncated"), refuses text that is not UTF-8 and roster addresses that are
// not one strict JSON value, and reports every refusal as `Protocol` with a
// fixed text. Encoders cannot fail; each writes the body without the length.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/base/crypto.hpp"
#include "kiv/net/pairing/ratelimit.hpp"
#include "kiv/net/pairing/totp.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::net::pairing {

inline constexpr std::size_t TAG_LEN = 32;
inline constexpr std::uint32_t MAX_FRAME_LEN = 65536;
inline constexpr std::uint32_t MAX_FIELD_LEN = 65536;

using ConfirmTag = std::array<std::uint8_t, TAG_LEN>;

// ---- errors ---------------------------------------------------------------------------

// A failed SPAKE2 exchange or key confirmation.
struct SpakeError {
  enum class Kind { Handshake, ConfirmFailed };
  Kind kind = Kind::ConfirmFailed;
  std::string detail;  // Handshake: the SPAKE2 failure's text

  static SpakeError handshake(std::string detail) { return {Kind::Handshake, std::move(detail)}; }
  static SpakeError confirm_failed() { return {Kind::ConfirmFailed, {}}; }
  // "SPAKE2 handshake failed: {}" or "key confirmation failed — pairing aborted".
  std::string to_string() const;
  friend bool operator==(const SpakeError&, const SpakeError&) = default;
};

struct PairWireError {
  enum class Kind { Io, Protocol, Refused, TotpWindow, UnknownSubnet, Spake };
  Kind kind = Kind::Protocol;
  std::string text;           // Io, Protocol: the detail; UnknownSubnet: the subnet
  RateLimitRefusal refusal;   // Refused
  SpakeError spake;           // Spake

  static PairWireError io(std::string detail) { return {Kind::Io, std::move(detail), {}, {}}; }
  static PairWireError protocol(std::string detail) { return {Kind::Protocol, std::move(detail), {}, {}}; }
  static PairWireError refused(RateLimitRefusal r) { return {Kind::Refused, {}, r, {}}; }
  static PairWireError totp_window() { return {Kind::TotpWindow, {}, {}, {}}; }
  static PairWireError unknown_subnet(std::string subnet) { return {Kind::UnknownSubnet, std::move(subnet), {}, {}}; }
  static PairWireError spake_failed(SpakeError e) { return {Kind::Spake, {}, {}, std::move(e)}; }

  // "pairing wire io: {}", "pairing wire protocol error: {}", "pairing refused: {}",
  // "pairing rejected: TOTP step outside the ±1 window",
  // "pairing rejected: unknown subnet {}", or the SPAKE2 error's own text.
  std::string to_string() const;
  friend bool operator==(const PairWireError&, const PairWireError&) = default;
};

template <class T>
using WireResult = std::expected<T, PairWireError>;

// ---- frames ---------------------------------------------------------------------------

enum class AbortCode : std::uint8_t {
  Busy = 1,             // a ceremony is already active for the subnet
  Backoff = 2,          // value: seconds until a new attempt is allowed
  StepWindow = 3,       // the joiner's step is more than one step away
  UnknownSubnet = 4,    // the responder holds no subnet of that name
  ResponderFailed = 5,  // malformed stored seed, or the responder's SPAKE2 step failed
  ConfirmFailed = 6,    // the joiner's SPAKE2 finish or tag check failed
};

// The joiner's introduction of itself to the responder.
struct PairIntro {
  std::string label;
  std::string machine_id;
  friend bool operator==(const PairIntro&, const PairIntro&) = default;
};

struct Abort {
  std::uint8_t code = 0;
  std::uint64_t value = 0;
  friend bool operator==(const Abort&, const Abort&) = default;
};
struct Hello {
  std::string subnet;
  std::uint64_t step = 0;
  std::optional<PairIntro> intro;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Announce {
  std::uint64_t epoch = 0;
  friend bool operator==(const Announce&, const Announce&) = default;
};
struct Spake1 {
  crypto::Bytes msg;
  friend bool operator==(const Spake1&, const Spake1&) = default;
};
struct Spake2 {
  crypto::Bytes msg;
  ConfirmTag tag{};
  friend bool operator==(const Spake2&, const Spake2&) = default;
};
struct Confirm {
  ConfirmTag tag{};
  friend bool operator==(const Confirm&, const Confirm&) = default;
};
struct Done {
  bool ok = false;
  friend bool operator==(const Done&, const Done&) = default;
};
// The subnet's seed and epoch and its roster. Decoded members and tombstones
// carry an empty subnet, which the receiver fills in. A member's address may
// be the JSON value null (sent as "null"); as a roster entry that is no address.
struct Seed {
  TotpSeed seed{};
  std::uint64_t epoch = 0;
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  friend bool operator==(const Seed&, const Seed&) = default;
};

// The frame tag is the index of the kind.
using PairFrame = std::variant<Abort, Hello, Announce, Spake1, Spake2, Confirm, Done, Seed>;

crypto::Bytes encode_abort(std::uint8_t code, std::uint64_t value);
crypto::Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<PairIntro>& intro);
crypto::Bytes encode_announce(std::uint64_t epoch);
crypto::Bytes encode_spake1(crypto::ByteView msg);
crypto::Bytes encode_spake2(crypto::ByteView msg, const ConfirmTag& tag);
crypto::Bytes encode_confirm(const ConfirmTag& tag);
crypto::Bytes encode_done(bool ok);
crypto::Bytes encode_seed_frame(const TotpSeed& seed, std::uint64_t epoch,
                                const std::vector<store::RosterEntry>& members,
                                const std::vector<store::Tombstone>& tombstones);
// The body of any frame, by its kind.
crypto::Bytes encode_frame(const PairFrame& frame);

// The 4-byte length prefix of a body.
std::array<std::uint8_t, 4> frame_length_prefix(std::size_t body_len);
// The body length a prefix announces, or `Protocol` "frame length {} out of range".
[[nodiscard]] WireResult<std::uint32_t> check_frame_length(const std::array<std::uint8_t, 4>& prefix);

// The frame of one body (without its length prefix).
[[nodiscard]] WireResult<PairFrame> decode_frame(crypto::ByteView body);

// "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed" or "Abort".
std::string_view frame_kind_name(const PairFrame& frame);
// `Protocol` "expected {}, got {}".
PairWireError expect_frame_error(std::string_view expected, const PairFrame& got);
// What a side reports when it receives `Abort` (code, value); `subnet` is the
// name it asked for or serves.
PairWireError abort_to_error(std::uint8_t code, std::uint64_t value, std::string_view subnet);

}  // namespace kiv::net::pairing
