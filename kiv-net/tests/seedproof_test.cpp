/*
 * Pins the bytes behind a proof exchanged between a dialer and an acceptor, and the frames that
 * carry it. A key is derived from a seed, a subnet name and an epoch; that key then signs, by
 * HMAC, a message made of the role, the subnet, the epoch, both public keys and both nonces. The
 * expected inputs are built by hand from the small byte helpers, so a change in field order, width
 * or endianness fails even if encoder and decoder still agree with each other. The codec tests
 * cover exact layouts, refused frames and a long list of names.
 */
#include "kiv/net/mesh/seedproof.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kiv/base/text.hpp"

namespace kiv::net::mesh {
namespace {

using crypto::Bytes;

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
  std::array<std::uint8_t, N> a;
  a.fill(v);
  return a;
}

Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

Bytes concat(std::initializer_list<crypto::ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The key depends only on the given byte, repeated 32 times as the secret, so equal numbers give
// the same node in every test.
proto::NodePublicKey key_of(std::uint8_t secret) {
  return proto::NodeIdentity::from_secret(filled<32>(secret)).public_key();
}

// The two keys differ, and so do the two nonces, so swapping either pair is visible. The mk is
// derived once, here: a test that later alters the subnet or epoch of a copy keeps the old mk, and
// so shows that the proof's message itself covers those fields.
ProofContext sample_context() {
  const Bytes seed(20, 0x5a);
  return ProofContext{.subnet = "home",
                      .epoch = 7,
                      .dialer_key = key_of(1),
                      .acceptor_key = key_of(2),
                      .dialer_nonce = filled<32>(3),
                      .acceptor_nonce = filled<32>(4),
                      .mk = derive_mk(seed, "home", 7)};
}

TEST(SeedProofKey, MatchesHkdfWithTheLabelledInfo) {
  const Bytes seed(20, 0x11);
  // info = label, u32 length of the name, the name, u64 epoch, all big-endian.
  const Bytes info = concat({crypto::bytes_of(kMkLabel), bytes({0, 0, 0, 3}),
                             crypto::bytes_of("abc"), bytes({0, 0, 0, 0, 0, 0, 1, 2})});
  auto want = crypto::hkdf_sha256(seed, {}, info, 32);
  ASSERT_TRUE(want);
  // Epoch 258 is 0x0102, so its last two bytes are 1 and 2; an encoder with the wrong byte order
  // or a one-byte epoch would not match.
  const Mk mk = derive_mk(seed, "abc", 258);
  EXPECT_EQ(Bytes(mk.begin(), mk.end()), *want);
  // The label stands in the info without a length of its own, so its size fixes where the name's
  // length starts. Here the info is 19 + 4 + 3 + 8 = 34 bytes.
  EXPECT_EQ(kMkLabel.size(), 19u);
  EXPECT_EQ(kProofLabel.size(), 26u);
}

TEST(SeedProofKey, EpochAndSubnetSeparateKeys) {
  const Bytes seed(20, 0x11);
  EXPECT_NE(derive_mk(seed, "home", 1), derive_mk(seed, "home", 2));
  EXPECT_NE(derive_mk(seed, "home", 1), derive_mk(seed, "work", 1));
  EXPECT_NE(derive_mk(seed, "home", 1), derive_mk(Bytes(20, 0x12), "home", 1));
  // Equal inputs must give equal keys, since a verifier can only recompute the HMAC with the same
  // key.
  EXPECT_EQ(derive_mk(seed, "home", 1), derive_mk(seed, "home", 1));
}

TEST(SeedProof, IsTheHmacOfTheFixedInput) {
  const ProofContext c = sample_context();
  // Keys and nonces stay in dialer-then-acceptor order even in the acceptor's proof; the role text
  // after the label is what sets the two sides' proofs apart.
  const Bytes message = concat({crypto::bytes_of(kProofLabel), crypto::bytes_of("acceptor"),
                                bytes({0, 0, 0, 4}), crypto::bytes_of("home"),
                                bytes({0, 0, 0, 0, 0, 0, 0, 7}), c.dialer_key.to_bytes(),
                                c.acceptor_key.to_bytes(),
                                c.dialer_nonce, c.acceptor_nonce});
  EXPECT_EQ(compute_seed_proof(c, ProofRole::Acceptor), crypto::hmac_sha256(c.mk, message));
}

TEST(SeedProof, EveryInputChangesTheProof) {
  const ProofContext base = sample_context();
  const Proof reference = compute_seed_proof(base, ProofRole::Dialer);
  const std::vector<std::pair<std::string, std::function<void(ProofContext&)>>> changes = {
      {"subnet", [](ProofContext& c) { c.subnet = "homf"; }},
      {"epoch", [](ProofContext& c) { c.epoch = 8; }},
      {"dialer key", [](ProofContext& c) { c.dialer_key = key_of(5); }},
      {"acceptor key", [](ProofContext& c) { c.acceptor_key = key_of(6); }},
      {"dialer nonce", [](ProofContext& c) { c.dialer_nonce[5] ^= 1; }},
      {"acceptor nonce", [](ProofContext& c) { c.acceptor_nonce[9] ^= 1; }},
      {"mk", [](ProofContext& c) { c.mk[0] ^= 1; }},
      {"keys swapped", [](ProofContext& c) { std::swap(c.dialer_key, c.acceptor_key); }},
      {"nonces swapped", [](ProofContext& c) { std::swap(c.dialer_nonce, c.acceptor_nonce); }},
      // Length prefix: "ab" + epoch differs from "a" + a shifted epoch.
      {"subnet boundary", [](ProofContext& c) { c.subnet = "hom"; }},
  };
  for (const auto& [name, change] : changes) {
    // Each change starts from a fresh copy, so a differing proof is owed to that one change alone.
    ProofContext c = base;
    change(c);
    EXPECT_NE(compute_seed_proof(c, ProofRole::Dialer), reference) << name;
    EXPECT_FALSE(verify_seed_proof(c, ProofRole::Dialer, reference)) << name;
  }
  // The role is an argument and not a member of the context, so the table above cannot vary it.
  EXPECT_NE(compute_seed_proof(base, ProofRole::Acceptor), reference);
}

TEST(SeedProof, VerifyChecksRoleAndLength) {
  const ProofContext c = sample_context();
  const Proof dialer = compute_seed_proof(c, ProofRole::Dialer);
  EXPECT_TRUE(verify_seed_proof(c, ProofRole::Dialer, dialer));
  EXPECT_FALSE(verify_seed_proof(c, ProofRole::Acceptor, dialer));
  EXPECT_TRUE(verify_seed_proof(c, ProofRole::Acceptor, compute_seed_proof(c, ProofRole::Acceptor)));

  // These are 31 and 33 bytes long and agree with the real proof over their common part. A check
  // that compared just that part would accept both, and would accept an empty proof too.
  Bytes short_proof(dialer.begin(), dialer.end() - 1);
  Bytes long_proof(dialer.begin(), dialer.end());
  long_proof.push_back(0);
  EXPECT_FALSE(verify_seed_proof(c, ProofRole::Dialer, short_proof));
  EXPECT_FALSE(verify_seed_proof(c, ProofRole::Dialer, long_proof));
  EXPECT_FALSE(verify_seed_proof(c, ProofRole::Dialer, Bytes{}));
  Proof flipped = dialer;
  // Altering the last byte catches a comparison that stops early.
  flipped[31] ^= 0x80;
  EXPECT_FALSE(verify_seed_proof(c, ProofRole::Dialer, flipped));
}

TEST(SeedProofMsgCodec, EncodedLayouts) {
  const Nonce nonce = filled<32>(9);
  const Proof p1 = filled<32>(0xa1), p2 = filled<32>(0xb2);
  struct Case {
    std::string name;
    SeedProofMsg msg;
    Bytes want;
  };
  // Tag 2 is followed by the nonce, a u32 count and names, each after its u32 length; tag 3 by a
  // u32 count and entries of a u64 and a 32-byte proof. Name lengths count bytes, not characters:
  // the two-character name takes 6.
  const std::vector<Case> cases = {
      {"empty claims", Claims{nonce, {}}, concat({bytes({2}), nonce, bytes({0, 0, 0, 0})})},
      {"one 3-byte name",
       Claims{nonce, {"abc"}},
       concat({bytes({2}), nonce, bytes({0, 0, 0, 1, 0, 0, 0, 3}), crypto::bytes_of("abc")})},
      {"two names, one empty",
       Claims{nonce, {"", "日本"}},
       concat({bytes({2}), nonce, bytes({0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 6}),
               crypto::bytes_of("日本")})},
      {"two proofs",
       Proofs{{{0x0102030405060708, p1}, {5, p2}}},
       concat({bytes({3, 0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}), p1,
               bytes({0, 0, 0, 0, 0, 0, 0, 5}), p2})},
      {"no proofs", Proofs{}, bytes({3, 0, 0, 0, 0})},
      {"value0", Value0{filled<32>(7)}, concat({bytes({0}), filled<32>(7)})},
      {"value1", Value1{filled<32>(8)}, concat({bytes({1}), filled<32>(8)})},
  };
  for (const auto& c : cases) {
    const Bytes got = encode_proof_msg(c.msg);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(decode_proof_msg(got), c.msg) << c.name;
  }
  // Claims take 1 + 32 + 4 = 37 bytes before the names, and "abc" adds 4 + 3 to make 44. Two
  // proofs take 1 + 4 + 2 * (8 + 32) = 85.
  EXPECT_EQ(encode_proof_msg(Claims{nonce, {}}).size(), 37u);
  EXPECT_EQ(encode_proof_msg(Claims{nonce, {"abc"}}).size(), 44u);
  EXPECT_EQ(encode_proof_msg(Proofs{{{1, p1}, {0, p2}}}).size(), 85u);
}

TEST(SeedProofMsgCodec, MalformedFrames) {
  const Nonce nonce = filled<32>(9);
  const Bytes claims_abc = encode_proof_msg(Claims{nonce, {"abc"}});
  Bytes claims_extra = claims_abc;
  claims_extra.push_back('d');
  // The declared length of 2 is right, but 0xc3 must be followed by a continuation byte and 0x28
  // is not one, so this frame can be refused just for its encoding.
  Bytes claims_bad_utf8 = concat({bytes({2}), nonce, bytes({0, 0, 0, 1, 0, 0, 0, 2, 0xc3, 0x28})});
  // Three whole 40-byte entries match the declared count, which leaves the count itself as the
  // reason for refusal; two entries are accepted.
  const Bytes three_proofs =
      concat({bytes({3, 0, 0, 0, 3}), Bytes(40, 1), Bytes(40, 2), Bytes(40, 3)});
  const Bytes two_proofs = encode_proof_msg(Proofs{{{1, {}}, {2, {}}}});

  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"unknown tag", bytes({4})},
      {"tag 0, 31 bytes", concat({bytes({0}), Bytes(31, 0)})},
      {"tag 0, 33 bytes", concat({bytes({0}), Bytes(33, 0)})},
      {"tag 1, nothing", bytes({1})},
      {"claims without count", concat({bytes({2}), nonce, bytes({0, 0, 0})})},
      {"claims name one byte short", Bytes(claims_abc.begin(), claims_abc.end() - 1)},
      {"claims one byte after the last name", claims_extra},
      {"claims name not utf-8", claims_bad_utf8},
      {"claims count beyond the names", concat({bytes({2}), nonce, bytes({0, 0, 0, 2, 0, 0, 0, 0})})},
      // Reserving from this count would ask for ~128 GiB before the first name.
      {"claims huge count", concat({bytes({2}), nonce, bytes({0xff, 0xff, 0xff, 0xff})})},
      {"claims huge name length", concat({bytes({2}), nonce, bytes({0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff})})},
      {"proofs declaring 3", three_proofs},
      {"proofs without count", bytes({3, 0, 0})},
      {"proofs entry short", Bytes(two_proofs.begin(), two_proofs.end() - 1)},
      {"proofs trailing byte", concat({two_proofs, bytes({0})})},
      {"proofs count 1, two entries", concat({bytes({3, 0, 0, 0, 1}), Bytes(80, 0)})},
  };
  for (const auto& [name, frame] : cases) {
    // A malformed frame gives nullopt as a whole, never the part that was read before the error.
    EXPECT_EQ(decode_proof_msg(frame), std::nullopt) << name;
  }
}

TEST(SeedProofMsgCodec, ManyNamesDecodeBeyondTheReservedRoom) {
  Claims claims{filled<32>(1), {}};
  for (int i = 0; i < 200; ++i) claims.subnets.push_back("subnet-" + std::to_string(i));
  const Bytes frame = encode_proof_msg(claims);
  // The fixed part is 37 bytes and each name adds a 4-byte length. The names hold 200 * 7 + 490
  // digits = 1890 bytes, so the frame is 37 + 800 + 1890 = 2727 bytes.
  EXPECT_EQ(frame.size(), 37u + 200 * 4 + [&] {
    std::size_t n = 0;
    for (const auto& s : claims.subnets) n += s.size();
    return n;
  }());
  EXPECT_EQ(decode_proof_msg(frame), SeedProofMsg{claims});
}

// A constant or cached nonce fails here, while two random 32-byte values are equal with negligible
// chance.
TEST(SeedProofNonce, FreshEachTime) { EXPECT_NE(fresh_nonce(), fresh_nonce()); }

}  // namespace
}  // namespace kiv::net::mesh
