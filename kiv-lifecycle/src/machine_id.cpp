/*
 * Gives the machine a stable id hash, taken from the operating system's id or, without one, from
 * an id minted once and kept in a file. Both sources go through the same hash.
 */
#include "kiv/lifecycle/machine_id.hpp"

#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::lifecycle {
namespace {

// The trimmed text of the id file when it is UTF-8 and not blank.
std::optional<std::string> stored_id(const fs::path& file) {
  auto bytes = platform::read_file(file);
  // A damaged or blank file counts as no id, so minting replaces it.
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  const auto trimmed = text::trim_unicode_whitespace(*bytes);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string hash_machine_id(std::string_view raw_id) {
  // The prefix sets this hash apart from a plain SHA-256 of the same id. Trimming makes "abc\n"
  // and "abc" hash alike.
  std::string input(kMachineIdDomain);
  input += text::trim_unicode_whitespace(text::utf8_lossy(raw_id));
  return text::to_hex(crypto::sha256(crypto::bytes_of(input)));
}

std::optional<std::string> machine_guid_from(std::optional<std::string> raw_bytes) {
  if (!raw_bytes) return std::nullopt;
  const std::string decoded = text::utf8_lossy(*raw_bytes);
  const auto trimmed = text::trim_unicode_whitespace(decoded);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> os_machine_guid() { return machine_guid_from(platform::machine_guid()); }

std::optional<std::string> minted_machine_id_at(const fs::path& file) {
  if (auto id = stored_id(file)) return id;
  // A failure to create the folder shows in the lock or the write below.
  (void)platform::create_dir_all(file.parent_path(), store::kPrivateDirMode);
  // The first look needs no lock; only minting does, so that two processes cannot each write an
  // id.
  auto lock = store::WriteLock::acquire(file);
  if (!lock) return std::nullopt;
  // Another process may have minted while we waited for the lock.
  if (auto id = stored_id(file)) return id;
  // Only the public half of a new key pair is used, as unique text; the pair itself is not kept.
  const std::string minted = proto::public_key_hex(proto::NodeIdentity::generate().public_key());
  // An id that could not be stored is not returned, since the next call would mint a different
  // one.
  if (!store::atomic_write(*lock, minted)) return std::nullopt;
  return minted;
}

std::optional<std::string> minted_machine_id() { return minted_machine_id_at(store::identity_dir() / kMachineIdFile); }

std::optional<std::string> machine_id_hash_from(const std::optional<std::string>& os_guid, const fs::path& file) {
  if (os_guid) return hash_machine_id(*os_guid);
  auto minted = minted_machine_id_at(file);
  if (!minted) return std::nullopt;
  return hash_machine_id(*minted);
}

std::optional<std::string> machine_id_hash() {
  return machine_id_hash_from(os_machine_guid(), store::identity_dir() / kMachineIdFile);
}

}  // namespace kiv::lifecycle
