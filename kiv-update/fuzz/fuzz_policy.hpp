// What both verification fuzz targets judge against: a policy that trusts one
// fixed key as "fuzz-2026" (and revokes "fuzz-old"), so that inputs signed
// with it reach every check after the signature.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "kiv/base/crypto.hpp"
#include "kiv/update/policy.hpp"
#include "kiv/update/verify.hpp"

namespace kiv::update::fuzz {

inline const crypto::Key32& secret() {
  static const crypto::Key32 key = [] {
    crypto::Key32 k;
    k.fill(0x5a);
    return k;
  }();
  return key;
}

inline const ReleasePolicy& policy() {
  static const ReleasePolicy p = [] {
    ReleasePolicy out;
    out.trusted_keys.insert_or_assign("fuzz-2026",
                                      *parse_verifying_key(hex_encode(crypto::ed25519_public_key(secret()))));
    out.revoked_keys.insert("fuzz-old");
    out.current_version = 5;
    out.now_ms = 1000;
    return out;
  }();
  return p;
}

inline std::string sign_hex(std::string_view text) {
  return hex_encode(crypto::ed25519_sign(secret(), crypto::bytes_of(text)));
}

inline void require(bool holds) {
  if (!holds) std::abort();
}

// Every verdict has its two texts.
inline void touch(const RejectReason& reason) {
  require(!reason.message().empty());
  require(!reason.debug_form().empty());
}

// What an accepted verdict promises about the metadata it returns.
template <class Metadata>
void check_accepted(const Metadata& metadata, std::string_view metadata_json) {
  const auto& p = policy();
  require(metadata.channel == p.channel);
  require(p.now_ms <= metadata.expires_at_ms);
  require(metadata.version > p.current_version);
  require(!p.revoked_keys.contains(metadata.key_id) && p.trusted_keys.contains(metadata.key_id));
  require(parse_record<Metadata>(metadata_json) == metadata);
}

// The verdict for metadata that the trusted key signed: never a refusal of
// the key or the signature unless the text names another key.
template <class Metadata>
void check_signed_by_trusted_key(const Verdict<Metadata>& verdict, std::string_view metadata_json) {
  if (verdict) return check_accepted(*verdict, metadata_json);
  touch(verdict.error());
  auto parsed = parse_record<Metadata>(metadata_json);
  require(parsed.has_value() != verdict.error().template is<RejectReason::Malformed>());
  if (parsed && parsed->key_id == "fuzz-2026") {
    require(!verdict.error().template is<RejectReason::BadSignature>());
    require(!verdict.error().template is<RejectReason::UnknownKey>());
    require(!verdict.error().template is<RejectReason::RevokedKey>());
  }
}

}  // namespace kiv::update::fuzz
