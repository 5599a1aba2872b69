// The closing frames of the seed-proof stream: the roster frame and the
// seedxfer frame round-trip exactly and refuse every malformed body, and the
// address gap fill adds what is missing without replacing what is known.
#include "kiv/net/mesh/gossip.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "kiv/net/mesh/seedxfer.hpp"

namespace kiv::net::mesh {
namespace {

using store::RosterEntry;
using store::Tombstone;

// Takes the body by value, so the caller's valid frame stays unchanged and can be used again for
// other cases.
crypto::Bytes with(crypto::Bytes body, std::initializer_list<std::uint8_t> more) {
  body.insert(body.end(), more);
  return body;
}

// Only key, subnet and address vary between rows. Leaving the address out gives a row without one,
// which is a different case from an address that holds an empty list.
RosterEntry row(std::string key, std::string subnet, std::optional<json::Json> address = std::nullopt) {
  return RosterEntry{std::move(key), std::move(subnet), "laptop", "m-1", std::move(address), "1700000000", 3};
}

// Big-endian u32 then the bytes.
void put(crypto::Bytes& out, std::string_view text) {
  // The length goes out high byte first, each cast keeping the low eight bits of its shift: "seed"
  // becomes 0, 0, 0, 4 and then its four letters.
  const auto n = static_cast<std::uint32_t>(text.size());
  out.insert(out.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
  out.insert(out.end(), text.begin(), text.end());
}

// One member with `address` as its raw address bytes and `subnet` as raw text.
crypto::Bytes one_member_frame(std::string_view address, std::string_view subnet = "home") {
  // The member count, written by hand. Building the frame without the encoder lets a test place
  // address or subnet bytes that a RosterEntry would not normally hold.
  crypto::Bytes out{0, 0, 0, 1};
  for (std::string_view text : {std::string_view("aa"), subnet, std::string_view("l"), std::string_view("m")})
    put(out, text);
  put(out, address);
  put(out, "0");
  // Eight zero bytes fill the number that ends a member row. The four after them are a tombstone
  // count of zero, without which the frame would be refused as incomplete.
  out.insert(out.end(), 8, 0);
  out.insert(out.end(), 4, 0);
  return out;
}

TEST(RosterFrame, MembersAndTombstonesRoundTripInOrder) {
  auto address = json::parse(R"({"id":"cc","addrs":[{"Ip":"127.0.0.1:4000"}]})");
  ASSERT_TRUE(address);
  // One row has an address and two have none, so both forms pass through the encoder. The
  // comparisons below are between vectors, so a changed order fails as well as a changed field.
  const std::vector<RosterEntry> members{row("aa", "home", *address), row("bb", "home"), row("cc", "work")};
  const std::vector<Tombstone> tombstones{{"dd", "home", "1700000001"}};
  const auto body = encode_roster_frame(members, tombstones);
  const auto back = decode_roster_frame(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->members, members);
  EXPECT_EQ(back->tombstones, tombstones);
  // The sizes a sender budgets with add up to the encoded frame.
  std::size_t size = kRosterFrameEmptySize + roster_row_size(members[0]) + roster_row_size(members[1]) +
                     roster_row_size(members[2]) + tombstone_size(tombstones[0]);
  EXPECT_EQ(size, body.size());

  const auto empty = encode_roster_frame({}, {});
  EXPECT_EQ(empty, crypto::Bytes(8, 0));
  // An empty frame decodes to a present but empty RosterFrame, which differs from the nullopt
  // given for a malformed body.
  EXPECT_EQ(decode_roster_frame(empty), RosterFrame{});
}

TEST(RosterFrame, EveryMalformedBodyIsRefused) {
  const auto valid = encode_roster_frame({row("aa", "home")}, {{"dd", "home", "1"}});
  // These three accepted frames are the baseline for the cases below. They show that the
  // hand-built layout is right and that an empty address is allowed, so each refusal comes from
  // the one defect its case adds.
  ASSERT_TRUE(decode_roster_frame(valid));
  ASSERT_TRUE(decode_roster_frame(one_member_frame("")));
  ASSERT_TRUE(decode_roster_frame(one_member_frame(R"({"a":1})")));
  // The huge count claims 4294967295 members with four bytes behind it. The decoder has to answer
  // nullopt when the data runs out, so it must not reserve memory on the strength of the count
  // alone.
  const struct {
    const char* what;
    crypto::Bytes body;
  } cases[] = {
      {"empty", {}},
      {"a count with nothing behind it", {0, 0, 0, 1}},
      {"no tombstone count", {0, 0, 0, 0}},
      {"a trailing byte", with(valid, {0xFF})},
      {"an address that is not JSON", one_member_frame("not json")},
      {"an address with a repeated key", one_member_frame(R"({"a":1,"a":2})")},
      {"a subnet that is not UTF-8", one_member_frame("", "\xff\xfe")},
      {"a huge count", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_roster_frame(c.body), std::nullopt) << c.what;
}

TEST(RosterFrame, NeverCarriesTheSeedWhileASeedxferItemDoes) {
  const crypto::Bytes seed{0x5e, 0xed, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                           0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12};
  // Looks for the seed as one unbroken run of raw bytes; a seed that was split up or written as
  // text would not be found.
  const auto has_seed = [&](const crypto::Bytes& body) {
    return std::search(body.begin(), body.end(), seed.begin(), seed.end()) != body.end();
  };
  auto address = json::parse(R"({"id":"aa"})");
  EXPECT_FALSE(has_seed(encode_roster_frame({row("aa", "home", *address)}, {{"bb", "home", "1"}})));
  // Shows that the search does find a seed when one is carried, so the false result above is not
  // just a search that never matches.
  EXPECT_TRUE(has_seed(encode_seedxfer({{"home", seed, 2}})));
}

TEST(SeedxferFrame, ItemsRoundTripAndMalformedBodiesAreRefused) {
  const std::vector<SeedTransferItem> items{{"home", crypto::Bytes(20, 0x11), 5}, {"work", crypto::Bytes(20, 0x22), 9}};
  const auto body = encode_seedxfer(items);
  EXPECT_EQ(decode_seedxfer(body), items);
  EXPECT_EQ(encode_seedxfer({}), crypto::Bytes(4, 0));
  // A zero count is a valid list of no items, not a failure, so the result holds an empty vector.
  EXPECT_EQ(decode_seedxfer(crypto::Bytes(4, 0)), std::vector<SeedTransferItem>{});
  // Any seed length is the receiver's to judge, not the decoder's.
  const std::vector<SeedTransferItem> odd{{"home", crypto::Bytes(19, 1), 2}, {"home", {}, 3}};
  EXPECT_EQ(decode_seedxfer(encode_seedxfer(odd)), odd);

  crypto::Bytes bad_subnet{0, 0, 0, 1};
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one. The rest of the frame is
  // complete, generation included, so only this text can cause the refusal.
  put(bad_subnet, "\xc3\x28");
  put(bad_subnet, "seed");
  bad_subnet.insert(bad_subnet.end(), 8, 0);
  const struct {
    const char* what;
    crypto::Bytes body;
  } cases[] = {
      {"empty", {}},
      {"a count with nothing behind it", {0, 0, 0, 1}},
      {"a trailing byte", with(body, {0xFF})},
      {"a subnet that is not UTF-8", bad_subnet},
      {"a generation cut short", crypto::Bytes(body.begin(), body.end() - 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_seedxfer(c.body), std::nullopt) << c.what;
  // Seeds stay out of debug forms.
  EXPECT_EQ(debug_text(items[0]), R"(SeedTransferItem { subnet: "home", seed: <20 bytes>, generation: 5 })");
}

TEST(Gapfill, AddsMissingAddressesOnlyAndNeverTheOwn) {
  const auto observed = *json::parse(R"({"id":"bb","addrs":[{"Ip":"10.0.0.2:7000"}]})");
  store::PeerAddrStore addrs;
  addrs.addrs.emplace("bb", observed);
  // Each row takes a different path: "self" is the own id and is skipped, "cc" is new and is
  // added, "bb" is known and keeps its observed address although the row offers an empty list, and
  // "dd" has no address to give.
  const std::vector<RosterEntry> rows{row("self", "home", *json::parse(R"({"id":"self"})")),
                                      row("cc", "home", *json::parse(R"({"id":"cc"})")),
                                      row("bb", "home", *json::parse(R"({"id":"bb","addrs":[]})")),
                                      row("dd", "home")};
  EXPECT_TRUE(gapfill(addrs, "self", rows));
  EXPECT_EQ(addrs.addrs.at("cc"), *json::parse(R"({"id":"cc"})"));
  EXPECT_EQ(addrs.addrs.at("bb"), observed);
  EXPECT_FALSE(addrs.addrs.contains("self"));
  EXPECT_FALSE(addrs.addrs.contains("dd"));
  EXPECT_EQ(addrs.addrs.size(), 2u);
  // The result tells whether anything was added. A second pass over the same rows finds "cc"
  // already known, so it returns false and the store stays at two entries.
  EXPECT_FALSE(gapfill(addrs, "self", rows));
  EXPECT_EQ(addrs.addrs.size(), 2u);
}

}  // namespace
}  // namespace kiv::net::mesh
