// Quick checks that the crypto module is wired to its libraries; the vector
// tests against the published test vectors live in crypto_test.cpp.
#include "kiv/base/crypto.hpp"

#include <gtest/gtest.h>

#include "kiv/base/text.hpp"

namespace kiv::crypto {
namespace {

TEST(CryptoSmoke, Sha256OfAbc) {
  EXPECT_EQ(text::to_hex(sha256(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoSmoke, SignVerifyRoundTrip) {
  auto secret = random_array<32>();
  auto pk = ed25519_public_key(secret);
  auto sig = ed25519_sign(secret, bytes_of("m"));
  EXPECT_TRUE(ed25519_is_valid_point(pk));
  EXPECT_TRUE(ed25519_verify(pk, bytes_of("m"), sig));
  EXPECT_FALSE(ed25519_verify(pk, bytes_of("n"), sig));
}

}  // namespace
}  // namespace kiv::crypto
