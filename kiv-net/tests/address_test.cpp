// The JSON form of endpoint addresses and ids from hex.
#include <gtest/gtest.h>

#include "kiv/base/crypto.hpp"
#include "kiv/net/endpoint.hpp"

namespace kiv::net {
namespace {

// Deriving the key from a secret yields a real curve point, which endpoint_addr_from_hex insists
// on; an array filled directly with the seed might not be one. The same seed gives the same key on
// each run.
PublicKey key_of(std::uint8_t seed) {
  SecretKey s{};
  s.fill(seed);
  return kiv::crypto::ed25519_public_key(s);
}

TEST(EndpointAddrJson, WritesTheFixedFormAndReadsItBack) {
  // The two Ip entries stand apart on purpose: code that grouped addresses by kind would change
  // their order and fail both comparisons below.
  EndpointAddr a{key_of(1),
                 {IpAddr{"127.0.0.1:4433"}, RelayAddr{"https://relay.example/"},
                  CustomAddr{7, {0xab, 0x01}}, IpAddr{"[::1]:9"}}};
  auto j = endpoint_addr_to_json(a);
  // Comparing the dumped text also pins member order and spacing. The bytes 0xab, 0x01 must come
  // out as "ab01", lower case and with the leading zero kept.
  EXPECT_EQ(j.dump(), "{\"id\":\"" + key_hex(a.id) +
                          "\",\"addrs\":[{\"Ip\":\"127.0.0.1:4433\"},{\"Relay\":\"https://relay.example/\"},"
                          "{\"Custom\":{\"id\":7,\"data\":\"ab01\"}},{\"Ip\":\"[::1]:9\"}]}");
  auto back = endpoint_addr_from_json(j);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, a);
  // Unknown members are ignored; an empty address set is valid.
  auto loose = nlohmann::ordered_json::parse(R"({"id":")" + key_hex(a.id) + R"(","addrs":[],"x":1})");
  ASSERT_TRUE(endpoint_addr_from_json(loose).has_value());
}

TEST(EndpointAddrJson, RefusesMalformedAddresses) {
  auto id = key_hex(key_of(2));
  // From the fourth row on the id is valid, so only the addrs part can cause the refusal.
  const std::pair<const char*, std::string> cases[] = {
      {"not an object", "[]"},
      {"missing id", R"({"addrs":[]})"},
      {"id not hex of a key", R"({"id":"zz","addrs":[]})"},
      {"missing addrs", R"({"id":")" + id + R"("})"},
      {"addrs not a list", R"({"id":")" + id + R"(","addrs":{}})"},
      {"unknown kind", R"({"id":")" + id + R"(","addrs":[{"Tcp":"1.2.3.4:5"}]})"},
      {"two members", R"({"id":")" + id + R"(","addrs":[{"Ip":"1.2.3.4:5","Relay":"x"}]})"},
      {"custom without data", R"({"id":")" + id + R"(","addrs":[{"Custom":{"id":1}}]})"},
      {"custom data not hex", R"({"id":")" + id + R"(","addrs":[{"Custom":{"id":1,"data":"xyz"}}]})"},
      {"ip not a string", R"({"id":")" + id + R"(","addrs":[{"Ip":5}]})"},
  };
  for (auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Each text must be well-formed JSON, because parse throws on a syntax error before the
    // function under test is reached.
    EXPECT_FALSE(endpoint_addr_from_json(nlohmann::ordered_json::parse(text)).has_value());
  }
}

TEST(EndpointAddrFromHex, AcceptsOnlyHexOfAValidKey) {
  auto k = key_of(3);
  auto hex = key_hex(k);
  std::string upper = hex;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The "g" row keeps the length at 64, so a length check alone would let it through; the 63 and
  // 66 character rows hold only hex digits and test the length.
  const std::pair<std::string, bool> cases[] = {
      {hex, true},
      {upper, true},  // hex is read case-insensitively
      {hex.substr(0, 63), false},
      {hex + "00", false},
      {"g" + hex.substr(1), false},
      {std::string(64, ' '), false},
      {"", false},
      // 32 bytes that are not a valid point (small order).
      {"01" + std::string(62, '0'), false},
  };
  for (auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    auto a = endpoint_addr_from_hex(text);
    // This must be an ASSERT: if a valid row were refused, the dereference below would read an
    // empty result.
    ASSERT_EQ(a.has_value(), valid);
    if (!valid) continue;
    EXPECT_EQ(a->id, k);
    EXPECT_TRUE(a->addrs.empty());
  }
}

}  // namespace
}  // namespace kiv::net
