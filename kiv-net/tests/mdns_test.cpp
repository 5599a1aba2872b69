// The multicast DNS messages of local discovery: names, what a response
// answers, how a reader pairs addresses with ports, and its bounds.
#include <gtest/gtest.h>

#include "kiv/base/crypto.hpp"
#include "mdns.hpp"

namespace kiv::net::detail::mdns {
namespace {

using platform::SocketAddress;

PublicKey key_of(std::uint8_t seed) {
  SecretKey s{};
  s.fill(seed);
  return kiv::crypto::ed25519_public_key(s);
}

SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

std::vector<std::string> texts(const std::vector<SocketAddress>& v) {
  std::vector<std::string> out;
  for (auto& a : v) out.push_back(a.to_string());
  return out;
}

TEST(MdnsNames, InstanceLabelIsTheCanonicalBase32OfTheId) {
  auto id = key_of(1);
  auto label = instance_label(id);
  EXPECT_EQ(label.size(), 52u);  // one DNS label (at most 63)
  EXPECT_EQ(id_of_label(label), id);
  EXPECT_EQ(instance_name(id), label + "._kiv-mesh._udp.local");
  std::string upper = label;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(id_of_label(upper), id);  // DNS names ignore case
  std::string other_tail = label;
  other_tail.back() = other_tail.back() == 'a' ? 'b' : 'a';  // spare bits set: not canonical
  const std::string refused[] = {label.substr(1), label + "a", "1" + label.substr(1), other_tail, ""};
  for (auto& r : refused) EXPECT_EQ(id_of_label(r), std::nullopt) << r;
}

// An announcement carries every record; the reader pairs each address with
// the port of its own SRV record, also when the families' ports differ.
TEST(MdnsMessages, AnnouncementPairsAddressesWithTheirPorts) {
  Publication pub{key_of(2), {addr("10.0.0.5:4000"), addr("[fd00::5]:4001"), addr("10.1.0.5:4000")}};
  auto wire = build_response({&pub, 1}, {});
  ASSERT_TRUE(wire.has_value());
  auto m = parse(*wire);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->response);
  EXPECT_EQ(m->id, 0);
  ASSERT_EQ(m->found.size(), 1u);
  EXPECT_EQ(m->found[0].id, pub.id);
  EXPECT_EQ(m->found[0].ttl, kTtl);
  EXPECT_EQ(texts(m->found[0].addrs),
            (std::vector<std::string>{"10.0.0.5:4000", "10.1.0.5:4000", "[fd00::5]:4001"}));
  // A goodbye is the same with a time to live of 0.
  auto bye = parse(*build_response({&pub, 1}, {{}, std::nullopt, 0}));
  ASSERT_TRUE(bye && bye->found.size() == 1);
  EXPECT_EQ(bye->found[0].ttl, 0u);
}

TEST(MdnsMessages, QueryAsksForTheSrvOfEachId) {
  PublicKey ids[] = {key_of(3), key_of(4)};
  auto m = parse(build_query(ids));
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->response);
  EXPECT_EQ(m->id, 0);
  ASSERT_EQ(m->questions.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(m->questions[i].name, instance_name(ids[i]));
    EXPECT_EQ(m->questions[i].type, static_cast<std::uint16_t>(RrType::SRV));
    EXPECT_FALSE(m->questions[i].unicast_response);
  }
}

// Which questions a publication answers, and with what.
TEST(MdnsMessages, ResponsesAnswerOnlyWhatConcernsThePublication) {
  Publication pub{key_of(5), {addr("192.168.1.9:7000")}};
  auto other = key_of(6);
  auto label = instance_label(pub.id);
  struct Case {
    const char* what;
    Question q;
    bool answered;
  };
  const Case cases[] = {
      {"srv of the instance", {instance_name(pub.id), 33, false}, true},
      {"any of the instance", {instance_name(pub.id), 255, false}, true},
      {"browse the service", {std::string(kServiceName), 12, false}, true},
      {"address of its host", {label + "-7000.local", 1, false}, true},
      {"srv of another id", {instance_name(other), 33, false}, false},
      {"aaaa of its host (it has none)", {label + "-7000.local", 28, false}, false},
      {"another service", {"_http._tcp.local", 12, false}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto wire = build_response({&pub, 1}, {{c.q}, std::nullopt, kTtl});
    ASSERT_EQ(wire.has_value(), c.answered);
    if (!c.answered || c.q.type == 1) continue;
    // Whatever names the instance brings its address along.
    auto m = parse(*wire);
    ASSERT_TRUE(m && m->found.size() == 1);
    EXPECT_EQ(texts(m->found[0].addrs), std::vector<std::string>{"192.168.1.9:7000"});
  }
  // Service enumeration names our service type.
  EXPECT_TRUE(build_response({&pub, 1}, {{{std::string(kServicesName), 12, false}}, std::nullopt, kTtl}));
  // Nothing to publish, nothing to say.
  Publication empty{pub.id, {}};
  EXPECT_FALSE(build_response({&empty, 1}, {}));
}

// A one-shot querier (a query from another port than 5353) gets its id and
// question back and a short time to live.
TEST(MdnsMessages, LegacyAnswerRepeatsIdAndQuestion) {
  Publication pub{key_of(7), {addr("10.9.9.9:9")}};
  Question q{instance_name(pub.id), 33, false};
  auto m = parse(*build_response({&pub, 1}, {{q}, std::uint16_t{0x1234}, kTtl}));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, 0x1234);
  EXPECT_EQ(m->questions, std::vector<Question>{q});
  ASSERT_EQ(m->found.size(), 1u);
  EXPECT_EQ(m->found[0].ttl, kLegacyTtl);
}

