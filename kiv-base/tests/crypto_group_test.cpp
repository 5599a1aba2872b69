// The Ed25519 group operations: the algebra holds (against points worked
// out independently), and every point that is not a canonical element of the
// prime-order subgroup is refused where multiplication would use it.
#include <gtest/gtest.h>

#include <string>

#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"

namespace kiv::crypto {
namespace {

EdPoint point(std::string_view h) {
  EdPoint out{};
  EXPECT_TRUE(text::from_hex_into(h, out)) << h;
  return out;
}

EdScalar small(std::uint8_t v) { return EdScalar{v}; }

constexpr std::string_view kBase = "5866666666666666666666666666666666666666666666666666666666666666";
constexpr std::string_view kTwoG = "c9a3f86aae465f0e56513864510f3997561fa2c9e85ea21dc2292309f3cd6022";
// L, little-endian.
constexpr std::string_view kOrder = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

TEST(CryptoGroup, ScalarsAndPointsObeyTheGroupLaws) {
  EXPECT_EQ(ed25519_scalarmult_base(small(1)), point(kBase));
  EXPECT_EQ(ed25519_scalarmult_base(small(2)), point(kTwoG));
  EXPECT_EQ(ed25519_scalarmult(small(2), point(kBase)), point(kTwoG));
  EXPECT_EQ(ed25519_point_add(point(kBase), point(kBase)), point(kTwoG));
  EXPECT_EQ(ed25519_point_sub(point(kTwoG), point(kBase)), point(kBase));

  // Reduction modulo L: L is 0, L + 1 is 1, and 64 wide bytes fold down.
  auto order = point(kOrder);
  EXPECT_EQ(ed25519_scalar_reduce(order), EdScalar{});
  auto order_plus_one = order;
  order_plus_one[0] += 1;
  EXPECT_EQ(ed25519_scalar_reduce(order_plus_one), small(1));
  Bytes wide(64, 0);
  wide[32] = 1;  // 2^256
  EXPECT_EQ(ed25519_scalar_reduce(wide),
            point("1d95988d7431ecd670cf7d73f45befc6feffffffffffffffffffffffffffff0f"));

  // a*G + (-a)*G is the identity; random scalars differ and are never zero.
  auto a = ed25519_scalar_random();
  auto b = ed25519_scalar_random();
  EXPECT_NE(a, b);
  EXPECT_NE(a, EdScalar{});
  auto sum = ed25519_point_add(*ed25519_scalarmult_base(a), *ed25519_scalarmult_base(ed25519_scalar_negate(a)));
  ASSERT_TRUE(sum);
  EXPECT_TRUE(ed25519_is_identity(*sum));
  EXPECT_EQ(ed25519_scalar_negate(EdScalar{}), EdScalar{});
  // (a*b)*G computed two ways.
  auto ab = ed25519_scalarmult(b, *ed25519_scalarmult_base(a));
  auto ba = ed25519_scalarmult(a, *ed25519_scalarmult_base(b));
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
}

TEST(CryptoGroup, MultiplicationRefusesPointsOutsideThePrimeOrderSubgroup) {
  struct Case {
    const char* name;
    std::string_view hex;
  };
  const Case cases[] = {
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000"},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"order 4", "0000000000000000000000000000000000000000000000000000000000000000"},
      {"order 4, negative x", "0000000000000000000000000000000000000000000000000000000000000080"},
      {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
      {"order 8, second", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
      {"y = p (non-canonical)", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"y = p + 1 (identity, non-canonical)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"not on the curve (y = 2)", "0200000000000000000000000000000000000000000000000000000000000000"},
      {"base point plus an order-8 point", "da99e28ba529cdde35a25fba9059e78ecaee239f99755b9b1aa4f65df00803e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = point(c.hex);
    EXPECT_FALSE(ed25519_is_valid_point(p));
    EXPECT_FALSE(ed25519_scalarmult(small(3), p));
  }
  EXPECT_TRUE(ed25519_is_identity(point(cases[0].hex)));
  // A point that does not decode cannot be added either.
  EXPECT_FALSE(ed25519_point_add(point(kBase), point(cases[8].hex)));
  EXPECT_FALSE(ed25519_point_sub(point(cases[8].hex), point(kBase)));
  // Zero scalars give no point.
  EXPECT_FALSE(ed25519_scalarmult_base(EdScalar{}));
  EXPECT_FALSE(ed25519_scalarmult(EdScalar{}, point(kBase)));
  EXPECT_FALSE(ed25519_scalarmult_base(ed25519_scalar_reduce(point(kOrder))));
}

}  // namespace
}  // namespace kiv::crypto
