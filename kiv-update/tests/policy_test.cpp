// The trust policy: key parsing, the built-in table, the overlay of the trust
// file, and revocations that outlive a damaged trust file.
#include "kiv/update/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kiv/base/log_testing.hpp"
#include "kiv/base/text.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"
#include "kiv/update/verify.hpp"
#include "release_fixture.hpp"

namespace kiv::update {
namespace {

namespace fs = std::filesystem;
using kiv::testing::read_file;

// What the JSON reader says of the text "not json {{{".
const std::string kNotJson =
    "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'";
using kiv::testing::write_file;
using testing::Signer;

// The tests below use kA for the primary entry of the table, kB for the recovery entry and kC for
// keys that a trust file adds, so a match with kC's key proves that the file's entry was taken.
const Signer kA = Signer::from_seed(0xa1);
const Signer kB = Signer::from_seed(0xb2);
const Signer kC = Signer::from_seed(0xc3);

// Lists the ids in the order the policy's container yields them. Callers compare with lists in
// ascending order, such as good, rel-primary-2026, rel-recovery-2026, so they depend on that
// container being sorted by id.
std::vector<std::string> key_ids(const ReleasePolicy& policy) {
  std::vector<std::string> out;
  for (const auto& [id, key] : policy.trusted_keys) out.push_back(id);
  return out;
}

std::optional<std::string> refusal_of(const SignedRelease& release, const ReleasePolicy& policy) {
  auto verdict = verify_release(release, policy);
  if (verdict) return std::nullopt;
  return verdict.error().debug_form();
}

// A release that the policies below accept unless its key is refused.
SignedRelease release_by(const Signer& signer, std::string key_id) {
  auto m = testing::base_metadata();
  m.key_id = std::move(key_id);
  return signer.release(m);
}

TEST(ParseVerifyingKey, Table) {
  const std::string valid = kA.public_hex();
  struct Case {
    std::string hex;
    std::string refusal;  // debug form; "" when the key parses
  };
  // The digit count is tested for evenness first, then the digits, then the byte count: 63 digits
  // fail as an odd length, zz-not-hex has ten characters and so gets as far as its first z (0x7a),
  // and 62 digits decode to 31 bytes and fail only there.
  const Case cases[] = {
      {valid, ""},
      {std::string(62, 'a'), R"(Malformed("public key is 31 bytes, want 32"))"},
      {valid + "00", R"(Malformed("public key is 33 bytes, want 32"))"},
      {"", R"(Malformed("public key is 0 bytes, want 32"))"},
      {std::string(63, 'a'), R"(Malformed("hex length 63 is odd"))"},
      {"zz-not-hex", R"(Malformed("non-hex byte 0x7a"))"},
      // 32 bytes that are no key: the identity, a point of order 4, and a
      // non-canonical encoding (the field prime itself).
      {"0100000000000000000000000000000000000000000000000000000000000000",
       R"(Malformed("not a valid Ed25519 public key"))"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       R"(Malformed("not a valid Ed25519 public key"))"},
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       R"(Malformed("not a valid Ed25519 public key"))"},
  };
  for (const auto& c : cases) {
    auto key = parse_verifying_key(c.hex);
    if (c.refusal.empty()) {
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a key that parsed.
      EXPECT_TRUE(key) << c.hex << ": " << key.error().debug_form();
    } else {
      ASSERT_FALSE(key) << c.hex;
      EXPECT_EQ(key.error().debug_form(), c.refusal) << c.hex;
    }
  }
  std::string upper = valid;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A key whose hex had no letters would be unchanged by the loop, and the comparison below would
  // prove nothing.
  ASSERT_NE(upper, valid);
  EXPECT_EQ(parse_verifying_key(upper), parse_verifying_key(valid));
}

TEST(BuiltinReleaseKeys, CompiledTableIsWellFormed) {
  ASSERT_EQ(BUILTIN_RELEASE_KEYS.size(), 2u);
  EXPECT_EQ(BUILTIN_RELEASE_KEYS[0].id, "rel-primary-2026");
  EXPECT_EQ(BUILTIN_RELEASE_KEYS[1].id, "rel-recovery-2026");
  for (const auto& entry : BUILTIN_RELEASE_KEYS) {
    EXPECT_FALSE(text::trim_unicode_whitespace(entry.id).empty());
    EXPECT_EQ(entry.public_key_hex.size(), 64u) << entry.id;
    auto key = parse_verifying_key(entry.public_key_hex);
    EXPECT_TRUE(key) << entry.id << ": " << key.error().debug_form();
  }
  // Revocation works on ids, so one key listed under both ids would stay usable through the second
  // id after the first was revoked.
  EXPECT_NE(BUILTIN_RELEASE_KEYS[0].public_key_hex, BUILTIN_RELEASE_KEYS[1].public_key_hex);
}

// Gives each test its own folder. Only the path from trust() is passed to the loader, which keeps
// its record of revocations beside it. Tests read and overwrite that record through remembered(),
// so the name there must match the one the loader uses.
class PolicyFile : public ::testing::Test {
 protected:
  fs::path trust() const { return dir_.path() / "release-keys.json"; }
  fs::path remembered() const { return dir_.path() / "release-keys.revoked.json"; }

