// An independent signer: signify-openbsd makes a key pair and signs a
// metadata file, and verification accepts what it signed. Its public key and
// signature files hold, after the comment line, the base64 of a 2-byte
// algorithm tag, an 8-byte key number and the raw Ed25519 key (32 bytes) or
// signature (64 bytes), pure Ed25519 over the file's bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kiv/base/base64.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/testing/files.hpp"
#include "kiv/testing/temp_home.hpp"
#include "kiv/update/verify.hpp"
#include "release_fixture.hpp"

namespace kiv::update {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSignify = "signify-openbsd";

// The decoded second line of a signify key or signature file.
std::string payload_of(const std::string& file_text) {
  auto first_end = file_text.find('\n');
  EXPECT_NE(first_end, std::string::npos) << file_text;
  auto line = file_text.substr(first_end + 1);
  if (auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  auto raw = base64::decode_b64(line);
  EXPECT_TRUE(raw) << line;
  return raw ? *raw : std::string();
}

bool run_signify(std::vector<std::string> args) {
  auto r = platform::run({.program = kSignify, .args = std::move(args)}, std::nullopt, 60s);
  if (!r) {
    ADD_FAILURE() << r.error().message;
    return false;
  }
  EXPECT_TRUE(r->status.success()) << r->err;
  return r->status.success();
}

TEST(Signify, ReleaseSignedBySignifyVerifies) {
  auto probe = platform::run({.program = kSignify, .args = {"-G"}}, std::nullopt, 10s);
  if (!probe) GTEST_SKIP() << "signify-openbsd is not installed (package signify-openbsd)";

  kiv::testing::TempDir dir("kiv-signify");
  const auto pub = dir.path() / "release.pub";
  const auto sec = dir.path() / "release.sec";
  const auto meta = dir.path() / "metadata.json";
  const auto sig = dir.path() / "metadata.json.sig";
  ASSERT_TRUE(run_signify({"-G", "-n", "-p", pub.string(), "-s", sec.string()}));

  auto metadata = testing::base_metadata();
  metadata.key_id = "signify-2026";
  const std::string metadata_json = write_record(metadata);
  kiv::testing::write_file(meta, metadata_json);
  ASSERT_TRUE(run_signify({"-S", "-s", sec.string(), "-m", meta.string(), "-x", sig.string()}));

  const auto key_payload = payload_of(kiv::testing::read_file(pub));
  const auto sig_payload = payload_of(kiv::testing::read_file(sig));
  ASSERT_EQ(key_payload.size(), 42u);
  ASSERT_EQ(sig_payload.size(), 74u);
  EXPECT_EQ(key_payload.substr(0, 2), "Ed");
  EXPECT_EQ(key_payload.substr(2, 8), sig_payload.substr(2, 8));  // the same key number

  auto key = parse_verifying_key(hex_encode(crypto::bytes_of(std::string_view(key_payload).substr(10))));
  ASSERT_TRUE(key) << key.error().debug_form();
  const SignedRelease release{metadata_json, hex_encode(crypto::bytes_of(std::string_view(sig_payload).substr(10)))};

  auto policy = testing::base_policy();
  policy.trusted_keys.insert_or_assign("signify-2026", *key);
  auto verdict = verify_release(release, policy);
  ASSERT_TRUE(verdict) << verdict.error().debug_form();
  EXPECT_EQ(*verdict, metadata);
  EXPECT_TRUE(verify_with_key(release, *key));

  // One flipped byte, of the signature or of the signed text.
  auto bad_signature = release;
  bad_signature.signature_hex[5] = bad_signature.signature_hex[5] == '0' ? '1' : '0';
  auto bad_text = release;
  bad_text.metadata_json[bad_text.metadata_json.find("stable")] = 'S';
  for (const auto& bad : {bad_signature, bad_text}) {
    auto refused = verify_release(bad, policy);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().debug_form(), "BadSignature");
  }
}

}  // namespace
}  // namespace kiv::update
