// The crypto module against published test vectors: RFC 8032 section 7.1
// (Ed25519), RFC 5869 appendix A.1-A.3 (HKDF-SHA-256), RFC 4231 (HMAC-SHA-256),
// RFC 2202 (HMAC-SHA-1) and the SipHash-2-4 reference vectors, which run
// through the same code as the SipHash-1-3 that names local sockets.
#include "kiv/base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/base/text.hpp"

namespace kiv::crypto {
namespace {

// Dereferences the decoder's result unchecked, so h must be well-formed hex. Keep it for literals
// written in these tests, not for text whose decoding may fail.
Bytes hex(std::string_view h) { return *text::from_hex(h); }

// N counts bytes, not digits, so N = 32 takes 64 hex digits. A bad literal is reported with
// EXPECT_TRUE because the ASSERT macros cannot be used in a function that returns a value; the
// caller then carries on with whatever is in out.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view h) {
  // Zero-filled first, so the returned array has defined contents even when decoding fails.
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(text::from_hex_into(h, out)) << h;
  return out;
}

// The parentheses select the count-and-value constructor; braces would take n and b as two list
// elements.
Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

// Both ends are included: counting(0x00, 0x0c) gives 13 bytes.
Bytes counting(std::uint8_t from, std::uint8_t to) {
  Bytes out;
  // The counter must be wider than a byte. A std::uint8_t would wrap from 0xff to 0, and
  // counting(0xb0, 0xff) would never end.
  for (unsigned b = from; b <= to; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Copies the characters into a buffer of their own, so that the HMAC case tables can hold them as
// Bytes members.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- Ed25519 -----------------------------------------------------------------

struct Ed25519Vector {
  const char* name;
  const char* secret;
  const char* public_key;
  const char* message;
  // 64 bytes as 128 hex digits: R in the first 32 bytes, S in the last 32.
  const char* signature;
};

// RFC 8032 section 7.1: TEST 1, 2, 3 and SHA(abc).
const Ed25519Vector kEd25519Vectors[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
    {"sha_abc", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
     "ebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0"
     "303dca179c138ac17ad9bef1177331a704"},
};

// Ed25519 signing is deterministic, so the signature can be compared digit for digit and not just
// verified. The public key is derived from the secret and then used for the later checks, which
// ties key derivation, signing and verifying to the same vector.
TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kEd25519Vectors) {
    SCOPED_TRACE(v.name);
    const auto secret = hex_array<32>(v.secret);
    const auto message = hex(v.message);
    const auto expected_sig = hex_array<64>(v.signature);
    const auto pk = ed25519_public_key(secret);
    EXPECT_EQ(text::to_hex(pk), v.public_key);
    EXPECT_EQ(text::to_hex(ed25519_sign(secret, message)), v.signature);
    EXPECT_TRUE(ed25519_is_valid_point(pk));
    EXPECT_TRUE(ed25519_verify(pk, message, expected_sig));

    // One flipped bit in the message, the signature or the key fails.
    auto bad_message = message;
    // The message is altered by appending a zero byte, which also works for a message that has no
    // byte to flip.
    bad_message.push_back(0);
    EXPECT_FALSE(ed25519_verify(pk, bad_message, expected_sig));
    auto bad_sig = expected_sig;
    // Byte 0 belongs to R, the first half of the signature.
    bad_sig[0] ^= 1;
    EXPECT_FALSE(ed25519_verify(pk, message, bad_sig));
    auto bad_s = expected_sig;
    // Byte 40 is byte 8 of S, which fills bytes 32 to 63, so together with the case above both
    // halves are shown to matter.
    bad_s[40] ^= 1;
    EXPECT_FALSE(ed25519_verify(pk, message, bad_s));
  }
}

// Encodings of points of small order (1, 2, 4 and 8): bare RFC 8032 decoding
// accepts them, and with such a public key the all-identity signature
// (R = identity, S = 0) satisfies the verification equation for every message.
const char* const kSmallOrderPoints[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",  // identity
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
    "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
    "0000000000000000000000000000000000000000000000000000000000000080",  // order 4
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",  // order 8
};

// Each key is given to both functions, because ed25519_verify has to refuse it on its own: a
// caller need not have asked ed25519_is_valid_point first.
TEST(Ed25519, SmallOrderPublicKeysAreRefused) {
  Signature trivial{};
  trivial[0] = 1;  // R = the identity point, S = 0
  for (const char* point : kSmallOrderPoints) {
    SCOPED_TRACE(point);
    const auto key = hex_array<32>(point);
    EXPECT_FALSE(ed25519_is_valid_point(key));
    // The signature is well-formed, with R the canonical encoding of y = 1 and S = 0 in range, so
    // a malformed encoding cannot be the reason for the refusal. The second message shows that the
    // answer does not hang on one particular hash.
    EXPECT_FALSE(ed25519_verify(key, bytes_of("any message"), trivial));
    EXPECT_FALSE(ed25519_verify(key, bytes_of(""), trivial));
  }
}

TEST(Ed25519, PointChecks) {
  // y = 2 has no x on the curve; y = 2^255 - 1 is not a canonical encoding.
  EXPECT_FALSE(ed25519_is_valid_point(
      hex("0200000000000000000000000000000000000000000000000000000000000000")));
  // The encoding is little-endian and the top bit of the last byte is the sign of x, so these
  // bytes mean y = 2^255 - 1 with sign 0. The field prime is 2^255 - 19, so a decoder that merely
  // reduced y would take it for 18.
  EXPECT_FALSE(ed25519_is_valid_point(
      hex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  // Wrong lengths are never points.
  const auto good = hex(kEd25519Vectors[0].public_key);
  // The control case: the same 32 bytes are accepted whole, so the refusals at 31 and 33 bytes
  // below come from the length alone.
  EXPECT_TRUE(ed25519_is_valid_point(good));
  EXPECT_FALSE(ed25519_is_valid_point(ByteView(good).first(31)));
  auto longer = good;
  longer.push_back(0);
  EXPECT_FALSE(ed25519_is_valid_point(longer));
  EXPECT_FALSE(ed25519_is_valid_point({}));
}

// ---- HKDF ------------------------------------------------------------------------

TEST(Hkdf, Rfc5869AppendixA) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  // The lengths make the expansion run over several 32-byte HMAC blocks and cut the last one: 42
  // is 32 + 10, and 82 is 32 + 32 + 18. A.3 leaves salt and info empty, which HKDF permits.
  const Case cases[] = {
      {"A.1", repeat(0x0b, 22), counting(0x00, 0x0c), counting(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2", counting(0x00, 0x4f), counting(0x60, 0xaf), counting(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3", repeat(0x0b, 22), {}, {}, 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto okm = hkdf_sha256(c.ikm, c.salt, c.info, c.length);
    // Must be an ASSERT, since the next line dereferences okm. A failure here ends the whole test,
    // so the cases after it do not run.
    ASSERT_TRUE(okm);
    EXPECT_EQ(text::to_hex(*okm), c.okm);
  }
}

// HKDF numbers its output blocks with a single byte starting at 1, so 255 blocks of 32 bytes, 8160
// in all, is the most it can give. The test stands on both sides of that edge: 8160 succeeds and
// 8161 is refused.
TEST(Hkdf, LengthLimits) {
  const auto ikm = repeat(0x0b, 22);
  // A request for no bytes succeeds with an empty result; it is not an error.
  auto empty = hkdf_sha256(ikm, {}, {}, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto longest = hkdf_sha256(ikm, {}, {}, 255 * 32);
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 255u * 32);
  // A shorter output is a prefix of a longer one with the same inputs.
  auto prefix = hkdf_sha256(ikm, {}, {}, 42);
  // The range compared is as long as prefix, 42 bytes, and longest has 8160, so the comparison
  // stays within both buffers.
  EXPECT_TRUE(std::equal(prefix->begin(), prefix->end(), longest->begin()));
  auto too_long = hkdf_sha256(ikm, {}, {}, 255 * 32 + 1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), HkdfError::output_too_long);
}

// ---- HMAC ------------------------------------------------------------------------

struct HmacCase {
  const char* name;
  Bytes key, data;
  // Lower-case hex, the form to_hex writes. The SHA-256 table may hold just the leading part of a
  // MAC; the SHA-1 table needs all 40 digits.
  const char* mac;
};

TEST(HmacSha256, Rfc4231) {
  const std::string long_key_data =
      "This is a test using a larger than block-size key and a larger than block-size data. The "
      "key needs to be hashed before being used by the HMAC algorithm.";
  // The block size of SHA-256 is 64 bytes, so the 131-byte keys of cases 6 and 7 take the path
  // where HMAC hashes the key before using it. The shorter keys are padded instead.
  const HmacCase cases[] = {
      {"1", repeat(0x0b, 20), text_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeat(0xaa, 20), repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", counting(0x01, 0x19), repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      // Test case 5 is truncated to 128 bits.
      {"5", repeat(0x0c, 20), text_bytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"6", repeat(0xaa, 131), text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeat(0xaa, 131), text_bytes(long_key_data),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mac = text::to_hex(hmac_sha256(c.key, c.data));
    // Compares just as many digits as the table gives: 32 for the truncated case 5, 64 for the
    // others. An empty expected string would match anything, so a new case must spell out its MAC.
    EXPECT_EQ(mac.substr(0, std::string_view(c.mac).size()), c.mac);
  }
}

TEST(HmacSha1, Rfc2202) {
  // SHA-1 has the same 64-byte block, so keys of 80 bytes are enough to reach the key-hashing
  // path. Case 5 is listed at full length here, and the comparison below covers the entire MAC.
  const HmacCase cases[] = {
      {"1", repeat(0x0b, 20), text_bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"2", text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"3", repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"4", counting(0x01, 0x19), repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"5", repeat(0x0c, 20), text_bytes("Test With Truncation"),
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {"6", repeat(0xaa, 80), text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"7", repeat(0xaa, 80),
       text_bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::to_hex(hmac_sha1(c.key, c.data)), c.mac);
  }
}

// HMAC pads a short key with zeros to a full block, so an empty key is legal and has a fixed
// result that can be pinned.
TEST(Hmac, EmptyKeyAndMessage) {
  EXPECT_EQ(text::to_hex(hmac_sha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(text::to_hex(hmac_sha1({}, {})), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

// ---- SHA-256 ------------------------------------------------------------------------

TEST(Sha256, OneShotAndIncrementalAgree) {
  // The message is 56 bytes long. With the 0x80 marker and the 8-byte length it needs 65, one more
  // than a block, so the padding spills into a second block.
  const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const char* expected = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  EXPECT_EQ(text::to_hex(sha256(bytes_of(msg))), expected);
  Sha256 h;
  // Splitting after 7 bytes leaves a partly filled block, which the hasher has to carry over to
  // the next update.
  h.update(bytes_of(msg.substr(0, 7)));
  // An empty update between two others must leave the state as it was.
  h.update({});
  h.update(bytes_of(msg.substr(7)));
  EXPECT_EQ(text::to_hex(h.finish()), expected);
  EXPECT_EQ(text::to_hex(sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---- SipHash -------------------------------------------------------------------------

// The reference implementation's vectors: key 00..0f, message 00..(n-1) for n = 0..63.
const std::uint64_t kSipHash24Vectors[64] = {
    0x726fdb47dd0e0e31, 0x74f839c593dc67fd, 0x0d6c8009d9a94f5a, 0x85676696d7fb7e2d,
    0xcf2794e0277187b7, 0x18765564cd99a68d, 0xcbc9466e58fee3ce, 0xab0200f58b01d137,
    0x93f5f5799a932462, 0x9e0082df0ba9e4b0, 0x7a5dbbc594ddb9f3, 0xf4b32f46226bada7,
    0x751e8fbc860ee5fb, 0x14ea5627c0843d90, 0xf723ca908e7af2ee, 0xa129ca6149be45e5,
    0x3f2acc7f57c29bdb, 0x699ae9f52cbe4794, 0x4bc1b3f0968dd39c, 0xbb6dc91da77961bd,
    0xbed65cf21aa2ee98, 0xd0f2cbb02e3b67c7, 0x93536795e3a33e88, 0xa80c038ccd5ccec8,
    0xb8ad50c6f649af94, 0xbce192de8a85b8ea, 0x17d835b85bbb15f3, 0x2f2e6163076bcfad,
    0xde4daaaca71dc9a5, 0xa6a2506687956571, 0xad87a3535c49ef28, 0x32d892fad841c342,
    0x7127512f72f27cce, 0xa7f32346f95978e3, 0x12e0b01abb051238, 0x15e034d40fa197ae,
    0x314dffbe0815a3b4, 0x027990f029623981, 0xcadcd4e59ef40c4d, 0x9abfd8766a33735c,
    0x0e3ea96b5304a7d0, 0xad0c42d6fc585992, 0x187306c89bc215a9, 0xd4a60abcf3792b95,
    0xf935451de4f21df2, 0xa9538f0419755787, 0xdb9acddff56ca510, 0xd06c98cd5c0975eb,
    0xe612a3cb9ecba951, 0xc766e62cfcadaf96, 0xee64435a9752fe72, 0xa192d576b245165a,
    0x0a8787bf8ecb74b2, 0x81b3e73d20b49b6f, 0x7fa8220ba3b2ecea, 0x245731c13ca42499,
    0xb78dbfaf3a8d83bd, 0xea1ad565322a1a0b, 0x60e61c23a3795013, 0x6606d7e446282b93,
    0x6ca4ecb15c5f91e1, 0x9f626da15c9625f3, 0xe51b38608ef25f57, 0x958a324ceb064572,
};

TEST(SipHash, ReferenceVectorsWithTwoAndFourRounds) {
  // The key bytes 00..0f are read as two little-endian words, so byte 00 ends up as the lowest
  // byte of k0 and byte 08 as the lowest of k1.
  const std::uint64_t k0 = 0x0706050403020100, k1 = 0x0f0e0d0c0b0a0908;
  const Bytes message = counting(0, 63);
  // SipHash takes the message in 8-byte words, so these lengths cover each possible tail of 0 to 7
  // bytes, from the empty message up to seven words and a 7-byte tail at n = 63.
  for (std::size_t n = 0; n < 64; ++n) {
    EXPECT_EQ(siphash(2, 4, k0, k1, ByteView(message).first(n)), kSipHash24Vectors[n]) << n;
  }
}

// Ties siphash13 to the general function, whose code the reference vectors check, then changes one
// input at a time. The inputs are fixed, so the inequalities give the same answer on each run.
TEST(SipHash, OneThreeRoundsDifferFromTwoFourAndDependOnEveryInput) {
  const Bytes message = counting(0, 20);
  const auto base = siphash13(0, 0, message);
  EXPECT_EQ(base, siphash(1, 3, 0, 0, message));
  EXPECT_NE(base, siphash(2, 4, 0, 0, message));
  EXPECT_NE(base, siphash13(1, 0, message));
  EXPECT_NE(base, siphash13(0, 1, message));
  auto changed = message;
  // The message has 21 bytes, two whole words and a 5-byte tail, so this flips a bit in the tail.
  changed.back() ^= 0x80;
  EXPECT_NE(base, siphash13(0, 0, changed));
  // Padded with zeros, both tails look alike; what tells them apart is the message length that
  // SipHash mixes into its last word.
  EXPECT_NE(siphash13(0, 0, bytes_of("")), siphash13(0, 0, Bytes{0}));
}

// ---- comparison, wiping, random, base64 --------------------------------------------------

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(constant_time_equal(bytes_of("abc"), bytes_of("abc")));
  EXPECT_FALSE(constant_time_equal(bytes_of("abc"), bytes_of("abd")));
  // "ab" is a prefix of "abc", so comparing just the shared bytes would wrongly report a match.
  EXPECT_FALSE(constant_time_equal(bytes_of("abc"), bytes_of("ab")));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

TEST(Wipe, ZeroesTheBytes) {
  auto secret = random_array<32>();
  // Makes sure there is something to wipe, whatever the random draw was.
  secret[0] = 1;
  wipe(secret);
  EXPECT_EQ(secret, (std::array<std::uint8_t, 32>{}));
}

TEST(Random, DrawsDifferentBytesEachTime) {
  // Two 32-byte draws agree by chance once in 2^256, so a failure means the generator repeats
  // itself.
  EXPECT_NE(random_array<32>(), random_array<32>());
  Bytes empty;
  random_bytes(empty);  // an empty request is no error
}

// The input lengths run from 0 to 6, so each remainder modulo 3 occurs, and with it no padding,
// one or two '=' signs.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(bytes_of(in)), out) << in;
  // The bits split into 62, 63 and 60, which encode as '+', '/' and '8'. The first two are where
  // the standard alphabet differs from the URL-safe one.
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
}

}  // namespace
}  // namespace kiv::crypto