  // A table of this test's own keys in place of the built-in one.
  std::string a_hex_ = kA.public_hex();
  std::string b_hex_ = kB.public_hex();
  // These ids lack the -2026 ending of the compiled table, so a result that lists them shows that
  // the table passed in was used and not the compiled one.
  std::array<BuiltinReleaseKey, 2> own_table() const { return {{{"rel-primary", a_hex_}, {"rel-recovery", b_hex_}}}; }

  // The defaults, current version 5 and clock 1000, are values under which releases from
  // release_by are accepted, so a refusal in a test that uses them comes from the key. Each call
  // reads the trust file again and may rewrite the record beside it.
  ReleasePolicy load(std::uint64_t current = 5, std::uint64_t now = 1000) {
    auto table = own_table();
    return load_release_policy(trust(), table, current, now);
  }

  kiv::testing::TempDir dir_{"kiv-release-policy"};
};

TEST_F(PolicyFile, NoTrustFileGivesTheBuiltInKeys) {
  log::LogCapture log;
  auto policy = load_release_policy(trust(), 3, 1000);
  EXPECT_EQ(key_ids(policy), (std::vector<std::string>{"rel-primary-2026", "rel-recovery-2026"}));
  EXPECT_EQ(policy.trusted_keys.at("rel-primary-2026"), *parse_verifying_key(BUILTIN_RELEASE_KEYS[0].public_key_hex));
  EXPECT_TRUE(policy.revoked_keys.empty());
  EXPECT_EQ(policy.channel, "stable");
  EXPECT_EQ(policy.current_version, 3u);
  EXPECT_EQ(policy.now_ms, 1000u);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(fs::exists(remembered()));  // nothing to remember
}

TEST_F(PolicyFile, FileAddsKeysRevokesAndPinsThenDamageFallsBackToBuiltIns) {
  // One entry of each kind in an otherwise intact file: a key that parses, one that does not, a
  // revocation of an id no key has, and a channel. The bad key costs only itself; the rest of the
  // file still applies.
  write_file(trust(), R"({"keys":{"good":")" + kC.public_hex() +
                          R"(","bad":"zz-not-hex"},"revoked":["old-2024"],"channel":"beta"})");
  {
    log::LogCapture log;
    auto policy = load_release_policy(trust(), 5, 2000);
    EXPECT_EQ(key_ids(policy), (std::vector<std::string>{"good", "rel-primary-2026", "rel-recovery-2026"}));
    EXPECT_EQ(policy.trusted_keys.at("good"), kC.key());
    EXPECT_EQ(policy.revoked_keys, KeyIdSet{"old-2024"});
    EXPECT_EQ(policy.channel, "beta");
    EXPECT_EQ(policy.current_version, 5u);
    EXPECT_EQ(policy.now_ms, 2000u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"RELEASE_KEY_BAD:bad \u2014 skipped (not a valid key)"});
  }
  // The record holds the revocations alone. Keys and channel are not remembered, which is why good
  // and beta are gone after the damage below while old-2024 stays.
  EXPECT_EQ(read_file(remembered()), R"({"revoked":["old-2024"]})");

  write_file(trust(), "not json {{{");
  log::LogCapture log;
  auto policy = load_release_policy(trust(), 0, 0);
  EXPECT_EQ(key_ids(policy), (std::vector<std::string>{"rel-primary-2026", "rel-recovery-2026"}));
  EXPECT_EQ(policy.channel, "stable");
  EXPECT_EQ(policy.revoked_keys, KeyIdSet{"old-2024"});  // kept from the last intact file
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "RELEASE_KEYS_DAMAGED:" + trust().string() +
                                ": " + kNotJson + " \u2014 built-in keys only, 1 remembered revocation(s) kept");
}

