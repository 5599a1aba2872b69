// Verification against a trust policy: one table over every refusal (its
// variant, message and exact debug form) in the order the checks run, the
// accepted cases, the update set across two platforms, detached signatures
// and the RFC 8032 vectors.
#include "kiv/update/verify.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "release_fixture.hpp"

namespace kiv::update {
namespace {

using namespace testing;

// Exercises release and update-set verification by building metadata, signing it with a fixture
// key and comparing the outcome with an expected refusal. Small builders copy a good release,
// policy or set, apply one edit and hand it on. Because the edit happens before signing, a test
// that wants a broken signature must change the signed text afterwards. `refusal` reduces a
// verdict of whatever payload type to an optional reason, where no value means accepted, and that
// lets one table hold cases for functions with different results. The remaining tests look at
// accepted values, reason equality, the platform name and published Ed25519 vectors.
template <class T>
std::optional<RejectReason> refusal(const Verdict<T>& verdict) {
  // A verdict converts to true on success, and then holds no error to read, so this return has to
  // come before `error()`.
  if (verdict) return std::nullopt;
  return verdict.error();
}

// Swaps the first occurrence only. A missing `from` fails the running test but does not stop it,
// because the expectation is non-fatal; the text then comes back unchanged. The check before
// `replace` is needed since a position of `npos` would make it throw.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The release of the policy's cases with one change made before signing.
SignedRelease release_with(const std::function<void(ReleaseMetadata&)>& edit, const Signer& signer = kSigner) {
  // Works on a copy, so no case sees another's edit. The signature is made after `edit` runs and
  // so covers the changed metadata, which lets a case reach the checks that come after the
  // signature.
  auto m = base_metadata();
  edit(m);
  return signer.release(m);
}

// Changes the verifier's side rather than the signed side: the same good release can be judged at
// another time or with another revocation list without being signed again.
ReleasePolicy policy_with(const std::function<void(ReleasePolicy&)>& edit) {
  auto p = base_policy();
  edit(p);
  return p;
}

// Must differ from the platform the tests are built for, since the set below uses both names as
// keys and expects two separate entries. The platform test near the end checks this.
const std::string kForeign = "aarch64-apple-darwin";
const std::string kLocalBytes = "local build";
const std::string kForeignBytes = "foreign build";

// An update set for this build's platform and one foreign one.
UpdateSetMetadata two_platform_set() {
  // These values pass the base policy: version 6 is above its current 5, the channel equals its
  // pinned one, and an expiry of 10000 is not yet past. A case that edits one field therefore
  // fails on that field alone.
  UpdateSetMetadata m;
  m.version = 6;
  m.channel = "stable";
  m.expires_at_ms = 10000;
  m.key_id = "rel-2026";
  // The asset name is a fixed label that does not follow `local_platform()`. A later test looks up
  // the local entry and expects exactly this name, so change both together.
  m.artifacts.emplace(std::string(local_platform()),
                      UpdateArtifactMetadata{sha256_hex(kLocalBytes), 1, 1, "kiv-x86_64-linux"});
  m.artifacts.emplace(kForeign, UpdateArtifactMetadata{sha256_hex(kForeignBytes), 1, 1, "kiv-aarch64-macos"});
  return m;
}

// Counterpart of `release_with` for update sets: edit first, then sign, here with the trusted
// signer in every case.
SignedUpdateSet set_with(const std::function<void(UpdateSetMetadata&)>& edit) {
  auto m = two_platform_set();
  edit(m);
  return kSigner.set(m);
}

// One row of the table. `run` is called later from the loop, and its lambdas capture locals of the
// test by reference, so rows must not outlive the test body. When `debug` is empty the loop never
// looks at `message`.
struct Case {
  std::string name;
  std::function<std::optional<RejectReason>()> run;
  std::string debug;    // "" for accepted
  std::string message;
};

// Order is pinned by rows with two things wrong at once, where the expected reason shows which
// check ran first. Broken JSON that names an unknown key is malformed, a key both revoked and
// untrusted is revoked, and an unknown key with an unreadable signature is unknown. Keep such rows
// when reordering or adding checks.
TEST(Verify, EveryRefusalInCheckOrder) {
  const auto P = base_policy();
  const auto digest = sha256_hex(kArtifact);
  const auto other_digest = sha256_hex(std::string_view("other bytes"));
  // The same digest with its letters raised and its digits untouched. The cast to `unsigned char`
  // is needed because `toupper` is undefined for negative values other than EOF.
  const auto upper_digest = [&] {
    std::string s = digest;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  // Generic so that the one lambda converts to the edit function of both releases and update sets.
  const auto no_edit = [](auto&) {};

  // Expected strings are built here, while the verification calls wait inside the lambdas until
  // the loop runs them under their own trace.
  const Case cases[] = {
      // Accepted.
      {"the release", [&] { return refusal(verify_release(release_with(no_edit), P)); }, "", ""},
      {"expiry equal to now",
       [&] { return refusal(verify_release(release_with(no_edit), policy_with([](auto& p) { p.now_ms = 10000; }))); },
       "", ""},
      {"its own artifact", [&] { return refusal(verify_artifact(base_metadata(), bytes(kArtifact))); }, "", ""},
      {"upper-case signed digest matches",
       [&] {
         // Hex digits compare without regard to letter case, so a digest written in capitals still
         // matches the computed lower-case one. `verify_artifact` takes bare metadata, hence no
         // signing in this case.
         auto m = base_metadata();
         m.artifact_sha256 = upper_digest;
         return refusal(verify_artifact(m, bytes(kArtifact)));
       },
       "", ""},

      // Malformed: parsing comes first, before the key id is looked at.
      {"not JSON, naming an unknown key",
       [&] {
         // The text is 34 characters long and stops where a value should begin, so the parser
         // reports the end of input at column 35. The signature is well-formed hex but made over
         // other text; parsing fails before it matters.
         return refusal(verify_release({R"({"key_id":"no-such-key","version":)", kSigner.sign_hex("x")}, P));
       },
       R"(Malformed("parse error at line 1, column 35: syntax error while parsing value - unexpected end of input; )"
       R"(expected '[', '{', or a literal"))",
       "malformed release: parse error at line 1, column 35: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {"an update set given to verify_release",
       [&] { return refusal(verify_release({kSigner.set(two_platform_set()).metadata_json, ""}, P)); },
       R"(Malformed("missing field `artifact_sha256`"))", "malformed release: missing field `artifact_sha256`"},
      {"a release given to verify_update_set",
       [&] { return refusal(verify_update_set({release_with(no_edit).metadata_json, ""}, P)); },
       R"(Malformed("missing field `artifacts`"))", "malformed release: missing field `artifacts`"},
      {"signature not hex",
       [&] { return refusal(verify_release({release_with(no_edit).metadata_json, "zz"}, P)); },
       R"(Malformed("non-hex byte 0x7a"))", "malformed release: non-hex byte 0x7a"},
      {"signature of odd length",
       [&] { return refusal(verify_release({release_with(no_edit).metadata_json, "abc"}, P)); },
       R"(Malformed("hex length 3 is odd"))", "malformed release: hex length 3 is odd"},
      {"signature of 63 bytes",
       [&] {
         auto r = release_with(no_edit);
         // A signature is 64 bytes, or 128 hex digits. Cutting to 126 leaves an even number of
         // valid digits, so the text decodes to 63 bytes and the length check is what refuses it.
         r.signature_hex.resize(126);
         return refusal(verify_release(r, P));
       },
       R"(Malformed("signature is 63 bytes, want 64"))", "malformed release: signature is 63 bytes, want 64"},
      {"quoting in the debug form",
       [] { return std::optional<RejectReason>(RejectReason::Malformed{std::string("q\"b\\ n\n t\t z\0 c\x01", 16)}); },
       R"(Malformed("q\"b\\ n\n t\t z\0 c\u{1}"))", std::string("malformed release: q\"b\\ n\n t\t z\0 c\x01", 35)},

      // Revocation, then trust, then the signature.
      {"revoked",
       [&] {
         // The base policy accepts this same key in the first case, so the row shows that
         // revocation overrides trust.
         return refusal(verify_release(release_with(no_edit), policy_with([](auto& p) { p.revoked_keys = {"rel-2026"}; })));
       },
       R"(RevokedKey("rel-2026"))", "revoked signing key id rel-2026"},
      {"revoked and untrusted",
       [&] {
         // The id is on the revoked list but is not a trusted key. Looking up trust first would
         // give `UnknownKey` instead.
         return refusal(verify_release(release_with([](auto& m) { m.key_id = "gone"; }),
                                       policy_with([](auto& p) { p.revoked_keys = {"gone"}; })));
       },
       R"(RevokedKey("gone"))", "revoked signing key id gone"},
      {"unknown id",
       [&] { return refusal(verify_release(release_with([](auto& m) { m.key_id = "no-such-key"; }), P)); },
       R"(UnknownKey("no-such-key"))", "unknown signing key id no-such-key"},
      {"untrusted with a signature that is not hex",
       [&] {
         // The signature text is decoded only after the key id has been accepted. With the trusted
         // key, text that is not hex gives `Malformed`, as in the rows above; here the unknown id
         // wins.
         auto r = release_with([](auto& m) { m.key_id = "no-such-key"; });
         r.signature_hex = "not hex at all";
         return refusal(verify_release(r, P));
       },
       R"(UnknownKey("no-such-key"))", "unknown signing key id no-such-key"},
      {"key ids are case-sensitive",
       [&] { return refusal(verify_release(release_with([](auto& m) { m.key_id = "REL-2026"; }), P)); },
       R"(UnknownKey("REL-2026"))", "unknown signing key id REL-2026"},
      {"signed by another key", [&] { return refusal(verify_release(release_with(no_edit, kOtherSigner), P)); },
       "BadSignature", "signature did not verify"},
      {"version edited after signing",
       [&] {
         auto r = release_with(no_edit);
         // Version 9 would pass the rollback check, being above 5, so the signature is the one
         // thing that refuses this edit.
         r.metadata_json = replaced(r.metadata_json, R"("version":6)", R"("version":9)");
         return refusal(verify_release(r, P));
       },
       "BadSignature", "signature did not verify"},
      {"same metadata re-spaced after signing",
       [&] {
         auto r = release_with(no_edit);
         // Parses to the same values as before. It is refused because the signature covers the
         // exact bytes of the text, so verification must not re-serialize the metadata before
         // checking.
         r.metadata_json = replaced(r.metadata_json, R"("version":6)", R"("version": 6)");
         return refusal(verify_release(r, P));
       },
       "BadSignature", "signature did not verify"},

      // Then channel, expiry and version, all inside the signed bytes.
      {"beta", [&] { return refusal(verify_release(release_with([](auto& m) { m.channel = "beta"; }), P)); },
       R"(ChannelMismatch { pinned: "stable", got: "beta" })", "channel beta does not match pinned stable"},
      {"channel compared byte for byte",
       [&] { return refusal(verify_release(release_with([](auto& m) { m.channel = "Stable"; }), P)); },
       R"(ChannelMismatch { pinned: "stable", got: "Stable" })", "channel Stable does not match pinned stable"},
      {"expired",
       [&] { return refusal(verify_release(release_with(no_edit), policy_with([](auto& p) { p.now_ms = 20000; }))); },
       "Expired { now_ms: 20000, expires_at_ms: 10000 }", "release metadata expired (20000 > 10000)"},
      {"version 5", [&] { return refusal(verify_release(release_with([](auto& m) { m.version = 5; }), P)); },
       "Rollback { current: 5, candidate: 5 }", "rollback rejected: candidate 5 not greater than current 5"},
      {"version 4", [&] { return refusal(verify_release(release_with([](auto& m) { m.version = 4; }), P)); },
       "Rollback { current: 5, candidate: 4 }", "rollback rejected: candidate 4 not greater than current 5"},
      {"version 0", [&] { return refusal(verify_release(release_with([](auto& m) { m.version = 0; }), P)); },
       "Rollback { current: 5, candidate: 0 }", "rollback rejected: candidate 0 not greater than current 5"},

      // Artifact bytes.
      {"other artifact bytes", [&] { return refusal(verify_artifact(base_metadata(), bytes("other bytes"))); },
       "ArtifactMismatch { signed: \"" + digest + "\", actual: \"" + other_digest + "\" }",
       "artifact digest mismatch: signed " + digest + ", actual " + other_digest},
      {"upper-case signed digest repeated as written",
       [&] {
         auto m = base_metadata();
         // Folding applies to the comparison alone: the reason keeps the signed digest in
         // capitals, while the actual one is printed in lower case.
         m.artifact_sha256 = upper_digest;
         return refusal(verify_artifact(m, bytes("other bytes")));
       },
       "ArtifactMismatch { signed: \"" + upper_digest + "\", actual: \"" + other_digest + "\" }",
       "artifact digest mismatch: signed " + upper_digest + ", actual " + other_digest},
      {"only ASCII letters are folded, nothing trimmed",
       [&] {
         auto m = base_metadata();
         // The digest is right but for a trailing space, making 65 characters against 64. The
         // space also shows up in the expected message, before the comma.
         m.artifact_sha256 = digest + " ";
         return refusal(verify_artifact(m, bytes(kArtifact)));
       },
       "ArtifactMismatch { signed: \"" + digest + " \", actual: \"" + digest + "\" }",
       "artifact digest mismatch: signed " + digest + " , actual " + digest},

      // The update set.
      {"the set", [&] { return refusal(verify_update_set(set_with(no_edit), P)); }, "", ""},
      {"set on channel debug",
       [&] { return refusal(verify_update_set(set_with([](auto& m) { m.channel = "debug"; }), P)); },
       R"(ChannelMismatch { pinned: "stable", got: "debug" })", "channel debug does not match pinned stable"},
      {"set of version 5", [&] { return refusal(verify_update_set(set_with([](auto& m) { m.version = 5; }), P)); },
       "Rollback { current: 5, candidate: 5 }", "rollback rejected: candidate 5 not greater than current 5"},
      {"set with the local digest edited after signing",
       [&] {
         auto s = set_with(no_edit);
         // The replacement is another digest of equal length, so the text still parses as a valid
         // set and the refusal has to come from the signature.
         s.metadata_json = replaced(s.metadata_json, sha256_hex(kLocalBytes), sha256_hex(std::string_view("evil")));
         return refusal(verify_update_set(s, P));
       },
       "BadSignature", "signature did not verify"},
      {"local bytes for the local platform",
       [&] { return refusal(verify_update_set_artifact(two_platform_set(), local_platform(), bytes(kLocalBytes))); },
       "", ""},
      {"foreign bytes for the foreign platform",
       [&] { return refusal(verify_update_set_artifact(two_platform_set(), kForeign, bytes(kForeignBytes))); }, "",
       ""},
      {"foreign bytes for the local platform",
       [&] { return refusal(verify_update_set_artifact(two_platform_set(), local_platform(), bytes(kForeignBytes))); },
       "ArtifactMismatch { signed: \"" + sha256_hex(kLocalBytes) + "\", actual: \"" + sha256_hex(kForeignBytes) +
           "\" }",
       "artifact digest mismatch: signed " + sha256_hex(kLocalBytes) + ", actual " + sha256_hex(kForeignBytes)},
      {"the bytes \"wrong\" for the local platform",
       [&] { return refusal(verify_update_set_artifact(two_platform_set(), local_platform(), bytes("wrong"))); },
       "ArtifactMismatch { signed: \"" + sha256_hex(kLocalBytes) + "\", actual: \"" +
           sha256_hex(std::string_view("wrong")) + "\" }",
       "artifact digest mismatch: signed " + sha256_hex(kLocalBytes) + ", actual " +
           sha256_hex(std::string_view("wrong"))},
      {"a set without a local entry verifies as a whole",
       [&] {
         // Verifying a set does not ask whether it serves this platform. That question is left to
         // `verify_update_set_artifact`, as the next row shows, so a caller needs both calls.
         return refusal(
             verify_update_set(set_with([](auto& m) { m.artifacts.erase(std::string(local_platform())); }), P));
       },
       "", ""},
      {"but has no artifact for this platform",
       [&] {
         // The bytes are the right ones for the missing entry, yet without an entry there is no
         // digest to compare them with, so the reason names the platform and not a mismatch.
         auto m = two_platform_set();
         m.artifacts.erase(std::string(local_platform()));
         return refusal(verify_update_set_artifact(m, local_platform(), bytes(kLocalBytes)));
       },
       "NoArtifactForPlatform { platform: \"" + std::string(local_platform()) + "\" }",
       "no artifact for platform " + std::string(local_platform())},

      // Detached signatures and one given key.
      {"detached signature",
       [&] { return refusal(verify_detached(bytes("archive"), kSigner.sign_hex("archive"), kSigner.key())); }, "",
       ""},
      {"detached, other key",
       [&] { return refusal(verify_detached(bytes("archive"), kOtherSigner.sign_hex("archive"), kSigner.key())); },
       "BadSignature", "signature did not verify"},
      {"detached, other bytes",
       [&] { return refusal(verify_detached(bytes("archive!"), kSigner.sign_hex("archive"), kSigner.key())); },
       "BadSignature", "signature did not verify"},
      {"detached deadbeef", [&] { return refusal(verify_detached(bytes("archive"), "deadbeef", kSigner.key())); },
       R"(Malformed("signature is 4 bytes, want 64"))", "malformed release: signature is 4 bytes, want 64"},
      {"one key, no policy: an old release on any channel",
       [&] {
         // Under the base policy the version, the channel and the key id would each be refused.
         // `verify_with_key` consults no policy and uses the key it is handed whatever id the
         // metadata names.
         return refusal(verify_with_key(release_with([](auto& m) {
                                          m.version = 0;
                                          m.channel = "nightly";
                                          m.key_id = "anything";
                                        }),
                                        kSigner.key()));
       },
       "", ""},
      {"one key, signed by another", [&] { return refusal(verify_with_key(release_with(no_edit), kOtherSigner.key())); },
       "BadSignature", "signature did not verify"},
      {"one key, text not a release",
       [&] { return refusal(verify_with_key({"[]", kSigner.sign_hex("[]")}, kSigner.key())); },
       R"(Malformed("invalid type: sequence, expected struct ReleaseMetadata"))",
       "malformed release: invalid type: sequence, expected struct ReleaseMetadata"},
  };

  // The trace adds the case name to a failure, since all rows fail at the same source lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.run();
    // An empty `debug` marks an accepted row. The streamed `got->debug_form()` is evaluated only
    // if the expectation fails, which is when `got` holds a value, so the empty optional is not
    // dereferenced.
    if (c.debug.empty()) {
      EXPECT_FALSE(got) << got->debug_form();
      continue;
    }
    // Guards the dereferences below. Being fatal, it leaves the whole test, so rows after a
    // wrongly accepted one do not run; a wrong reason or message lets the loop go on.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->debug_form(), c.debug);
    EXPECT_EQ(got->message(), c.message);
  }
}

