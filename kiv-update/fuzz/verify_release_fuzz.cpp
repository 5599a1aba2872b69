// Arbitrary bytes as a release: read as a signed envelope and verified as
// given, and taken as the metadata text itself, signed with the trusted key,
// so that every check after the signature sees arbitrary values. Never a
// crash, and an accepted release keeps every promise of the verdict.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_policy.hpp"

using namespace kiv::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ByteView bytes(data, size);

  if (auto envelope = parse_record<SignedRelease>(text)) {
    auto verdict = verify_release(*envelope, fuzz::policy());
    if (verdict) {
      fuzz::check_accepted(*verdict, envelope->metadata_json);
      if (auto artifact = verify_artifact(*verdict, bytes); !artifact) fuzz::touch(artifact.error());
    } else {
      fuzz::touch(verdict.error());
    }
    fuzz::require(parse_record<SignedRelease>(write_record(*envelope)) == *envelope);
  }

  const SignedRelease signed_here{std::string(text), fuzz::sign_hex(text)};
  auto verdict = verify_release(signed_here, fuzz::policy());
  fuzz::check_signed_by_trusted_key(verdict, text);
  if (verdict) {
    auto artifact = verify_artifact(*verdict, bytes);
    std::string folded = verdict->artifact_sha256;
    for (char& c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    fuzz::require(artifact.has_value() == (folded == sha256_hex(bytes)));
    if (!artifact) fuzz::touch(artifact.error());
    fuzz::require(parse_record<ReleaseMetadata>(write_record(*verdict)) == *verdict);
  }
  auto with_key = verify_with_key(signed_here, fuzz::policy().trusted_keys.begin()->second);
  fuzz::require(with_key.has_value() == parse_record<ReleaseMetadata>(text).has_value());

  if (auto detached = verify_detached(bytes, text, fuzz::policy().trusted_keys.begin()->second); !detached) {
    fuzz::touch(detached.error());
  }
  return 0;
}