TEST_F(PolicyFile, OverlayTable) {
  struct Case {
    std::string name;
    ReleaseKeysFile file;
    std::array<BuiltinReleaseKey, 2> table;
    std::vector<std::string> ids;
    std::string channel;
    std::vector<std::string> log;
  };
  const std::string c_hex = kC.public_hex();
  const std::string junk32 = "0000000000000000000000000000000000000000000000000000000000000000";
  const Case cases[] = {
      {"a file key replaces the built-in of its id",
       {{{"rel-primary", c_hex}}, {}, std::nullopt}, own_table(), {"rel-primary", "rel-recovery"}, "stable", {}},
      {"a file key that does not parse leaves the built-in",
       {{{"rel-primary", "abc"}}, {}, std::nullopt},
       own_table(),
       {"rel-primary", "rel-recovery"},
       "stable",
       {"RELEASE_KEY_BAD:rel-primary \u2014 skipped (not a valid key)"}},
      {"32 bytes that are no key are skipped at load",
       {{{"extra", junk32}}, {}, std::nullopt},
       own_table(),
       {"rel-primary", "rel-recovery"},
       "stable",
       {"RELEASE_KEY_BAD:extra \u2014 skipped (not a valid key)"}},
      {"a broken built-in is skipped",
       {{{"extra", c_hex}}, {}, ""},
       {{{"rel-primary", "nonsense"}, {"rel-recovery", b_hex_}}},
       {"extra", "rel-recovery"},
       "",  // an empty channel is pinned as written
       {"RELEASE_KEY_BAD:builtin:rel-primary \u2014 skipped (not a valid key)"}},
      {"file keys go in id order, each line once",
       {{{"z-bad", "00"}, {"a-bad", "11"}}, {}, "beta"},
       own_table(),
       {"rel-primary", "rel-recovery"},
       "beta",
       {"RELEASE_KEY_BAD:a-bad \u2014 skipped (not a valid key)", "RELEASE_KEY_BAD:z-bad \u2014 skipped (not a valid key)"}},
  };
  // The id lists cannot tell whose key sits under an id: rel-primary is listed whether the file's
  // key replaced the table's or was skipped. The checks after the loop compare the keys
  // themselves.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::LogCapture log;
    auto policy = release_policy_from(c.table, c.file, 1, 2);
    EXPECT_EQ(key_ids(policy), c.ids);
    EXPECT_EQ(policy.channel, c.channel);
    EXPECT_EQ(log.lines(), c.log);
  }
  auto replaced = release_policy_from(own_table(), {{{"rel-primary", c_hex}}, {}, std::nullopt}, 1, 2);
  EXPECT_EQ(replaced.trusted_keys.at("rel-primary"), kC.key());
  log::LogCapture log;
  auto kept = release_policy_from(own_table(), {{{"rel-primary", "abc"}}, {}, std::nullopt}, 1, 2);
  EXPECT_EQ(kept.trusted_keys.at("rel-primary"), kA.key());
}

