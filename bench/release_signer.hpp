// Signed releases and update sets for the benches of the update path: a
// release key of the bench's own under the id "rel-bench", the policy and
// trust file that trust it, and artifacts of a given size.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "kiv/base/crypto.hpp"
#include "kiv/update/relcache.hpp"
#include "kiv/update/release.hpp"
#include "kiv/update/verify.hpp"

namespace kiv::bench {

// `size` bytes of a pattern that `seed` shifts, so that two seeds give two
// artifacts with different digests.
inline update::Bytes filled(std::size_t size, std::uint8_t seed) {
  update::Bytes out(size);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 131 + seed);
  return out;
}

struct ReleaseSigner {
  static constexpr const char* kKeyId = "rel-bench";
  crypto::Key32 secret = crypto::random_array<32>();

  std::string public_hex() const { return update::hex_encode(crypto::ed25519_public_key(secret)); }

  // A policy that trusts the key, at `current_version` and the clock `now_ms`.
  update::ReleasePolicy policy(std::uint64_t current_version, std::uint64_t now_ms) const {
    update::ReleasePolicy p;
    p.trusted_keys.insert_or_assign(kKeyId, *update::parse_verifying_key(public_hex()));
    p.current_version = current_version;
    p.now_ms = now_ms;
    return p;
  }

  // The text of a release-keys trust file that trusts the key.
  std::string trust_file() const { return fmt::format(R"({{"keys":{{"{}":"{}"}}}})", kKeyId, public_hex()); }

  // A single release of `artifact` on "stable".
  update::SignedRelease release(const update::Bytes& artifact, std::uint64_t version,
                                std::uint64_t expires_at_ms) const {
    update::ReleaseMetadata m;
    m.version = version;
    m.channel = "stable";
    m.expires_at_ms = expires_at_ms;
    m.key_id = kKeyId;
    m.artifact_sha256 = update::sha256_hex(artifact);
    m.brain_ipc_version = 1;
    m.broker_resource_abi = 1;
    const std::string text = update::write_record(m);
    return {text, signature_of(text)};
  }

  // An update set on "stable" over one artifact a platform.
  update::SignedUpdateSet update_set(const update::PlatformArtifacts& artifacts, std::uint64_t version,
                                     std::uint64_t expires_at_ms) const {
    update::UpdateSetMetadata m;
    m.version = version;
    m.channel = "stable";
    m.expires_at_ms = expires_at_ms;
    m.key_id = kKeyId;
    for (const auto& [key, bytes] : artifacts) {
      m.artifacts.emplace(key, update::UpdateArtifactMetadata{update::sha256_hex(bytes), 1, 1, "kiv-" + key});
    }
    const std::string text = update::write_record(m);
    return {text, signature_of(text)};
  }

 private:
  std::string signature_of(const std::string& text) const {
    return update::hex_encode(crypto::ed25519_sign(secret, crypto::bytes_of(text)));
  }
};

}  // namespace kiv::bench
