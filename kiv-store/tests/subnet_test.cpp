/*
 * Checks the subnet store from memory to disk and back. Records are created, added and rotated in
 * a plain in-memory store, and they reach the JSON file only through an explicit save. Loading is
 * tolerant of absent, null and unknown fields, but it moves a file it cannot accept aside and
 * starts from an empty store. The tests work in a temporary home or folder, so they share nothing
 * but the golden file, which they only read.
 */
#include "kiv/store/subnet.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "kiv/platform/time.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/temp_home.hpp"
#include "member_test_util.hpp"

namespace kiv::store {
namespace {

using member_test::files_with;
using member_test::put;
using member_test::read;

const fs::path kGolden = testing::source_dir() / "kiv-store" / "tests" / "data" / "subnet_golden.json";

// Accepts lower-case digits only, which is stricter than the parser: upper case can be read but is
// never written.
bool is_seed_text(const std::string& s) {
  return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(SubnetStore, CreateRotateSaveAndReload) {
  testing::TempHome home;
  // No file exists in the new home, and that counts as an empty store, not as damage.
  auto store = load_subnets();
  EXPECT_EQ(store, SubnetStore{});
  // The stamp is in whole seconds, so the bounds are cut to seconds too. Compared in milliseconds,
  // a stamp from the same second could seem to lie before the call.
  const auto before_s = platform::now_ms() / 1000;
  auto created = create_subnet(store, "home");
  ASSERT_TRUE(created);
  // A copy, because the result points into the store and the rotations below change that very
  // record.
  const SubnetRecord first = **created;
  EXPECT_EQ(first.name, "home");
  EXPECT_TRUE(is_seed_text(first.seed_hex)) << first.seed_hex;
  EXPECT_EQ(first.epoch, 1u);
  EXPECT_FALSE(first.prev_seed_hex);
  EXPECT_FALSE(first.user);
  EXPECT_FALSE(first.hide_new_endpoints);
  const auto created_s = std::stoull(first.created);
  EXPECT_GE(created_s, before_s);
  EXPECT_LE(created_s, platform::now_ms() / 1000);

  auto once = rotate_subnet_seed(store, "home");
  ASSERT_TRUE(once);
  // Copied for the same reason: the second rotation moves this seed to the previous slot and puts
  // a new one in its place.
  const std::string first_rotation_seed = (*once)->seed_hex;
  EXPECT_NE(first_rotation_seed, first.seed_hex);
  auto twice = rotate_subnet_seed(store, "home");
  ASSERT_TRUE(twice);
  // Creation gives epoch 1 and each rotation adds one, so two rotations end at 3.
  EXPECT_EQ((*twice)->epoch, 3u);
  EXPECT_EQ((*twice)->prev_seed_hex, first_rotation_seed) << "one previous seed: the last replaced";
  EXPECT_TRUE(is_seed_text((*twice)->seed_hex));
  EXPECT_EQ((*twice)->created, first.created);
  ASSERT_EQ(store.subnets.size(), 1u);

  ASSERT_TRUE(save_subnets(store));
  EXPECT_EQ(*platform::file_mode(subnet_json_path()), kPrivateFileMode);
  EXPECT_EQ(load_subnets(), store);
  EXPECT_EQ(load_subnets().subnets[0].seed_bytes(), parse_seed_hex(store.subnets[0].seed_hex));
}

TEST(SubnetStore, GoldenFileSavesBackByteForByte) {
  testing::TempDir dir;
  const auto store = load_subnets_at(kGolden);
  ASSERT_EQ(store.subnets.size(), 3u);
  EXPECT_EQ(store.subnets[0].user, "ana");
  // The largest 64-bit value would lose digits if the number passed through a double, and would
  // overflow a signed integer. It has to survive both the load and the save.
  EXPECT_EQ(store.subnets[1].epoch, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(store.subnets[1].hide_new_endpoints);
  EXPECT_FALSE(store.subnets[2].seed_bytes()) << "a bad seed text loads; only seed_bytes refuses it";
  // The identity folder does not exist here, so the save must create it as well.
  const auto copy = dir.path() / "identity" / "subnet.json";
  ASSERT_TRUE(save_subnets_at(store, copy));
  EXPECT_EQ(read(copy), read(kGolden));
}

TEST(SubnetStore, ReadingRules) {
  const std::string seed(40, 'a');
  // The closing brace is left off on purpose, so that each case can add further fields before it
  // ends the object.
  const std::string rec = R"({"name":"h","seed_hex":")" + seed + R"(","epoch":2,"created":"5")";
  // In positional order: name, seed, epoch, previous seed, user, creation time and hide flag. The
  // case that gives a record as an array uses the same order, with null for an absent value.
  SubnetRecord h{"h", seed, 2, std::nullopt, std::nullopt, "5", false};
  struct Case {
    const char* name;
    std::string content;
    std::vector<SubnetRecord> want;
  };
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"empty list", R"({"subnets":[]})", {}},
      {"no hide flag", R"({"subnets":[)" + rec + "}]}", {h}},
      {"nulls are absent", R"({"subnets":[)" + rec + R"(,"prev_seed_hex":null,"user":null}]})", {h}},
      {"unknown keys ignored", R"({"v":1,"subnets":[)" + rec + R"(,"colour":"red"}]})", {h}},
      {"record as array", R"({"subnets":[["h",")" + seed + R"(",2,null,"u","5",true]]})",
       {SubnetRecord{"h", seed, 2, std::nullopt, "u", "5", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto path = dir.path() / "subnet.json";
    put(path, c.content);
    EXPECT_EQ(load_subnets_at(path).subnets, c.want);
    EXPECT_EQ(read(path), c.content) << "loading leaves a good file alone";
  }
  // Saved back: null and unknown keys are gone, the flag is written.
  testing::TempDir dir;
  const auto path = dir.path() / "subnet.json";
  put(path, R"({"subnets":[)" + rec + R"(,"prev_seed_hex":null,"colour":"red"}]})");
  ASSERT_TRUE(save_subnets_at(load_subnets_at(path), path));
  // Fixes the exact layout: two-space indent, no newline at the end, and absent optional fields
  // left out, while a false flag is still written.
  EXPECT_EQ(read(path), "{\n  \"subnets\": [\n    {\n      \"name\": \"h\",\n      \"seed_hex\": \"" + seed +
                            "\",\n      \"epoch\": 2,\n      \"created\": \"5\",\n"
                            "      \"hide_new_endpoints\": false\n    }\n  ]\n}");
  // An empty store writes an empty list over the old record. The key stays in the file.
  ASSERT_TRUE(save_subnets_at(SubnetStore{}, path));
  EXPECT_EQ(read(path), "{\n  \"subnets\": []\n}");
}

// A damaged subnet file used to load as the empty store, and the next save
// wiped every subnet and seed. It is now moved aside first.
TEST(SubnetStore, DamagedFileIsSetAsideNotWiped) {
  const std::string seed(40, 'a');
  struct Case {
    const char* name;
    std::string content;
  };
  // An empty file counts as damage, unlike a missing one or an empty object. A missing field, a
  // wrong type or a repeated key in one record condemns the whole file.
  const Case cases[] = {
      {"empty file", ""},
      {"null", "null"},
      {"truncated", R"({"subnets":[{"name":"h")"},
      {"text after the document", R"({"subnets":[]} x)"},
      {"no epoch", R"({"subnets":[{"name":"h","seed_hex":")" + seed + R"(","created":"1"}]})"},
      {"epoch as string", R"({"subnets":[{"name":"h","seed_hex":")" + seed + R"(","epoch":"1","created":"1"}]})"},
      {"repeated key", R"({"subnets":[{"name":"h","name":"i","seed_hex":")" + seed + R"(","epoch":1,"created":"1"}]})"},
      {"not UTF-8", "{\"subnets\":[{\"name\":\"\xff\"}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so the search below finds exactly the one copy that this case set
    // aside.
    testing::TempHome home;
    put(subnet_json_path(), c.content);
    ::testing::internal::CaptureStderr();
    auto store = load_subnets();
    // Ends the capture before any check runs, so that failure output is not swallowed. The text
    // must be this single line and nothing more.
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(store, SubnetStore{});
    EXPECT_EQ(err, "STORE_CORRUPT: " + subnet_json_path().string() + "\n");
    const auto aside = files_with(identity_dir(), "subnet.json.corrupt-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), c.content);
    ASSERT_TRUE(create_subnet(store, "new"));
    ASSERT_TRUE(save_subnets(store));
    EXPECT_EQ(read(aside[0]), c.content) << "the next save leaves the damaged copy alone";
  }
}

TEST(SubnetStore, CreateAddAndRotateRules) {
  SubnetStore store;
  ASSERT_TRUE(create_subnet(store, "Work"));
  auto again = create_subnet(store, "Work");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), SubnetError::exists("Work"));
  EXPECT_EQ(again.error().message(), "subnet already exists: Work");
  ASSERT_TRUE(create_subnet(store, "work")) << "names are case-sensitive";
  ASSERT_TRUE(create_subnet(store, "")) << "any name, the empty one too";
  EXPECT_EQ(store.subnets.size(), 3u);

  SubnetSeed seed{};
  seed[0] = 0xab;
  auto added = add_subnet_with_seed(store, "joined", seed, 0);
  ASSERT_TRUE(added);
  // One byte gives two hex digits, so 0xab followed by zero bytes becomes "ab" and 38 zeros, 40
  // digits in all.
  EXPECT_EQ((*added)->seed_hex, "ab" + std::string(38, '0'));
  // The epoch is stored as given, even 0. Only a newly created subnet starts at 1.
  EXPECT_EQ((*added)->epoch, 0u);
  EXPECT_EQ((*added)->seed_bytes(), seed);
  // Copied by value. A pointer into the store would later be compared with itself and could never
  // show a change.
  const SubnetRecord before = *find_subnet(store, "Work");
  auto exists = add_subnet_with_seed(store, "Work", seed, 9);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().kind, SubnetError::Kind::Exists);
  EXPECT_EQ(*find_subnet(store, "Work"), before) << "the existing seed stays";

  auto missing = rotate_subnet_seed(store, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "subnet not found: nope");
  EXPECT_EQ(find_subnet(store, "nope"), nullptr);

  // Two records of one name (a hand-edited file): the first is the one acted on.
  SubnetStore twins;
  twins.subnets = {SubnetRecord{"t", std::string(40, '1'), 1, {}, {}, "1", false},
                   SubnetRecord{"t", std::string(40, '2'), 1, {}, {}, "2", false}};
  // Compares addresses, since the lookup must return the record inside the store and not a copy.
  // Rotation relies on the same first match, so the second twin keeps epoch 1.
  EXPECT_EQ(find_subnet(twins, "t"), &twins.subnets[0]);
  ASSERT_TRUE(rotate_subnet_seed(twins, "t"));
  EXPECT_EQ(twins.subnets[0].epoch, 2u);
  EXPECT_EQ(twins.subnets[1].epoch, 1u);
  EXPECT_FALSE(create_subnet(twins, "t"));

  // The epoch never wraps to 0.
  twins.subnets[1].name = "max";
  twins.subnets[1].epoch = std::numeric_limits<std::uint64_t>::max();
  auto at_max = rotate_subnet_seed(twins, "max");
  ASSERT_TRUE(at_max);
  // The epoch stays at its maximum, yet the seed is still replaced: the old one, forty times "2",
  // is now the previous seed.
  EXPECT_EQ((*at_max)->epoch, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ((*at_max)->prev_seed_hex, std::string(40, '2'));
}

TEST(SubnetSeedText, ParseAndFormat) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233";
  const std::string upper = "00112233445566778899AABBCCDDEEFF00112233";
  ASSERT_TRUE(parse_seed_hex(lower));
  EXPECT_EQ(parse_seed_hex(upper), parse_seed_hex(lower));
  // Reading ignores case and writing uses lower case, so a seed typed in upper case comes back in
  // one fixed form.
  EXPECT_EQ(seed_to_hex(*parse_seed_hex(upper)), lower);
  EXPECT_EQ(seed_to_hex(SubnetSeed{}), std::string(40, '0'));
  EXPECT_EQ(parse_seed_hex(std::string(40, '0')), SubnetSeed{});
  // Covers one digit too few, one too many, and a letter beyond f. The accented letter takes two
  // bytes in UTF-8, so 38 digits plus that letter make 40 bytes: the length fits and only the
  // digit check can refuse it, at either end.
  for (const std::string& bad : {lower.substr(0, 39), lower + "0", lower.substr(0, 38) + "0g",
                                lower.substr(0, 38) + "\u00e9", std::string("\u00e9") + lower.substr(0, 38),
                                std::string()}) {
    EXPECT_FALSE(parse_seed_hex(bad)) << bad;
  }
  EXPECT_NE(fresh_seed(), fresh_seed());
  EXPECT_EQ(created_stamp().find_first_not_of("0123456789"), std::string::npos);
}

TEST(SubnetStore, SavingCreatesTheFolderAndReportsFailures) {
  testing::TempHome home;
  SubnetStore store;
  ASSERT_TRUE(create_subnet(store, "home"));
  // Creating a subnet touches memory only. The folder appears with the first save.
  ASSERT_FALSE(fs::exists(identity_dir()));
  ASSERT_TRUE(save_subnets(store));
  EXPECT_EQ(*platform::file_mode(identity_dir()), kPrivateDirMode);

  testing::TempDir dir;
  // A regular file takes the folder's place, so the save cannot create its parent and has to
  // report an I/O error.
  put(dir.path() / "identity", "a file");
  auto r = save_subnets_at(store, dir.path() / "identity" / "subnet.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SubnetError::Kind::Io);
  EXPECT_TRUE(r.error().message().starts_with("subnet store io: ")) << r.error().message();
  // The message must be longer than its prefix, so the underlying cause is passed on to the
  // caller.
  EXPECT_GT(r.error().message().size(), std::string("subnet store io: ").size());
}

}  // namespace
}  // namespace kiv::store