TEST_F(PolicyFile, ChannelFromTheFileAsWrittenOrStable) {
  // An empty channel is a value and is kept; null and a missing key both mean no value and give
  // stable.
  for (auto [text, want] : {std::pair{R"({"channel":""})", ""}, std::pair{R"({"channel":null})", "stable"},
                            std::pair{"{}", "stable"}, std::pair{R"({"channel":"beta"})", "beta"}}) {
    write_file(trust(), text);
    EXPECT_EQ(load().channel, want) << text;
  }
}

TEST_F(PolicyFile, RevokedBuiltInIsRefusedAndTheRecoveryKeyStillVerifies) {
  write_file(trust(), R"({"keys":{"node-extra":")" + kC.public_hex() + R"("},"revoked":["rel-primary"]})");
  auto policy = load();
  // The revoked key stays in trusted_keys. The refusal comes from the revoked set when a release
  // is verified, so a list of trusted ids is not a list of usable ones.
  EXPECT_EQ(key_ids(policy), (std::vector<std::string>{"node-extra", "rel-primary", "rel-recovery"}));
  EXPECT_EQ(refusal_of(release_by(kA, "rel-primary"), policy), R"(RevokedKey("rel-primary"))");
  EXPECT_EQ(refusal_of(release_by(kB, "rel-recovery"), policy), std::nullopt);
  EXPECT_EQ(refusal_of(release_by(kC, "node-extra"), policy), std::nullopt);
}

TEST_F(PolicyFile, NoTrustedKeyRefusesEveryRelease) {
  const std::array<BuiltinReleaseKey, 1> broken{{{"rel-primary", "zz"}}};
  log::LogCapture log;
  // The only table entry does not parse and the file adds none, so no key is left. Loading still
  // yields a policy rather than an error; verification then does the refusing.
  auto policy = release_policy_from(broken, {{}, {"gone"}, std::nullopt}, 5, 1000);
  EXPECT_TRUE(policy.trusted_keys.empty());
  EXPECT_EQ(refusal_of(release_by(kA, "rel-primary"), policy), R"(UnknownKey("rel-primary"))");
  // The id gone is both unknown and revoked; the answer RevokedKey shows that the revoked set
  // takes precedence over the lookup of trusted keys.
  EXPECT_EQ(refusal_of(release_by(kA, "gone"), policy), R"(RevokedKey("gone"))");
}

