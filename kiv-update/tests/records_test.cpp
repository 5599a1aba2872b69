// The release records and helpers: hex and SHA-256, how each record reads
// (what it refuses, what it drops, what a missing key becomes) and the exact
// text it writes.
#include "kiv/update/release.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "release_fixture.hpp"

namespace kiv::update {
namespace {

using testing::bytes;

// ---- hex and SHA-256 -----------------------------------------------------------

TEST(Hex, EncodesLowerCaseHighNibbleFirstAndDecodesBack) {
  // The bytes cover the usual ways hex goes wrong: 0x01 and 0x07 need a leading zero, 0x0f next to
  // 0x10 exposes swapped nibbles, and 0x80 and 0xff exceed 0x7f, where a signed char would turn
  // negative.
  const Bytes raw{0x00, 0x01, 0x0f, 0x10, 0xff, 0x80, 0x07};
  EXPECT_EQ(hex_encode(raw), "00010f10ff8007");
  EXPECT_EQ(hex_decode("00010f10ff8007"), raw);
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(hex_decode(""), Bytes{});
}

TEST(Hex, DecodeTable) {
  struct Case {
    std::string text;
    std::optional<Bytes> want;
    std::string error;
  };
  // An error gives the raw byte in hex without padding, so a tab shows as 0x9. In 0g1z the first
  // pair already fails on its second digit, g (0x67), and z is not reached. The row with a NUL
  // states its length of 2 because a string built from the bare literal would end after 0.
  const Case cases[] = {
      {"ABCDEF", Bytes{0xab, 0xcd, 0xef}, ""},
      {"abcdef", Bytes{0xab, 0xcd, 0xef}, ""},
      {"aBcD", Bytes{0xab, 0xcd}, ""},
      // The length is checked before any digit: 'a', 'b', 'c' are all hex.
      {"abc", std::nullopt, "hex length 3 is odd"},
      {"zz", std::nullopt, "non-hex byte 0x7a"},
      {"\t0", std::nullopt, "non-hex byte 0x9"},
      {"\xc3\xa9", std::nullopt, "non-hex byte 0xc3"},  // "é"
      // The first bad byte in text order, the second of its pair included.
      {"0g1z", std::nullopt, "non-hex byte 0x67"},
      // Nothing is trimmed.
      {"00 ", std::nullopt, "hex length 3 is odd"},
      {"00\n0", std::nullopt, "non-hex byte 0xa"},
      {std::string("0\0", 2), std::nullopt, "non-hex byte 0x0"},
  };
  for (const auto& c : cases) {
    auto got = hex_decode(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

TEST(Sha256Hex, PublishedDigests) {
  EXPECT_EQ(sha256_hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(bytes("abc")), sha256_hex(std::string_view("abc")));
}

// ---- reading -----------------------------------------------------------------------

template <class T>
struct ReadCase {
  std::string text;
  std::optional<T> want;  // nothing: refused with `error`
  std::string error = "";
};

template <class T, std::size_t N>
void check_reads(const ReadCase<T> (&cases)[N]) {
  for (const auto& c : cases) {
    auto got = parse_record<T>(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      // Compared with == inside EXPECT_TRUE so that a mismatch prints both records in their debug
      // form and not in whatever way the test library finds for the type.
      EXPECT_TRUE(*got == *c.want) << c.text << "\nread as " << json::debug_form(*got) << "\nwant    "
                                   << json::debug_form(*c.want);
    } else {
      ASSERT_FALSE(got) << c.text << " read as " << json::debug_form(*got);
      EXPECT_EQ(got.error(), c.error) << c.text;
    }
  }
}

constexpr const char* kDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The record that release_text spells out as JSON: a change of a value here needs the same change
// there, or the read and write tests both fail. Only product_version varies by argument.
ReleaseMetadata release_v6(std::string product_version) {
  ReleaseMetadata m;
  m.version = 6;
  m.channel = "stable";
  m.expires_at_ms = 10000;
  m.key_id = "rel-2026";
  m.artifact_sha256 = kDigest;
  m.brain_ipc_version = 1;
  m.broker_resource_abi = 2;
  m.product_version = std::move(product_version);
  return m;
}

// Builds the JSON by hand and not with write_record, so the writer can be tested against it.
// version is pasted in as raw JSON, which lets a row pass -1, 1.5 or a quoted "6"; tail lands
// before the closing brace and must bring its own leading comma.
std::string release_text(std::string_view version = "6", std::string_view tail = "") {
  return std::string(R"({"version":)") + std::string(version) +
         R"(,"channel":"stable","expires_at_ms":10000,"key_id":"rel-2026","artifact_sha256":")" + kDigest +
         R"(","brain_ipc_version":1,"broker_resource_abi":2)" + std::string(tail) + "}";
}

TEST(ReleaseMetadataRecord, ReadTable) {
  // Numbers that do not fit are refused, not rounded or wrapped. -1 is an integer out of range and
  // gives invalid value; 1.5 has the wrong type. 18446744073709551615 is 2^64 - 1, the largest
  // u64, and one more is already read as floating point, so it fails by type. The doubled version
  // is reported although that text lacks the other fields too, so a duplicate is reported ahead of
  // a missing field.
  const ReadCase<ReleaseMetadata> cases[] = {
      {release_text("6", R"(,"product_version":"0.6.0")"), release_v6("0.6.0")},
      {release_text(), release_v6("")},  // product_version missing reads as ""
      // A key from a later version is dropped.
      {release_text("6", R"(,"future":{"x":[1,2]},"product_version":"a")"), release_v6("a")},
      // Whitespace and key order are the publisher's affair.
      {"  " + release_text() + "\n", release_v6("")},
      // product_version must be a string when present.
      {release_text("6", R"(,"product_version":null)"), std::nullopt,
       "invalid type: null, expected a string"},
      {release_text("6", R"(,"product_version":7)"), std::nullopt,
       "invalid type: integer `7`, expected a string"},
      {R"({"channel":"stable","expires_at_ms":1,"key_id":"k","artifact_sha256":"","brain_ipc_version":1,)"
       R"("broker_resource_abi":1})",
       std::nullopt, "missing field `version`"},
      {R"({"version":1,"channel":"stable","expires_at_ms":1,"key_id":"k","brain_ipc_version":1,)"
       R"("broker_resource_abi":1})",
       std::nullopt, "missing field `artifact_sha256`"},
      {release_text("-1"), std::nullopt, "invalid value: integer `-1`, expected u64"},
      {release_text("1.5"), std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {release_text("\"6\""), std::nullopt, "invalid type: string \"6\", expected u64"},
      {release_text("18446744073709551615"), [] {
         auto m = release_v6("");
         m.version = 18446744073709551615u;
         return m;
       }()},
      {release_text("18446744073709551616"), std::nullopt,
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"version":6,"version":6})", std::nullopt, "duplicate field `version`"},
      {"not json", std::nullopt,
       "parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"},
      {"[6]", std::nullopt, "invalid type: sequence, expected struct ReleaseMetadata"},
  };
  check_reads(cases);
}

TEST(ReleaseMetadataRecord, U32FieldsRefuseTwoToTheThirtySecond) {
  // Swaps the value of one field in the default text. For broker_resource_abi the match on the
  // quoted name and colon leads to start, just after the colon, and the value runs to the next
  // comma or brace, here the closing brace. The field must be present and its old value must hold
  // no comma or brace itself.
  auto text = [](std::string_view field, std::string_view value) {
    auto out = release_text();
    auto at = out.find(std::string("\"") + std::string(field) + "\":");
    auto start = out.find(':', at) + 1;
    out.replace(start, out.find_first_of(",}", start) - start, value);
    return out;
  };
  for (auto field : {"brain_ipc_version", "broker_resource_abi"}) {
    // 4294967295 is 2^32 - 1, the last value a u32 holds. The next one would still fit the u64 of
    // version, so its refusal shows that these fields have a narrower check of their own.
    auto top = parse_record<ReleaseMetadata>(text(field, "4294967295"));
    EXPECT_TRUE(top) << field;
    auto over = parse_record<ReleaseMetadata>(text(field, "4294967296"));
    ASSERT_FALSE(over) << field;
    EXPECT_EQ(over.error(), "invalid value: integer `4294967296`, expected u32") << field;
  }
}

TEST(ReleaseMetadataRecord, WritesEveryKeyInTableOrder) {
  // Writing puts product_version out even when it is empty. Text without that key reads into the
  // same record, so reading and writing again does not in general give back the original text.
  EXPECT_EQ(write_record(release_v6("")), release_text("6", R"(,"product_version":"")"));
  EXPECT_EQ(write_record(release_v6("0.6.0")), release_text("6", R"(,"product_version":"0.6.0")"));
  // The publisher's form holds the text `"version":6`, which a test edits after signing.
  EXPECT_NE(write_record(release_v6("")).find(R"("version":6,)"), std::string::npos);
}

// The fixed 3 and 4 are the brain_ipc_version and broker_resource_abi of the accepted JSON rows
// below; being different, they would show a swap of the two fields.
UpdateArtifactMetadata artifact(std::string digest, std::optional<std::string> asset) {
  return {std::move(digest), 3, 4, std::move(asset)};
}

TEST(UpdateSetMetadataRecord, ReadTable) {
  UpdateSetMetadata bare;
  bare.version = 7;
  bare.channel = "beta";
  bare.expires_at_ms = 9;
  bare.key_id = "k";
  auto with = [&](auto edit) {
    auto m = bare;
    edit(m);
    return m;
  };
  const std::string head = R"({"version":7,"channel":"beta","expires_at_ms":9,"key_id":"k")";
  // artifacts is required but may be empty, while provenance and asset_name treat null and absence
  // alike. A platform id listed twice is refused and not settled by the last entry. Nested records
  // are as strict as the outer one, so 4294967296 fails inside an artifact as it does at the top
  // level of a release.
  const ReadCase<UpdateSetMetadata> cases[] = {
      {head + R"(,"artifacts":{}})", bare},
      {head + R"(,"artifacts":{},"provenance":null})", bare},
      {head + R"(,"artifacts":{"b":{"artifact_sha256":"d","brain_ipc_version":3,"broker_resource_abi":4}},)"
              R"("provenance":{"git_dirty":false,"build_timestamp_ms":12},"product_version":"1.0"})",
       with([](UpdateSetMetadata& m) {
         m.artifacts.emplace("b", artifact("d", std::nullopt));
         m.provenance = UpdateSetProvenance{std::nullopt, false, std::nullopt, 12};
         m.product_version = "1.0";
       })},
      {head + R"(,"artifacts":{"b":{"artifact_sha256":"d","brain_ipc_version":3,"broker_resource_abi":4,)"
              R"("asset_name":null}}})",
       with([](UpdateSetMetadata& m) { m.artifacts.emplace("b", artifact("d", std::nullopt)); })},
      {head + "}", std::nullopt, "missing field `artifacts`"},
      {head + R"(,"artifacts":{"b":{"artifact_sha256":"d","brain_ipc_version":4294967296,)"
              R"("broker_resource_abi":4}}})",
       std::nullopt, "invalid value: integer `4294967296`, expected u32"},
      {head + R"(,"artifacts":{"b":{"artifact_sha256":"d","brain_ipc_version":1,"broker_resource_abi":4},)"
              R"("b":{"artifact_sha256":"e","brain_ipc_version":1,"broker_resource_abi":4}}})",
       std::nullopt, "duplicate field `b`"},
      {head + R"(,"artifacts":{},"provenance":{"git_dirty":"yes"}})", std::nullopt,
       "invalid type: string \"yes\", expected a boolean"},
  };
  check_reads(cases);
}

TEST(UpdateSetMetadataRecord, WritesArtifactsInAscendingKeyOrderAndLeavesOutWhatIsAbsent) {
  UpdateSetMetadata m;
  m.version = 6;
  m.channel = "stable";
  m.expires_at_ms = 10000;
  m.key_id = "rel-2026";
  // Added in the reverse of the written order. The two ids first differ after x86_64-, where p
  // sorts before u, so the Windows entry comes out first. That entry has no asset name, and the
  // key is left out instead of written as null.
  m.artifacts.emplace("x86_64-unknown-linux-gnu", artifact("aa", "kiv-x86_64-linux"));
  m.artifacts.emplace("x86_64-pc-windows-msvc", artifact("bb", std::nullopt));
  EXPECT_EQ(write_record(m),
            R"({"version":6,"channel":"stable","expires_at_ms":10000,"key_id":"rel-2026","artifacts":{)"
            R"("x86_64-pc-windows-msvc":{"artifact_sha256":"bb","brain_ipc_version":3,"broker_resource_abi":4},)"
            R"("x86_64-unknown-linux-gnu":{"artifact_sha256":"aa","brain_ipc_version":3,"broker_resource_abi":4,)"
            R"("asset_name":"kiv-x86_64-linux"}},"product_version":""})");

  m.provenance = UpdateSetProvenance{"abc123", std::nullopt, "builder", std::nullopt};
  auto text = write_record(m);
  EXPECT_NE(text.find(R"("provenance":{"git_commit":"abc123","build_host":"builder"},"product_version":"")"),
            std::string::npos)
      << text;
  EXPECT_EQ(parse_record<UpdateSetMetadata>(text), m);
}

TEST(ReleaseKeysFileRecord, ReadTable) {
  auto file = [](std::map<std::string, std::string> keys, KeyIdSet revoked, std::optional<std::string> channel) {
    return ReleaseKeysFile{std::move(keys), std::move(revoked), std::move(channel)};
  };
  // The reader checks shapes only: 01 is far too short for a public key and is accepted here as
  // text. Such a key is dropped alone when the policy is made, whereas a wrong type or a doubled
  // id refuses the whole file. The list old, a, old becomes the set {a, old}.
  const ReadCase<ReleaseKeysFile> cases[] = {
      {"{}", file({}, {}, std::nullopt)},
      {R"({"channel":null})", file({}, {}, std::nullopt)},
      {R"({"keys":null,"revoked":null})", file({}, {}, std::nullopt)},
      {R"({"channel":""})", file({}, {}, "")},
      {R"({"revoked":["old","a","old"]})", file({}, {"a", "old"}, std::nullopt)},
      {R"({"keys":{"b":"02","a":"01"},"channel":"beta","note":"x"})", file({{"a", "01"}, {"b", "02"}}, {}, "beta")},
      {R"({"keys":{"a":"01","a":"02"}})", std::nullopt, "duplicate field `a`"},
      {R"({"keys":{"a":1}})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"revoked":"old"})", std::nullopt, "invalid type: string \"old\", expected a sequence"},
      {R"({"channel":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
  };
  check_reads(cases);
}

TEST(Envelopes, WriteCompactWithTheMetadataAsOneStringAndReadBackByteForByte) {
  // Odd spacing and escapes in the metadata text stay exactly as received.
  const std::string metadata = "{ \"version\" : 6, \"note\":\"tab\\t\u00e9\" }";
  SignedRelease release{metadata, "ab01"};
  const std::string written = write_record(release);
  EXPECT_EQ(written, R"({"metadata_json":"{ \"version\" : 6, \"note\":\"tab\\t)"
                     "\u00e9"
                     R"(\" }","signature_hex":"ab01"})");
  // A signature over the metadata holds only for the exact text, so the round trip must return the
  // odd spacing unchanged.
  EXPECT_EQ(parse_record<SignedRelease>(written), release);

  SignedUpdateSet set{metadata, "cd"};
  EXPECT_EQ(parse_record<SignedUpdateSet>(write_record(set)), set);
  // The metadata is there but the signature is not: such an envelope is refused and does not read
  // as one with an empty signature.
  auto missing = parse_record<SignedUpdateSet>(R"({"metadata_json":"{}"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `signature_hex`");
}

}  // namespace
}  // namespace kiv::update