// Comparing the result with the metadata that was signed shows that it survives serializing,
// signing and parsing unchanged, and that success hands back the metadata itself rather than a
// bare yes.
TEST(Verify, AcceptedReleaseAndSetYieldTheirParsedMetadata) {
  auto release = verify_release(kSigner.release(base_metadata()), base_policy());
  ASSERT_TRUE(release) << release.error().debug_form();
  EXPECT_EQ(*release, base_metadata());
  EXPECT_EQ(release->version, 6u);

  auto set = verify_update_set(kSigner.set(two_platform_set()), base_policy());
  ASSERT_TRUE(set) << set.error().debug_form();
  EXPECT_EQ(*set, two_platform_set());
  auto entry = artifact_for_platform(*set, local_platform());
  // The lookup can fail, and on success holds a pointer. That is why the name below needs two
  // dereferences, and why `set` must stay alive while `entry` is used.
  ASSERT_TRUE(entry);
  EXPECT_EQ((*entry)->asset_name, "kiv-x86_64-linux");
  EXPECT_EQ(*entry, &set->artifacts.at(std::string(local_platform())));  // a reference into the metadata
}

// Equality needs the same variant and the same values in the same places: the numbers 5 and 4
// swapped are unequal, and so are two variants that carry the same string "a". The table's debug
// strings do not test this operator.
TEST(Verify, VerdictsCompareByVariantAndValues) {
  EXPECT_EQ(RejectReason(RejectReason::Rollback{5, 4}), RejectReason(RejectReason::Rollback{5, 4}));
  EXPECT_NE(RejectReason(RejectReason::Rollback{5, 4}), RejectReason(RejectReason::Rollback{4, 5}));
  EXPECT_NE(RejectReason(RejectReason::UnknownKey{"a"}), RejectReason(RejectReason::RevokedKey{"a"}));
  EXPECT_TRUE(RejectReason(RejectReason::BadSignature{}).is<RejectReason::BadSignature>());
}

