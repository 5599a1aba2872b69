/*
 * Checks how a machine gets an identity that stays the same between calls. An id from the
 * operating system is cleaned up and used first; without one, an id is minted into a file under
 * the identity directory and read back from then on. Whichever source applies, the hash functions
 * turn the raw id into a prefixed SHA-256 digest. Tests that take a path work in a temporary
 * directory, while the last one goes through the real lookup under a temporary home.
 */
#include "kiv/lifecycle/machine_id.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <vector>

#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::lifecycle {
namespace {

using kiv::testing::TempDir;
using kiv::testing::TempHome;

// The length test is needed because the character search alone would accept an empty string.
bool is_lower_hex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(HashMachineId, DomainSeparatedSha256OfTheTrimmedRawId) {
  // SHA-256 of "kiv-machine-id:abc".
  const std::string abc = "6fbbe665c96a4bbf8c355f87cd523ec761fd48605d3524264c701fde5ccb2c94";
  EXPECT_EQ(hash_machine_id("abc"), abc);
  EXPECT_EQ(hash_machine_id("abc\n"), abc);
  EXPECT_EQ(hash_machine_id(" \t abc \r\n"), abc);
  EXPECT_EQ(hash_machine_id("abc"), hash_machine_id("abc"));
  EXPECT_NE(hash_machine_id("abd"), abc);
  // The prefix is always mixed in: not the plain digest of the raw id.
  EXPECT_NE(abc, text::to_hex(crypto::sha256(crypto::bytes_of("abc"))));
  // Hashing refuses nothing, so a blank id must be filtered out earlier, as machine_guid_from
  // does.
  EXPECT_TRUE(is_lower_hex64(hash_machine_id("")));
}

TEST(OsMachineGuid, DecodedTrimmedAndBlankIsNothing) {
  EXPECT_EQ(machine_guid_from(std::nullopt), std::nullopt);
  EXPECT_EQ(machine_guid_from(""), std::nullopt);
  EXPECT_EQ(machine_guid_from(" \n\t "), std::nullopt);
  EXPECT_EQ(machine_guid_from("0123abcd\n"), "0123abcd");
  // An undecodable byte becomes U+FFFD and the id is kept. The literals are split because a hex
  // escape would otherwise swallow the following "cd".
  EXPECT_EQ(machine_guid_from("ab\xFF" "cd"), "ab\uFFFD" "cd");
  EXPECT_EQ(os_machine_guid(), machine_guid_from(platform::machine_guid()));
}

TEST(MintedMachineId, MintedOnceStoredBareAndReadBack) {
  TempDir dir;
  const auto file = dir.path() / "identity" / "machine-id";
  auto first = minted_machine_id_at(file);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(is_lower_hex64(*first));
  EXPECT_EQ(platform::read_file(file).value_or(""), *first);  // exactly the id, no line end
  EXPECT_EQ(platform::file_mode(file).value_or(0), 0600u);
  EXPECT_EQ(minted_machine_id_at(file), first);
}

TEST(MintedMachineId, StoredTextIsTrimmedAndBlankOrForeignTextIsReplaced) {
  TempDir dir;
  const auto file = dir.path() / "machine-id";
  std::ofstream(file) << "  kept-id \n";
  // A stored id need not look like a minted one: any non-blank, readable text is kept.
  EXPECT_EQ(minted_machine_id_at(file), "kept-id");
  EXPECT_EQ(platform::read_file(file).value_or(""), "  kept-id \n");  // read, not rewritten

  // Each round overwrites the id minted in the round before, so every unusable text is met afresh.
  for (std::string unusable : {std::string(" \n\t "), std::string(), std::string("\xFF\xFE")}) {
    std::ofstream(file, std::ios::trunc) << unusable;
    auto minted = minted_machine_id_at(file);
    ASSERT_TRUE(minted.has_value());
    EXPECT_TRUE(is_lower_hex64(*minted));
    EXPECT_EQ(platform::read_file(file).value_or(""), *minted);
  }
}

TEST(MintedMachineId, AnIdThatCannotBeStoredIsNeverHandedOut) {
  TempDir dir;
  // "identity" is a file, so nothing can be created inside it.
  std::ofstream(dir.path() / "identity") << "x";
  EXPECT_EQ(minted_machine_id_at(dir.path() / "identity" / "machine-id"), std::nullopt);
  EXPECT_EQ(machine_id_hash_from(std::nullopt, dir.path() / "identity" / "machine-id"), std::nullopt);
}

TEST(MintedMachineId, ConcurrentFirstCallsAgreeOnOneId) {
  TempDir dir;
  const auto file = dir.path() / "identity" / "machine-id";
  std::vector<std::future<std::optional<std::string>>> calls;
  for (int i = 0; i < 8; ++i) {
    // The async policy gives each call its own thread, so the first-time creation is really
    // contended.
    calls.push_back(std::async(std::launch::async, [&] { return minted_machine_id_at(file); }));
  }
  std::set<std::optional<std::string>> seen;
  // Equal results collapse in the set, and a failed call would add a nullopt as a second element.
  for (auto& call : calls) seen.insert(call.get());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen.begin()->has_value());
  EXPECT_EQ(platform::read_file(file).value_or(""), seen.begin()->value_or("?"));
}

TEST(MachineIdHash, SystemIdFirstElseTheMintedOne) {
  TempDir dir;
  const auto file = dir.path() / "machine-id";
  // With a system id the file is never looked at, nor created.
  EXPECT_EQ(machine_id_hash_from("0123456789abcdef0123456789abcdef", file),
            "fdad6c840afeb033bef74b2dc7b6b4409ac58a92295d4c4d7d673d1e5ec79984");
  EXPECT_FALSE(fs::exists(file));

  auto minted = machine_id_hash_from(std::nullopt, file);
  ASSERT_TRUE(minted.has_value());
  EXPECT_EQ(*minted, hash_machine_id(platform::read_file(file).value_or("?")));
  EXPECT_EQ(machine_id_hash_from(std::nullopt, file), minted);
}

TEST(MachineIdHash, AFreshHomeHasAStableMachineId) {
  TempHome home;
  auto first = machine_id_hash();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(is_lower_hex64(*first));
  EXPECT_EQ(machine_id_hash(), first);
  // Which branch runs depends on the host. In the second, the id was already stored by
  // machine_id_hash, so minted_machine_id reads that one back.
  if (auto guid = os_machine_guid()) {
    EXPECT_EQ(*first, hash_machine_id(*guid));
    EXPECT_FALSE(fs::exists(home.path() / "identity" / "machine-id"));
  } else {
    EXPECT_EQ(*first, hash_machine_id(*minted_machine_id()));
  }
}

}  // namespace
}  // namespace kiv::lifecycle
