/*
 * Translates pairing frames to bytes and back. A body is one tag byte from 0x00 to 0x07 followed
 * by that kind's fields, with integers big-endian and variable-length fields behind a u32 length.
 * Encoders append the fields to a buffer; decode_frame reads them back in the same order through a
 * FrameCursor, and the first read that fails ends decoding with its error. The four-byte length in
 * front of a body is built and checked apart from the body itself. Abort codes and unexpected
 * frames are turned into the same error type that decoding uses.
 */
#include "kiv/net/pairing/wire.hpp"

#include <fmt/format.h>

#include <cstring>

#include "kiv/base/json.hpp"
#include "kiv/base/text.hpp"

namespace kiv::net::pairing {

namespace {

// ---- writing ----------------------------------------------------------------------------

void put_u8(crypto::Bytes& out, std::uint8_t v) { out.push_back(v); }

void put_u32(crypto::Bytes& out, std::uint32_t v) {
  // Most significant byte first: 258 is written as 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_u64(crypto::Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_raw(crypto::Bytes& out, crypto::ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// A length-prefixed field. The writer checks no bound: an oversized field is
// the reader's to refuse.
void put_bytes(crypto::Bytes& out, crypto::ByteView bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  put_raw(out, bytes);
}

void put_text(crypto::Bytes& out, std::string_view text) { put_bytes(out, crypto::bytes_of(text)); }

// ---- reading ----------------------------------------------------------------------------

PairWireError truncated() { return PairWireError::protocol("frame truncated"); }

// Reads a frame body from front to back with a bounds check on each read. It does not own the
// body, so the body must outlive the cursor and the views that take() and bytes() return. pos_
// never passes the end of the body, and a failed take() leaves it where it was.
class FrameCursor {
 public:
  explicit FrameCursor(crypto::ByteView body) : body_(body) {}

  bool at_end() const { return pos_ >= body_.size(); }

  WireResult<crypto::ByteView> take(std::size_t n) {
    // Compares with what is left instead of computing pos_ + n, which could overflow for a huge n.
    // The subtraction cannot wrap, because pos_ never exceeds the size.
    if (n > body_.size() - pos_) return std::unexpected(truncated());
    auto out = body_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  WireResult<std::uint8_t> u8() {
    auto b = take(1);
    if (!b) return std::unexpected(b.error());
    return (*b)[0];
  }
  WireResult<std::uint32_t> u32() {
    auto b = take(4);
    if (!b) return std::unexpected(b.error());
    std::uint32_t v = 0;
    // Each step shifts the earlier bytes up by one place, so 00 00 01 02 becomes 1 * 256 + 2 =
    // 258.
    for (auto x : *b) v = v << 8 | x;
    return v;
  }
  WireResult<std::uint64_t> u64() {
    auto b = take(8);
    if (!b) return std::unexpected(b.error());
    std::uint64_t v = 0;
    for (auto x : *b) v = v << 8 | x;
    return v;
  }
  // take(N) yields exactly N bytes or an error, so the copy fills the whole array. The result is
  // independent of the body.
  template <std::size_t N>
  WireResult<std::array<std::uint8_t, N>> fixed() {
    auto b = take(N);
    if (!b) return std::unexpected(b.error());
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), b->data(), N);
    return out;
  }
  WireResult<crypto::ByteView> bytes() {
    auto n = u32();
    if (!n) return std::unexpected(n.error());
    // The declared length is first held against the field limit, then take() holds it against the
    // bytes left. A length of zero passes both and gives an empty view.
    if (*n > MAX_FIELD_LEN) return std::unexpected(PairWireError::protocol("field length out of range"));
    return take(*n);
  }
  // A bytes field that must hold UTF-8; `not_utf8` is the refusal's text.
  WireResult<std::string> text(std::string_view not_utf8) {
    auto b = bytes();
    if (!b) return std::unexpected(b.error());
    std::string_view s(reinterpret_cast<const char*>(b->data()), b->size());
    if (!text::is_valid_utf8(s)) return std::unexpected(PairWireError::protocol(std::string(not_utf8)));
    return std::string(s);
  }

 private:
  crypto::ByteView body_;
  std::size_t pos_ = 0;
};

// Declares var from a successful result, or returns the error from the enclosing function. It
// expands to several statements, so it must stand in a braced scope and not as the lone body of an
// if. It also declares a helper named after var, so a name can be used once per scope.
#define KIV_TRY(var, expr)                                   \
  auto var##_r = (expr);                                     \
  if (!var##_r) return std::unexpected(var##_r.error());     \
  auto var = std::move(*var##_r)

// Reads the roster and the tombstones that follow the seed and the epoch. The fields carry no
// names, so the order here must match encode_seed_frame. The seed is taken by value and returned
// only when everything decoded; on an error the partly filled lists are dropped with it.
WireResult<Seed> decode_seed_frame(FrameCursor& c, Seed seed) {
  KIV_TRY(members, c.u32());
  // Records are appended as they decode: a count is never trusted for room.
  for (std::uint32_t i = 0; i < members; ++i) {
    store::RosterEntry e;
    KIV_TRY(pubkey, c.text("roster pubkey not utf-8"));
    KIV_TRY(label, c.text("roster label not utf-8"));
    KIV_TRY(machine_id, c.text("roster machine_id not utf-8"));
    KIV_TRY(address, c.bytes());
    KIV_TRY(last_seen, c.text("roster last_seen not utf-8"));
    KIV_TRY(lease_epoch, c.u64());
    // An empty field leaves e.address untouched, while the text "null" goes through the parser and
    // is stored as a JSON null. This mirrors the distinction the encoder makes.
    if (!address.empty()) {
      std::string_view text(reinterpret_cast<const char*>(address.data()), address.size());
      auto value = json::parse(text);
      if (!value) return std::unexpected(PairWireError::protocol("roster address not json"));
      e.address = std::move(*value);
    }
    e.pubkey_hex = std::move(pubkey);
    e.label = std::move(label);
    e.machine_id = std::move(machine_id);
    e.last_seen = std::move(last_seen);
    e.lease_epoch = lease_epoch;
    seed.members.push_back(std::move(e));
  }
  // This count is required even when it is zero: a body that ends right after the members is
  // refused as truncated.
  KIV_TRY(tombstones, c.u32());
  for (std::uint32_t i = 0; i < tombstones; ++i) {
    store::Tombstone t;
    KIV_TRY(pubkey, c.text("tombstone pubkey not utf-8"));
    KIV_TRY(stamp, c.text("tombstone stamp not utf-8"));
    t.pubkey_hex = std::move(pubkey);
    t.stamp = std::move(stamp);
    seed.tombstones.push_back(std::move(t));
  }
  return seed;
}

}  // namespace

// ---- errors ------------------------------------------------------------------------------

std::string SpakeError::to_string() const {
  if (kind == Kind::Handshake) return fmt::format("SPAKE2 handshake failed: {}", detail);
  return "key confirmation failed — pairing aborted";
}

std::string PairWireError::to_string() const {
  switch (kind) {
    case Kind::Io: return fmt::format("pairing wire io: {}", text);
    case Kind::Protocol: return fmt::format("pairing wire protocol error: {}", text);
    case Kind::Refused: return fmt::format("pairing refused: {}", refusal.to_string());
    case Kind::TotpWindow: return "pairing rejected: TOTP step outside the ±1 window";
    case Kind::UnknownSubnet: return fmt::format("pairing rejected: unknown subnet {}", text);
    case Kind::Spake: return spake.to_string();
  }
  return {};
}

// ---- encoders ----------------------------------------------------------------------------

crypto::Bytes encode_abort(std::uint8_t code, std::uint64_t value) {
  crypto::Bytes out;
  put_u8(out, 0x00);
  put_u8(out, code);
  put_u64(out, value);
  return out;
}

crypto::Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<PairIntro>& intro) {
  crypto::Bytes out;
  put_u8(out, 0x01);
  put_text(out, subnet);
  put_u64(out, step);
  // Nothing in the frame announces the intro. Without it the body ends after the step, and
  // decode_frame tells the two forms apart by whether bytes remain.
  if (intro) {
    put_text(out, intro->label);
    put_text(out, intro->machine_id);
  }
  return out;
}

crypto::Bytes encode_announce(std::uint64_t epoch) {
  crypto::Bytes out;
  put_u8(out, 0x02);
  put_u64(out, epoch);
  return out;
}

crypto::Bytes encode_spake1(crypto::ByteView msg) {
  crypto::Bytes out;
  put_u8(out, 0x03);
  put_bytes(out, msg);
  return out;
}

crypto::Bytes encode_spake2(crypto::ByteView msg, const ConfirmTag& tag) {
  crypto::Bytes out;
  put_u8(out, 0x04);
  put_bytes(out, msg);
  // The tag has a fixed size known to the reader, so it goes out without a length prefix, unlike
  // the message before it.
  put_raw(out, tag);
  return out;
}

crypto::Bytes encode_confirm(const ConfirmTag& tag) {
  crypto::Bytes out;
  put_u8(out, 0x05);
  put_raw(out, tag);
  return out;
}

crypto::Bytes encode_done(bool ok) { return {0x06, static_cast<std::uint8_t>(ok ? 1 : 0)}; }

// Both counts are written even for empty lists, so this form always has at least eight bytes after
// the epoch. The per-record field order is the one decode_seed_frame reads.
crypto::Bytes encode_seed_frame(const TotpSeed& seed, std::uint64_t epoch,
                                const std::vector<store::RosterEntry>& members,
                                const std::vector<store::Tombstone>& tombstones) {
  crypto::Bytes out;
  put_u8(out, 0x07);
  put_raw(out, seed);
  put_u64(out, epoch);
  put_u32(out, static_cast<std::uint32_t>(members.size()));
  for (const auto& m : members) {
    put_text(out, m.pubkey_hex);
    put_text(out, m.label);
    put_text(out, m.machine_id);
    // No address: an empty field. A JSON null is written as "null".
    put_text(out, m.address ? json::to_compact(*m.address) : std::string());
    put_text(out, m.last_seen);
    put_u64(out, m.lease_epoch);
  }
  put_u32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    put_text(out, t.pubkey_hex);
    put_text(out, t.stamp);
  }
  return out;
}

crypto::Bytes encode_frame(const PairFrame& frame) {
  // std::visit needs an overload for each frame type the variant can hold, so a new type does not
  // compile here until it has an encoder.
  struct Visit {
    crypto::Bytes operator()(const Abort& f) const { return encode_abort(f.code, f.value); }
    crypto::Bytes operator()(const Hello& f) const { return encode_hello(f.subnet, f.step, f.intro); }
    crypto::Bytes operator()(const Announce& f) const { return encode_announce(f.epoch); }
    crypto::Bytes operator()(const Spake1& f) const { return encode_spake1(f.msg); }
    crypto::Bytes operator()(const Spake2& f) const { return encode_spake2(f.msg, f.tag); }
    crypto::Bytes operator()(const Confirm& f) const { return encode_confirm(f.tag); }
    crypto::Bytes operator()(const Done& f) const { return encode_done(f.ok); }
    crypto::Bytes operator()(const Seed& f) const {
      return encode_seed_frame(f.seed, f.epoch, f.members, f.tombstones);
    }
  };
  return std::visit(Visit{}, frame);
}

// ---- framing and decoding ----------------------------------------------------------------

std::array<std::uint8_t, 4> frame_length_prefix(std::size_t body_len) {
  auto n = static_cast<std::uint32_t>(body_len);
  // For a body of 300 bytes the prefix is 00 00 01 2C.
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// Needs only the prefix, so a bad length can be refused before the body is read. Zero is refused
// because a body holds at least its tag byte.
WireResult<std::uint32_t> check_frame_length(const std::array<std::uint8_t, 4>& prefix) {
  std::uint32_t n = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
                    std::uint32_t{prefix[2]} << 8 | std::uint32_t{prefix[3]};
  if (n == 0 || n > MAX_FRAME_LEN)
    return std::unexpected(PairWireError::protocol(fmt::format("frame length {} out of range", n)));
  return n;
}

// Each case reads its fields in the order the matching encoder wrote them. The braces around the
// cases keep the variables declared by KIV_TRY apart. Message bytes and texts are copied into the
// returned frame, so it does not refer to the body afterwards.
WireResult<PairFrame> decode_frame(crypto::ByteView body) {
  FrameCursor c(body);
  KIV_TRY(tag, c.u8());
  switch (tag) {
    case 0x00: {
      KIV_TRY(code, c.u8());
      KIV_TRY(value, c.u64());
      return Abort{code, value};
    }
    case 0x01: {
      KIV_TRY(subnet, c.text("subnet name not utf-8"));
      KIV_TRY(step, c.u64());
      Hello h{std::move(subnet), step, std::nullopt};
      // Any byte after the step commits the frame to a full intro: a label without a machine id
      // fails as truncated.
      if (!c.at_end()) {
        KIV_TRY(label, c.text("intro label not utf-8"));
        KIV_TRY(machine_id, c.text("intro machine id not utf-8"));
        h.intro = PairIntro{std::move(label), std::move(machine_id)};
      }
      return h;
    }
    case 0x02: {
      KIV_TRY(epoch, c.u64());
      return Announce{epoch};
    }
    case 0x03: {
      KIV_TRY(msg, c.bytes());
      return Spake1{crypto::Bytes(msg.begin(), msg.end())};
    }
    case 0x04: {
      KIV_TRY(msg, c.bytes());
      KIV_TRY(tag32, c.fixed<TAG_LEN>());
      return Spake2{crypto::Bytes(msg.begin(), msg.end()), tag32};
    }
    case 0x05: {
      KIV_TRY(tag32, c.fixed<TAG_LEN>());
      return Confirm{tag32};
    }
    case 0x06: {
      KIV_TRY(ok, c.u8());
      // The encoder writes 0 or 1, but any nonzero byte is read as success.
      return Done{ok != 0};
    }
    case 0x07: {
      KIV_TRY(seed, c.fixed<TOTP_SEED_LEN>());
      KIV_TRY(epoch, c.u64());
      Seed s{seed, epoch, {}, {}};
      // A body that stops after the epoch is accepted as a seed with empty lists. A single further
      // byte makes both counts mandatory.
      if (c.at_end()) return s;
      auto decoded = decode_seed_frame(c, std::move(s));
      if (!decoded) return std::unexpected(decoded.error());
      // Moves the seed out of its result, so that converting it to a PairFrame does not copy the
      // member and tombstone lists.
      return std::move(*decoded);
    }
    default:
      return std::unexpected(PairWireError::protocol(fmt::format("unknown frame tag {}", tag)));
  }
}

std::string_view frame_kind_name(const PairFrame& frame) {
  // Indexed by the variant's alternative number, so the names must stay in the order in which
  // PairFrame lists its types.
  static constexpr std::string_view names[] = {"Abort",  "Hello",   "Announce", "Spake1",
                                               "Spake2", "Confirm", "Done",     "Seed"};
  return names[frame.index()];
}

PairWireError expect_frame_error(std::string_view expected, const PairFrame& got) {
  return PairWireError::protocol(fmt::format("expected {}, got {}", expected, frame_kind_name(got)));
}

// Turns a peer's abort frame into the local error. The value matters only for code 2, where it is
// passed on to the backoff refusal. The subnet comes from the caller, since the frame does not
// carry it. Codes 5 and 6 end in the same key confirmation error, and a code outside 1 to 6 is a
// protocol error that names it.
PairWireError abort_to_error(std::uint8_t code, std::uint64_t value, std::string_view subnet) {
  switch (code) {
    case 1: return PairWireError::refused(RateLimitRefusal::busy());
    case 2: return PairWireError::refused(RateLimitRefusal::backoff(value));
    case 3: return PairWireError::totp_window();
    case 4: return PairWireError::unknown_subnet(std::string(subnet));
    case 5:
    case 6: return PairWireError::spake_failed(SpakeError::confirm_failed());
    default: return PairWireError::protocol(fmt::format("unknown abort reason {}", code));
  }
}

}  // namespace kiv::net::pairing