TEST(Verify, LocalPlatformIsThisBuildsTriple) {
#if defined(__x86_64__) && defined(__linux__)
  // The exact name is checked on x86-64 Linux builds alone; elsewhere the test just requires a
  // name other than the foreign one.
  EXPECT_EQ(local_platform(), "x86_64-unknown-linux-gnu");
#endif
  // If the two names were equal, the two-platform set would lose its second entry and the
  // foreign-platform rows would mean nothing.
  EXPECT_NE(local_platform(), kForeign);
}

// RFC 8032 section 7.1, tests 1 and 2: each verifies, and fails with one bit
// of the signature, the key or the message flipped.
TEST(Verify, Rfc8032Vectors) {
  // Messages are kept as hex, so the empty string stands for a message of zero bytes.
  struct Vector {
    const char* public_key;
    std::string message_hex;
    std::string signature;
  };
  const Vector vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
  };
  // Bits count from the lowest bit of the first byte: bit 255 is byte 31 with mask 0x80, and bit
  // 256 is byte 32 with mask 0x01. The decoded value is dereferenced unchecked, so the input must
  // be valid hex and long enough to hold the bit.
  auto flip = [](std::string hex, std::size_t bit) {
    auto raw = *hex_decode(hex);
    raw[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    return hex_encode(raw);
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.public_key);
    auto key = parse_verifying_key(v.public_key);
    ASSERT_TRUE(key);
    auto message = *hex_decode(v.message_hex);
    EXPECT_TRUE(verify_detached(message, v.signature, *key));
    // Flipping a bit keeps the signature at 64 bytes of valid hex, so the expected reason is
    // `BadSignature` and not `Malformed`.
    for (std::size_t bit : {0u, 255u, 256u, 511u}) {  // R and S, first and last bits
      EXPECT_EQ(refusal(verify_detached(message, flip(v.signature, bit), *key)),
                RejectReason(RejectReason::BadSignature{}))
          << "signature bit " << bit;
    }
    auto flipped_message = message;
    // An empty message has no bit to flip, so the first vector gains a zero byte instead. For the
    // second, the next line replaces this value with the message's bit 3 flipped, turning 0x72
    // into 0x7a.
    flipped_message.push_back(0);
    if (!message.empty()) flipped_message = *hex_decode(flip(v.message_hex, 3));
    EXPECT_FALSE(verify_detached(flipped_message, v.signature, *key));
    // A key with one bit flipped is another valid key, or no key at all.
    if (auto other = parse_verifying_key(flip(v.public_key, 1))) {
      // Reached only when the altered key still parses; for the first vector its leading byte goes
      // from 0xd7 to 0xd5. A key that fails to parse is an equally good outcome, so there is no
      // other branch.
      EXPECT_FALSE(verify_detached(message, v.signature, *other));
    }
  }
}

}  // namespace
}  // namespace kiv::update
