// Arbitrary bytes as an update set: read as a signed envelope and verified as
// given, and taken as the metadata text itself, signed with the trusted key.
// Never a crash; an accepted set keeps every promise of the verdict, and each
// of its platforms' entries is found and checked against the input bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_policy.hpp"

using namespace kiv::update;

namespace {

void check_platforms(const UpdateSetMetadata& set, ByteView bytes) {
  for (const auto& [platform, entry] : set.artifacts) {
    auto found = artifact_for_platform(set, platform);
    fuzz::require(found && *found == &entry);
    if (auto artifact = verify_update_set_artifact(set, platform, bytes); !artifact) fuzz::touch(artifact.error());
  }
  auto local = verify_update_set_artifact(set, local_platform(), bytes);
  if (!set.artifacts.contains(std::string(local_platform()))) {
    fuzz::require(!local && local.error().is<RejectReason::NoArtifactForPlatform>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ByteView bytes(data, size);

  if (auto envelope = parse_record<SignedUpdateSet>(text)) {
    auto verdict = verify_update_set(*envelope, fuzz::policy());
    if (verdict) {
      fuzz::check_accepted(*verdict, envelope->metadata_json);
      check_platforms(*verdict, bytes);
    } else {
      fuzz::touch(verdict.error());
    }
  }

  const SignedUpdateSet signed_here{std::string(text), fuzz::sign_hex(text)};
  auto verdict = verify_update_set(signed_here, fuzz::policy());
  fuzz::check_signed_by_trusted_key(verdict, text);
  if (verdict) {
    check_platforms(*verdict, bytes);
    fuzz::require(parse_record<UpdateSetMetadata>(write_record(*verdict)) == *verdict);
  }
  return 0;
}