// A response naming `n` instances whose SRV records all point at one host
// "local" with one address, written by hand: our own writer never puts that
// many into one message, a stranger may.
Bytes many_instances(int n) {
  auto u16 = [](Bytes& m, unsigned v) {
    m.push_back(static_cast<std::uint8_t>(v >> 8));
    m.push_back(static_cast<std::uint8_t>(v));
  };
  Bytes m;
  for (unsigned v : {0u, 0x8400u, 0u, static_cast<unsigned>(n + 1), 0u, 0u}) u16(m, v);
  std::size_t suffix_at = 0;
  for (int i = 0; i < n; ++i) {
    auto label = instance_label(key_of(static_cast<std::uint8_t>(100 + i)));
    m.push_back(static_cast<std::uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
    if (i == 0) {
      suffix_at = m.size();
      for (std::string_view part : {"_kiv-mesh", "_udp", "local"}) {
        m.push_back(static_cast<std::uint8_t>(part.size()));
        m.insert(m.end(), part.begin(), part.end());
      }
      m.push_back(0);
    } else {
      u16(m, 0xC000u | static_cast<unsigned>(suffix_at));
    }
    for (unsigned v : {33u, 1u, 0u, 120u, 8u, 0u, 0u, 5u}) u16(m, v);  // SRV IN ttl 120, 0 0 port 5
    u16(m, 0xC000u | static_cast<unsigned>(suffix_at + 15));           // target "local"
  }
  u16(m, 0xC000u | static_cast<unsigned>(suffix_at + 15));
  for (unsigned v : {1u, 1u, 0u, 120u, 4u}) u16(m, v);  // A IN ttl 120
  for (std::uint8_t b : {10, 0, 0, 1}) m.push_back(b);
  return m;
}

// A reader takes at most `kMaxAddrs` addresses of an endpoint and
// `kMaxFound` endpoints of one message.
TEST(MdnsMessages, ReaderTakesBoundedCounts) {
  std::vector<SocketAddress> many;
  for (int i = 0; i < 20; ++i) many.push_back(addr(("10.0.1." + std::to_string(i + 1) + ":5").c_str()));
  Publication big{key_of(8), many};
  auto m = parse(*build_response({&big, 1}, {}));
  ASSERT_TRUE(m && m->found.size() == 1);
  EXPECT_EQ(m->found[0].addrs.size(), kMaxAddrs);

  auto crowd = parse(many_instances(40));
  ASSERT_TRUE(crowd.has_value());
  ASSERT_EQ(crowd->found.size(), kMaxFound);
  for (auto& f : crowd->found) EXPECT_EQ(texts(f.addrs), std::vector<std::string>{"10.0.0.1:5"});
}

TEST(MdnsMessages, RefusesWhatIsNotAPlainDnsMessage) {
  Publication pub{key_of(9), {addr("10.0.0.1:1")}};
  auto good = *build_response({&pub, 1}, {});
  auto with_opcode = good;
  with_opcode[2] |= 0x10;  // opcode 2 (status)
  auto with_rcode = good;
  with_rcode[3] |= 0x03;  // name error
  auto cut = Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes claims_more = good;
  claims_more[7] = 200;  // 200 more answers than there are
  Bytes too_long(kMaxMessage + 1, 0);
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"short header", {0, 0, 0}},
      {"other opcode", with_opcode},
      {"error response", with_rcode},
      {"cut in half", cut},
      {"counts beyond the data", claims_more},
      {"longer than a message may be", too_long},
  };
  for (auto& [what, bytes] : cases) EXPECT_FALSE(parse(bytes).has_value()) << what;
}

}  // namespace
}  // namespace kiv::net::detail::mdns