// A revocation outlives the trust file that held it: overwriting the file
// with garbage, making it unreadable or deleting it never trusts a revoked
// key again. Only an intact file that no longer revokes the id lifts it.
TEST_F(PolicyFile, RevocationsOutliveADamagedTrustFile) {
  const auto a_release = release_by(kA, "rel-primary");
  write_file(trust(), R"({"revoked":["rel-primary"]})");
  EXPECT_EQ(refusal_of(a_release, load()), R"(RevokedKey("rel-primary"))");

  struct Damage {
    std::string name;
    std::function<void()> apply;
    std::string reason;  // "" when nothing is logged (the file is gone)
  };
  // Each lambda runs later, inside the loop, on a trust file that is intact at that moment. In the
  // repeated key row both lists are empty, so a reader that accepted the file would take it as
  // lifting the revocation.
  const Damage damages[] = {
      {"not json", [&] { write_file(trust(), "not json {{{"); }, kNotJson},
      {"wrong type", [&] { write_file(trust(), R"({"revoked":"rel-primary"})"); },
       "invalid type: string \"rel-primary\", expected a sequence"},
      {"repeated key", [&] { write_file(trust(), R"({"revoked":[],"revoked":[]})"); }, "duplicate field `revoked`"},
      {"not UTF-8", [&] { write_file(trust(), "{\"channel\":\"\xff\"}"); }, "not valid UTF-8"},
      {"a folder in its place",
       [&] {
         fs::remove(trust());
         fs::create_directory(trust());
       },
       "Is a directory (os error 21)"},
      {"deleted", [&] { fs::remove_all(trust()); }, ""},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    // Every round starts from an intact file and a load, because that load writes the record which
    // the damaged load falls back on. remove_all comes first since the folder row leaves a
    // directory where this file must go.
    fs::remove_all(trust());
    write_file(trust(), R"({"revoked":["rel-primary"]})");
    ASSERT_EQ(refusal_of(a_release, load()), R"(RevokedKey("rel-primary"))");
    d.apply();
    log::LogCapture log;
    auto policy = load();
    EXPECT_EQ(refusal_of(a_release, policy), R"(RevokedKey("rel-primary"))");
    EXPECT_EQ(refusal_of(release_by(kB, "rel-recovery"), policy), std::nullopt);
    // A deleted file counts as absent, not damaged: nothing is logged, yet the remembered
    // revocation applies all the same.
    if (d.reason.empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(log.lines(), std::vector<std::string>{"RELEASE_KEYS_DAMAGED:" + trust().string() + ": " + d.reason +
                                                      " \u2014 built-in keys only, 1 remembered revocation(s) kept"});
    }
  }

  // An intact file is the authority again: it lifts the revocation, and a
  // later damage no longer brings it back.
  fs::remove_all(trust());
  // An empty list in an intact file lifts the revocation, where a missing file does not. The
  // record is rewritten to an empty list too, so the damage that follows finds 0 ids to keep.
  write_file(trust(), R"({"revoked":[]})");
  EXPECT_EQ(refusal_of(a_release, load()), std::nullopt);
  EXPECT_EQ(read_file(remembered()), R"({"revoked":[]})");
  write_file(trust(), "not json {{{");
  log::LogCapture log;
  EXPECT_EQ(refusal_of(a_release, load()), std::nullopt);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"RELEASE_KEYS_DAMAGED:" + trust().string() +
                                                  ": " + kNotJson +
                                                  " \u2014 built-in keys only, 0 remembered revocation(s) kept"});
}

TEST_F(PolicyFile, RevocationsAreRecordedOnlyWhenTheyChange) {
  write_file(trust(), R"({"revoked":["b","a","b"]})");
  (void)load();
  EXPECT_EQ(read_file(remembered()), R"({"revoked":["a","b"]})");

  // The same set, written differently by hand: left alone.
  write_file(remembered(), R"({ "revoked" : ["b", "a"] })");
  (void)load();
  // The odd spacing and order survive only if the loader compares the two sets, finds {a, b} in
  // both, and does not write at all.
  EXPECT_EQ(read_file(remembered()), R"({ "revoked" : ["b", "a"] })");

  // A record that cannot be read is replaced by the intact file's set.
  write_file(remembered(), "{");
  (void)load();
  EXPECT_EQ(read_file(remembered()), R"({"revoked":["a","b"]})");

  write_file(trust(), R"({"revoked":["c"]})");
  (void)load();
  // The record is replaced, not extended: a and b are no longer revoked by the trust file, so they
  // leave the record as well.
  EXPECT_EQ(read_file(remembered()), R"({"revoked":["c"]})");
  EXPECT_EQ(fs::status(remembered()).permissions() & fs::perms::others_all, fs::perms::none);

  // Only the two files are left in the folder: no temporary or lock file.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"release-keys.json", "release-keys.revoked.json"}));
}

TEST_F(PolicyFile, ADamagedRecordOfRevocationsIsNoRevocation) {
  // Nothing better is known: the trust file is damaged and so is the record.
  write_file(trust(), "not json {{{");
  // An array without its end: the record yields no ids, and the load goes on with the table's keys
  // and the count 0 in its log line.
  write_file(remembered(), "[1,2");
  log::LogCapture log;
  auto policy = load();
  EXPECT_TRUE(policy.revoked_keys.empty());
  EXPECT_EQ(key_ids(policy), (std::vector<std::string>{"rel-primary", "rel-recovery"}));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("0 remembered revocation(s) kept"), std::string::npos) << log.lines()[0];
}

}  // namespace
}  // namespace kiv::update
