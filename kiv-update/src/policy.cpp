#include "kiv/update/policy.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/store/jsonfile.hpp"

namespace kiv::update {

namespace fs = std::filesystem;

std::expected<VerifyingKey, RejectReason> parse_verifying_key(std::string_view hex) {
  auto bytes = hex_decode(hex);
  if (!bytes) return std::unexpected(RejectReason::Malformed{std::move(bytes.error())});
  crypto::Key32 key;
  if (bytes->size() != key.size()) {
    return std::unexpected(RejectReason::Malformed{fmt::format("public key is {} bytes, want 32", bytes->size())});
  }
  // Checked here, not at the first signature: 32 arbitrary bytes are a
  // malformed key with its RELEASE_KEY_BAD line, never a later BadSignature.
  if (!crypto::ed25519_is_valid_point(*bytes)) {
    return std::unexpected(RejectReason::Malformed{"not a valid Ed25519 public key"});
  }
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return VerifyingKey(key);
}

ReleasePolicy release_policy_from(std::span<const BuiltinReleaseKey> builtin, const ReleaseKeysFile& file,
                                  std::uint64_t current_version, std::uint64_t now_ms) {
  ReleasePolicy policy;
  for (const auto& entry : builtin) {
    if (auto key = parse_verifying_key(entry.public_key_hex)) {
      policy.trusted_keys.insert_or_assign(std::string(entry.id), *key);
    } else {
      log::raw(fmt::format("{}:builtin:{} \u2014 skipped (not a valid key)", kReleaseKeyBadTag, entry.id));
    }
  }
  // The file's keys in ascending id order (the map's order); a key that does
  // not parse leaves a built-in of the same id in place.
  for (const auto& [id, hex] : file.keys) {
    if (auto key = parse_verifying_key(hex)) {
      policy.trusted_keys.insert_or_assign(id, *key);
    } else {
      log::raw(fmt::format("{}:{} \u2014 skipped (not a valid key)", kReleaseKeyBadTag, id));
    }
  }
  // Revoked ids stay in `trusted_keys`: verification refuses them before it
  // looks a key up.
  policy.revoked_keys = file.revoked;
  policy.channel = file.channel ? *file.channel : std::string(kDefaultChannel);
  policy.current_version = current_version;
  policy.now_ms = now_ms;
  return policy;
}

fs::path remembered_revocations_path(const fs::path& trust_file) {
  return trust_file.parent_path() / kRememberedRevocationsFile;
}

namespace {

// How the trust file was found.
struct TrustFileRead {
  enum class State { missing, unusable, intact } state = State::missing;
  ReleaseKeysFile file;
  std::string reason;  // why an existing file cannot be used
};

TrustFileRead read_trust_file(const fs::path& path) {
  auto load = store::load_json_file(path);
  switch (load.state) {
    case store::JsonFileState::missing: return {};
    case store::JsonFileState::unreadable:
    case store::JsonFileState::damaged: return {TrustFileRead::State::unusable, {}, load.problem};
    case store::JsonFileState::parsed: break;
  }
  auto file = json::decode<ReleaseKeysFile>(load.value);
  if (!file) return {TrustFileRead::State::unusable, {}, std::move(file.error().message)};
  return {TrustFileRead::State::intact, std::move(*file), {}};
}

// The recorded revocations, or nothing when the record is missing or cannot
// be read as one.
std::optional<RememberedRevocations> read_remembered(const fs::path& path) {
  auto load = store::load_json_file(path);
  if (load.state != store::JsonFileState::parsed) return std::nullopt;
  auto record = json::decode<RememberedRevocations>(load.value);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Records the revocations of an intact trust file, when they differ from
// what is recorded (a record that cannot be read differs from any set).
void remember_revocations(const fs::path& trust_file, const KeyIdSet& revoked) {
  const auto path = remembered_revocations_path(trust_file);
  auto load = store::load_json_file(path);
  if (load.state == store::JsonFileState::missing && revoked.empty()) return;
  if (load.state == store::JsonFileState::parsed) {
    auto recorded = json::decode<RememberedRevocations>(load.value);
    if (recorded && recorded->revoked == revoked) return;
  }
  auto saved = store::save_json_file(path, json::encode(RememberedRevocations{revoked}), store::JsonLayout::compact);
  if (!saved) log::linef(kRevocationsUnsavedTag, "{}: {}", path.string(), saved.error().message);
}

}  // namespace

ReleasePolicy load_release_policy(const fs::path& path, std::span<const BuiltinReleaseKey> builtin,
                                  std::uint64_t current_version, std::uint64_t now_ms) {
  auto read = read_trust_file(path);
  if (read.state == TrustFileRead::State::intact) {
    remember_revocations(path, read.file.revoked);
    return release_policy_from(builtin, read.file, current_version, now_ms);
  }
  // Missing or unusable: the built-in keys, the default channel and the
  // revocations that the last intact file held.
  ReleaseKeysFile fallback;
  if (auto remembered = read_remembered(remembered_revocations_path(path))) {
    fallback.revoked = std::move(remembered->revoked);
  }
  if (read.state == TrustFileRead::State::unusable) {
    log::raw(fmt::format("{}:{}: {} \u2014 built-in keys only, {} remembered revocation(s) kept",
                         kReleaseKeysDamagedTag, path.string(), read.reason, fallback.revoked.size()));
  }
  return release_policy_from(builtin, fallback, current_version, now_ms);
}

ReleasePolicy load_release_policy(const fs::path& path, std::uint64_t current_version, std::uint64_t now_ms) {
  return load_release_policy(path, BUILTIN_RELEASE_KEYS, current_version, now_ms);
}

}  // namespace kiv::update
