/*
 * Checks how node identities are derived from 32-byte secrets and how public keys are read from
 * hex or raw bytes. A published key pair anchors the derivation; freshly generated identities
 * cover the round trips through secret, hex and bytes. The refusal tests pin the error kind, the
 * numbers it carries and its message, and also which check wins when a text breaks two rules at
 * once.
 */
#include "kiv/proto/identity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace kiv::proto {
namespace {

// RFC 8032 section 7.1, test 1.
constexpr std::string_view kSecretHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublicHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Each pair of digits becomes one byte, so "9d" at the start gives 157. The text must hold 64 hex
// digits: std::stoi throws when a pair has no digit to read.
NodeIdentity::Secret secret_of(std::string_view hex) {
  NodeIdentity::Secret s{};
  for (std::size_t i = 0; i < 32; ++i) {
    s[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return s;
}

TEST(NodeIdentity, FromSecretIsDeterministicAndKeepsTheSecret) {
  const auto secret = secret_of(kSecretHex);
  const auto a = NodeIdentity::from_secret(secret);
  const auto b = NodeIdentity::from_secret(secret);
  EXPECT_EQ(public_key_hex(a.public_key()), kPublicHex);
  EXPECT_EQ(a.public_key(), b.public_key());
  EXPECT_EQ(a.secret_bytes(), secret);
  // Every 32-byte value is a secret, zeros and all ones included.
  NodeIdentity::Secret zeros{}, ones;
  // `ones` is declared without a value, so it must be filled before it is used.
  ones.fill(0xff);
  EXPECT_NE(NodeIdentity::from_secret(zeros).public_key(),
            NodeIdentity::from_secret(ones).public_key());
}

TEST(NodeIdentity, GeneratedIdentitiesDifferAndRebuildFromTheirSecret) {
  const auto a = NodeIdentity::generate();
  const auto b = NodeIdentity::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  EXPECT_NE(a.secret_bytes(), b.secret_bytes());
  EXPECT_EQ(NodeIdentity::from_secret(a.secret_bytes()).public_key(), a.public_key());
}

TEST(NodePublicKey, HexRoundTripAndUpperCaseInput) {
  const auto key = NodeIdentity::generate().public_key();
  const auto hex = public_key_hex(key);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_TRUE(std::all_of(hex.begin(), hex.end(),
                          [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
  // Compares the whole result with the key, so a refusal fails here as well.
  EXPECT_EQ(NodePublicKey::from_hex(hex), key);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto from_upper = NodePublicKey::from_hex(upper);
  ASSERT_TRUE(from_upper);
  EXPECT_EQ(public_key_hex(*from_upper), hex);
  EXPECT_EQ(NodePublicKey::from_bytes(key.to_bytes()), key);
}

TEST(NodePublicKey, FromHexErrorsInCheckOrder) {
  using K = IdentityError::Kind;
  const std::string valid(kPublicHex);
  std::string with_g = valid;
  // Replaces one digit and keeps 64 characters, so only the character can cause the refusal.
  with_g[10] = 'g';
  struct Case {
    std::string text;
    IdentityError error;
    const char* message;
  };
  // Lengths in the errors count bytes, not digits: 66 digits report 33. The 63-digit text has no
  // whole number of bytes and reports bad hex instead.
  const Case cases[] = {
      {"", {K::BadLength, 32, 0}, "bad length: expected 32 bytes, got 0"},
      {valid.substr(0, 63), {K::BadHex}, "invalid hex"},
      {valid + "00", {K::BadLength, 32, 33}, "bad length: expected 32 bytes, got 33"},
      {with_g, {K::BadHex}, "invalid hex"},
      // A bad character is found before the length is looked at.
      {valid + "zz", {K::BadHex}, "invalid hex"},
      // Any byte of a multi-byte character is no hex digit.
      {valid.substr(0, 62) + "\xc3\xa9", {K::BadHex}, "invalid hex"},
      // y = 2 is no point of the curve; the identity point has small order.
      {"02" + std::string(62, '0'), {K::BadPublicKey}, "invalid ed25519 public key"},
      {"01" + std::string(62, '0'), {K::BadPublicKey}, "invalid ed25519 public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = NodePublicKey::from_hex(c.text);
    // Must stop the test here, because reading error() from a result that holds a key is
    // undefined.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(NodePublicKey, FromBytesRefusesNonPoints) {
  NodePublicKey::Bytes not_a_point{};
  // The same encoding as the "02" row above, given as bytes, so the point check is reached without
  // any hex reading.
  not_a_point[0] = 2;
  auto r = NodePublicKey::from_bytes(not_a_point);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IdentityError::Kind::BadPublicKey);
  EXPECT_EQ(r.error().message(), "invalid ed25519 public key");
}

}  // namespace
}  // namespace kiv::proto
