/*
 * Pins the byte layout of pairing frames, the rules for decoding them and the full text of each
 * refusal. Small helpers build bodies by hand, so that the decoder also meets input the encoders
 * would not produce. One group of tests sends frames through encode_frame and decode_frame and
 * expects equal values back; another feeds edge cases and broken bodies to decode_frame. The
 * length prefix is checked apart from the body, by check_frame_length. The last test maps abort
 * codes to errors and frame tags to names.
 */
#include "kiv/net/pairing/wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::net::pairing {
namespace {

using crypto::Bytes;

Bytes framed(const Bytes& body) {
  auto p = frame_length_prefix(body.size());
  Bytes out(p.begin(), p.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Most significant byte first: 65537 becomes 0, 1, 0, 1. The casts keep the low eight bits of each
// shifted value.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A text on the wire is a four-byte length and then its bytes, so "x" becomes 0, 0, 0, 1, 'x'. The
// length counts bytes, not characters.
Bytes text_field(std::string_view s) { return cat({be32(static_cast<std::uint32_t>(s.size())), Bytes(s.begin(), s.end())}); }

// The subnet is left empty on purpose: it is not among the fields of an encoded member, so a
// filled one could not come back equal.
store::RosterEntry member(std::string key, std::optional<json::Json> address) {
  store::RosterEntry e;
  e.pubkey_hex = std::move(key);
  e.label = "desk";
  e.machine_id = "m-1";
  e.address = std::move(address);
  e.last_seen = "2026-01-02T03:04:05Z";
  e.lease_epoch = 9;
  return e;
}

TEST(PairingWire, BytesOnTheStream) {
  EXPECT_EQ(framed(encode_done(true)), (Bytes{0, 0, 0, 2, 6, 1}));
  EXPECT_EQ(framed(encode_abort(4, 0)), (Bytes{0, 0, 0, 0x0a, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Length 0x11 is 17: one tag byte, four length bytes, four letters and an eight-byte step.
  // Without an intro nothing follows the step.
  EXPECT_EQ(framed(encode_hello("home", 5, std::nullopt)),
            (Bytes{0, 0, 0, 0x11, 1, 0, 0, 0, 4, 'h', 'o', 'm', 'e', 0, 0, 0, 0, 0, 0, 0, 5}));
}

TEST(PairingWire, EveryEncoderRoundTrips) {
  ConfirmTag tag{};
  for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<std::uint8_t>(i * 7);
  TotpSeed seed{};
  // Marking the first and last bytes makes a shifted or shortened copy of the seed show up.
  seed[0] = 0xab;
  seed[19] = 0xcd;
  store::Tombstone stone{"ff00", "", "2026-01-01"};
  // The list pairs values that are easy to confuse, such as a Hello with no intro and one whose
  // intro holds two empty texts. The Spake2 with 65536 payload bytes has a body above the frame
  // limit, yet it must decode: decode_frame limits each field, while the whole frame is limited by
  // check_frame_length.
  std::vector<PairFrame> frames = {
      Abort{2, 8},
      Abort{255, ~std::uint64_t{0}},
      Hello{"home", 5, std::nullopt},
      Hello{"家", ~std::uint64_t{0}, PairIntro{"laptop", "mid"}},
      Hello{"", 0, PairIntro{"", ""}},
      Announce{42},
      Spake1{Bytes(33, 0x11)},
      Spake2{Bytes(), tag},
      Spake2{Bytes(65536, 0x22), tag},
      Confirm{tag},
      Done{true},
      Done{false},
      Seed{seed, 7, {}, {}},
      Seed{seed, 7,
           {member("aa", std::nullopt), member("bb", json::Json(nullptr)),
            member("cc", json::parse(R"({"addrs":["1.2.3.4:5"],"z":1,"a":[]})").value())},
           {stone}},
  };
  for (const auto& f : frames) {
    auto back = decode_frame(encode_frame(f));
    ASSERT_TRUE(back) << frame_kind_name(f) << ": " << back.error().to_string();
    EXPECT_EQ(*back, f) << frame_kind_name(f);
  }
  // The JSON null address survives as null, not as "no address".
  auto s = std::get<Seed>(*decode_frame(encode_frame(frames.back())));
  // Member 0 was built with no address and member 1 with a JSON null. The two must stay apart
  // after the round trip.
  ASSERT_TRUE(s.members[1].address.has_value());
  EXPECT_TRUE(s.members[1].address->is_null());
  EXPECT_FALSE(s.members[0].address.has_value());
  EXPECT_EQ(s.members[2].subnet, "");
  EXPECT_EQ(s.tombstones[0].subnet, "");
}

TEST(PairingWire, DecoderReadsTheEdgesOfItsRules) {
  // Done with byte 2 is ok; bytes after a Confirm's tag are ignored; a Hello
  // that ends after its step has no intro; a Seed that ends after its epoch
  // has two empty lists.
  EXPECT_EQ(*decode_frame(Bytes{6, 2}), PairFrame(Done{true}));
  Bytes confirm = encode_confirm(ConfirmTag{});
  confirm.insert(confirm.end(), {1, 2, 3});
  EXPECT_EQ(*decode_frame(confirm), PairFrame(Confirm{}));
  EXPECT_EQ(*decode_frame(encode_hello("home", 5, std::nullopt)), PairFrame(Hello{"home", 5, std::nullopt}));
  // Tag 7, a 20-byte seed and an eight-byte epoch make 29 bytes. The body stops before the member
  // count, which the decoder takes as no members and no tombstones.
  Bytes bare_seed = cat({Bytes{7}, Bytes(20, 3), Bytes(8, 0)});
  auto s = decode_frame(bare_seed);
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::get<Seed>(*s).members.empty());
  EXPECT_TRUE(std::get<Seed>(*s).tombstones.empty());
  // A frame of exactly the largest length is taken.
  EXPECT_EQ(check_frame_length(frame_length_prefix(65536)).value(), 65536u);
}

// A Seed body with one member whose fields are given.
Bytes seed_with_member(const Bytes& pubkey, const Bytes& label, const Bytes& machine, const Bytes& address,
                       const Bytes& last_seen) {
  // The order of the parts is the wire order. After the five fields come eight zero bytes for the
  // lease epoch, and the closing be32(0) says that no tombstones follow.
  return cat({Bytes{7}, Bytes(20, 1), Bytes(8, 0), be32(1), pubkey, label, machine, address, last_seen, Bytes(8, 0),
              be32(0)});
}

// The first count, 0, skips the members; the second, 1, announces the single tombstone made of a
// key and a stamp.
Bytes seed_with_tombstone(const Bytes& pubkey, const Bytes& stamp) {
  return cat({Bytes{7}, Bytes(20, 1), Bytes(8, 0), be32(0), be32(1), pubkey, stamp});
}

TEST(PairingWire, RefusalsWithTheirWholeTexts) {
  // 0xc3 announces a two-byte character, but 0x28 is a plain ASCII byte and cannot continue it.
  const Bytes bad = cat({be32(2), Bytes{0xc3, 0x28}});  // a cut two-byte sequence
  const Bytes ok = text_field("x");
  // A Hello may stop right after its step, but once a label follows, the machine id is required as
  // well. This body ends between the two.
  const Bytes hello_label_only = cat({Bytes{1}, text_field("home"), Bytes(8, 0), text_field("laptop")});
  struct Case { const char* what; Bytes body; const char* text; };
  // Each body breaks one rule, so the text shows which check refused it. The field of 65537 bytes
  // has all its bytes present, which leaves the range as the sole reason; the field that claims 10
  // bytes has 9 and counts as truncated. A count of 1000 members with nothing behind it is refused
  // as truncated too. In the UTF-8 cases the bad text moves from field to field while the others
  // hold "x" or an empty address.
  std::vector<Case> cases = {
      {"empty body", {}, "pairing wire protocol error: frame truncated"},
      {"tag 8", {8}, "pairing wire protocol error: unknown frame tag 8"},
      {"tag 255", {255}, "pairing wire protocol error: unknown frame tag 255"},
      {"label without machine id", hello_label_only, "pairing wire protocol error: frame truncated"},
      {"field length 65,537", cat({Bytes{3}, be32(65537), Bytes(65537, 0)}),
       "pairing wire protocol error: field length out of range"},
      {"field longer than the body", cat({Bytes{3}, be32(10), Bytes(9, 0)}),
       "pairing wire protocol error: frame truncated"},
      {"1,000 members without bytes", cat({Bytes{7}, Bytes(20, 0), Bytes(8, 0), be32(1000)}),
       "pairing wire protocol error: frame truncated"},
      {"address {", seed_with_member(ok, ok, ok, text_field("{"), ok),
       "pairing wire protocol error: roster address not json"},
      {"address with a repeated key", seed_with_member(ok, ok, ok, text_field(R"({"a":1,"a":2})"), ok),
       "pairing wire protocol error: roster address not json"},
      {"subnet", cat({Bytes{1}, bad, Bytes(8, 0)}), "pairing wire protocol error: subnet name not utf-8"},
      {"intro label", cat({Bytes{1}, ok, Bytes(8, 0), bad, ok}), "pairing wire protocol error: intro label not utf-8"},
      {"intro machine id", cat({Bytes{1}, ok, Bytes(8, 0), ok, bad}),
       "pairing wire protocol error: intro machine id not utf-8"},
      {"roster pubkey", seed_with_member(bad, ok, ok, be32(0), ok), "pairing wire protocol error: roster pubkey not utf-8"},
      {"roster label", seed_with_member(ok, bad, ok, be32(0), ok), "pairing wire protocol error: roster label not utf-8"},
      {"roster machine_id", seed_with_member(ok, ok, bad, be32(0), ok),
       "pairing wire protocol error: roster machine_id not utf-8"},
      {"roster last_seen", seed_with_member(ok, ok, ok, be32(0), bad),
       "pairing wire protocol error: roster last_seen not utf-8"},
      {"tombstone pubkey", seed_with_tombstone(bad, ok), "pairing wire protocol error: tombstone pubkey not utf-8"},
      {"tombstone stamp", seed_with_tombstone(ok, bad), "pairing wire protocol error: tombstone stamp not utf-8"},
      {"abort cut short", {0, 1, 0, 0}, "pairing wire protocol error: frame truncated"},
      {"spake2 without its tag", cat({Bytes{4}, be32(0), Bytes(31, 0)}), "pairing wire protocol error: frame truncated"},
  };
  for (const auto& c : cases) {
    auto r = decode_frame(c.body);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.text) << c.what;
  }
  // Lengths are checked before any body is read.
  for (std::uint32_t n : {0u, 65537u, 0xffffffffu}) {
    // frame_length_prefix writes lengths that check_frame_length refuses, which lets the test
    // build them. The largest one must print as 4294967295, so it has to stay unsigned.
    auto prefix = frame_length_prefix(n);
    auto r = check_frame_length(prefix);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "pairing wire protocol error: frame length " + std::to_string(n) + " out of range");
  }
  // "null" gives the JSON null, an empty address field gives none.
  auto with_null = decode_frame(seed_with_member(ok, ok, ok, text_field("null"), ok));
  ASSERT_TRUE(with_null);
  EXPECT_TRUE(std::get<Seed>(*with_null).members.at(0).address->is_null());
  auto with_none = decode_frame(seed_with_member(ok, ok, ok, be32(0), ok));
  ASSERT_TRUE(with_none);
  EXPECT_FALSE(std::get<Seed>(*with_none).members.at(0).address.has_value());
}

TEST(PairingWire, AbortsBecomeTheErrorsTheyStandFor) {
  struct Case { std::uint8_t code; std::uint64_t value; const char* text; };
  // The value matters for code 2, where 8 becomes "retry in 8s"; with code 255 the 3 does not
  // show. The subnet name in the text of code 4 comes from the caller's argument, as an Abort
  // frame holds just a code and a number. Codes 5 and 6 share one text.
  for (auto [code, value, text] : {
           Case{0, 0, "pairing wire protocol error: unknown abort reason 0"},
           Case{1, 0, "pairing refused: a pairing ceremony is already active for this subnet"},
           Case{2, 8, "pairing refused: pairing rate-limited — retry in 8s"},
           Case{3, 0, "pairing rejected: TOTP step outside the ±1 window"},
           Case{4, 0, "pairing rejected: unknown subnet home"},
           Case{5, 0, "key confirmation failed — pairing aborted"},
           Case{6, 0, "key confirmation failed — pairing aborted"},
           Case{7, 0, "pairing wire protocol error: unknown abort reason 7"},
           Case{255, 3, "pairing wire protocol error: unknown abort reason 255"},
       })
    EXPECT_EQ(abort_to_error(code, value, "home").to_string(), text) << int(code);
  // Compares the error values and not their texts, so the 8 seconds must also survive as data that
  // a caller can act on.
  EXPECT_EQ(abort_to_error(2, 8, "home"), PairWireError::refused(RateLimitRefusal::backoff(8)));
  EXPECT_EQ(PairWireError::io("read len: early eof").to_string(), "pairing wire io: read len: early eof");
  EXPECT_EQ(PairWireError::spake_failed(SpakeError::handshake("bad point")).to_string(),
            "SPAKE2 handshake failed: bad point");
  EXPECT_EQ(expect_frame_error("Announce", Spake2{}).to_string(),
            "pairing wire protocol error: expected Announce, got Spake2");
  std::vector<std::string> names;
  // Zero bytes after the tag read as empty texts, zero numbers and zero counts, so 100 bytes are
  // enough for each of the eight kinds and the rest is ignored. The names come out in tag order,
  // which ties each name to its number.
  for (std::uint8_t t = 0; t < 8; ++t) {
    Bytes body{t};
    body.resize(100, 0);
    names.emplace_back(frame_kind_name(decode_frame(body).value()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Abort", "Hello", "Announce", "Spake1", "Spake2", "Confirm", "Done", "Seed"}));
}

}  // namespace
}  // namespace kiv::net::pairing
