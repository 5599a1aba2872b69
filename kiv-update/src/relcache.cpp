#include "kiv/update/relcache.hpp"

#include <fmt/format.h>

#include <fstream>
#include <ostream>
#include <system_error>
#include <utility>

#include "kiv/base/crypto.hpp"
#include "kiv/base/json.hpp"
#include "kiv/base/text.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/jsonfile.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::update {
namespace {

constexpr std::string_view kArtifactSuffix = ".bin";

bool is_kept_in_file_name(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-' ||
         c == U'.' || c == U'_';
}

// The file name of a platform's artifact (see `platform_artifact_path`).
std::string artifact_file_name(std::string_view key) {
  std::string name;
  name.reserve(key.size() + kArtifactSuffix.size());
  std::size_t at = 0;
  while (at < key.size()) {
    const char32_t c = text::next_code_point(key, at);
    name += is_kept_in_file_name(c) ? static_cast<char>(c) : '_';
  }
  name += kArtifactSuffix;
  return name;
}

// The parsed document of a JSON text, or nothing; a repeated key is refused.
std::optional<json::Json> parse_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// A small file's whole text, or nothing when it is missing, unreadable or
// larger than `kMaxEnvelopeBytes` (then it is not read at all).
std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxEnvelopeBytes) return std::nullopt;
  auto text = platform::read_file(path);
  if (!text || text->size() > kMaxEnvelopeBytes) return std::nullopt;
  return std::move(*text);
}

platform::FsError too_large(std::string_view what, std::uintmax_t size) {
  return platform::fs_error(platform::FsErrorKind::invalid_input,
                            fmt::format("{} is {} bytes, above the limit of {}", what, size, kMaxArtifactBytes));
}

// A whole artifact file, read straight into its buffer. The size is checked
// before anything is read, so an oversized file costs no memory.
platform::FsResult<Bytes> read_artifact(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // The system's own error for the path: not found, no access, a folder or
  // anything else that is not a regular file (never read, so a device or a
  // pipe cannot stall or flood the reader).
  if (ec) return std::unexpected(platform::fs_error_from_os(ec.value()));
  if (size > kMaxArtifactBytes) return std::unexpected(too_large(path.string(), size));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Its size was within bounds a moment ago: the read that names the
    // error is bounded too.
    auto probe = platform::read_file(path);
    if (!probe) return std::unexpected(std::move(probe.error()));
    return std::unexpected(platform::fs_error(platform::FsErrorKind::other, "cannot open " + path.string()));
  }
  Bytes bytes(static_cast<std::size_t>(size));
  if (!bytes.empty()) in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const bool short_read = !bytes.empty() && static_cast<std::uintmax_t>(in.gcount()) != size;
  // A file replaced between the size check and the open may be longer.
  const bool longer = !short_read && in.peek() != std::ifstream::traits_type::eof();
  if (short_read || longer) {
    return std::unexpected(
        platform::fs_error(platform::FsErrorKind::other, path.string() + " changed while it was read"));
  }
  return bytes;
}

// Removal of what a stage replaces; absence is the normal case and every
// other error is ignored too: the next write decides.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The compact text of a declared record, or invalid_input (the store's
// invalid-data error) when a string in it is not UTF-8.
template <class T>
platform::FsResult<std::string> record_text(const T& record) {
  return store::serialize_json(json::encode(record), store::JsonLayout::compact);
}

ByteView view_of(const std::string& text) { return crypto::bytes_of(text); }

template <class Envelope>
StagedUpdate offer_as(SignedRelease envelope) {
  return StagedUpdate(Envelope{std::move(envelope.metadata_json), std::move(envelope.signature_hex)});
}

}  // namespace

// ---- StagedUpdate -----------------------------------------------------------------------

const std::string& StagedUpdate::metadata_json() const {
  return std::visit([](const auto& envelope) -> const std::string& { return envelope.metadata_json; }, value_);
}

std::optional<std::uint64_t> StagedUpdate::version() const {
  auto metadata = parse_json(metadata_json());
  if (!metadata || !metadata->is_object()) return std::nullopt;
  auto it = metadata->find("version");
  if (it == metadata->end()) return std::nullopt;
  auto version = json::decode<std::uint64_t>(*it);
  if (!version) return std::nullopt;
  return *version;
}

std::optional<std::string> StagedUpdate::channel() const {
  auto metadata = parse_json(metadata_json());
  if (!metadata || !metadata->is_object()) return std::nullopt;
  auto it = metadata->find("channel");
  if (it == metadata->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> StagedUpdate::product_version() const {
  auto metadata = parse_json(metadata_json());
  if (!metadata || !metadata->is_object()) return std::nullopt;
  auto it = metadata->find("product_version");
  if (it == metadata->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string debug_text(const StagedUpdate& staged) {
  if (const auto* single = staged.single()) return "Single(" + json::debug_form(*single) + ")";
  return "Set(" + json::debug_form(*staged.set()) + ")";
}

std::ostream& operator<<(std::ostream& out, const StagedUpdate& staged) { return out << debug_text(staged); }

fs::path platform_artifact_path(std::string_view platform_key) {
  return fs::path(kStagedArtifactsDir) / artifact_file_name(platform_key);
}

// ---- ReleaseCache: staging ------------------------------------------------------------------

ReleaseCache::ReleaseCache(fs::path folder) : ReleaseCache(std::move(folder), nullptr) {}

ReleaseCache::ReleaseCache(fs::path folder, StageWriteFn write)
    : folder_(std::move(folder)), write_(std::move(write)) {}

platform::FsResult<> ReleaseCache::write(const fs::path& target, ByteView bytes) const {
  if (write_) return write_(target, bytes);
  return store::atomic_write(target, bytes);
}

platform::FsResult<> ReleaseCache::stage(const SignedRelease& release, ByteView artifact) const {
  // Refused before anything changes, so a bad stage never costs the good one.
  if (artifact.size() > kMaxArtifactBytes) return std::unexpected(too_large("the artifact", artifact.size()));
  auto envelope = record_text(release);
  if (!envelope) return std::unexpected(std::move(envelope.error()));

  if (auto made = platform::create_dir_all(folder_, store::kPrivateDirMode); !made) return made;
  remove_tree_quietly(folder_ / kStagedArtifactsDir);
  remove_quietly(folder_ / kPlatformStampFile);
  if (auto written = write(folder_ / kStagedArtifactFile, artifact); !written) return written;
  // Last: until here the previous envelope stays, and it does not sign the
  // new bytes.
  return write(folder_ / kStagedReleaseFile, view_of(*envelope));
}

platform::FsResult<> ReleaseCache::stage_for_platform(const SignedRelease& release, ByteView artifact,
                                                      std::string_view platform_key) const {
  auto stamp = record_text(PlatformStamp{std::string(platform_key)});
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  if (auto staged = stage(release, artifact); !staged) return staged;
  return write(folder_ / kPlatformStampFile, view_of(*stamp));
}

platform::FsResult<> ReleaseCache::stage_update_set(const SignedUpdateSet& set,
                                                    const PlatformArtifacts& artifacts) const {
  for (const auto& [key, bytes] : artifacts) {
    if (bytes.size() > kMaxArtifactBytes) {
      return std::unexpected(too_large(fmt::format("the artifact of {}", text::debug_quote(key)), bytes.size()));
    }
    if (artifact_file_name(key).size() > kMaxArtifactFileNameBytes) {
      return std::unexpected(platform::fs_error(
          platform::FsErrorKind::invalid_input,
          fmt::format("platform key of {} bytes names a file longer than {} bytes", key.size(),
                      kMaxArtifactFileNameBytes)));
    }
  }
  auto envelope = record_text(set);
  if (!envelope) return std::unexpected(std::move(envelope.error()));

  const fs::path dir = folder_ / kStagedArtifactsDir;
  if (auto made = platform::create_dir_all(dir, store::kPrivateDirMode); !made) return made;
  remove_quietly(folder_ / kStagedArtifactFile);
  remove_quietly(folder_ / kPlatformStampFile);
  for (const auto& [key, bytes] : artifacts) {
    if (auto written = write(folder_ / platform_artifact_path(key), bytes); !written) return written;
  }
  return write(folder_ / kStagedReleaseFile, view_of(*envelope));
}

// ---- ReleaseCache: reading ----------------------------------------------------------------

std::optional<StagedUpdate> ReleaseCache::staged_update() const {
  auto text = read_small_file(folder_ / kStagedReleaseFile);
  if (!text) return std::nullopt;
  // Both envelopes have the one shape; the metadata says which it is.
  auto envelope = parse_record<SignedRelease>(*text);
  if (!envelope) return std::nullopt;
  std::error_code ec;
  if (auto set = parse_record<UpdateSetMetadata>(envelope->metadata_json)) {
    for (const auto& entry : set->artifacts) {
      if (fs::exists(folder_ / platform_artifact_path(entry.first), ec)) {
        return offer_as<SignedUpdateSet>(std::move(*envelope));
      }
    }
    return std::nullopt;
  }
  if (!fs::exists(folder_ / kStagedArtifactFile, ec)) return std::nullopt;
  return offer_as<SignedRelease>(std::move(*envelope));
}

std::optional<SignedRelease> ReleaseCache::staged() const {
  auto staged = staged_update();
  if (!staged || staged->single() == nullptr) return std::nullopt;
  return *staged->single();
}

std::optional<std::uint64_t> ReleaseCache::staged_version() const {
  auto staged = staged_update();
  if (!staged) return std::nullopt;
  return staged->version();
}

std::optional<std::string> ReleaseCache::staged_channel() const {
  auto staged = staged_update();
  if (!staged) return std::nullopt;
  return staged->channel();
}

platform::FsResult<Bytes> ReleaseCache::load_artifact() const { return read_artifact(folder_ / kStagedArtifactFile); }

platform::FsResult<Bytes> ReleaseCache::load_artifact_for_platform(std::string_view platform_key) const {
  auto staged = staged_update();
  if (!staged) {
    return std::unexpected(platform::fs_error(platform::FsErrorKind::not_found, std::string(kNoCompleteStagedUpdate)));
  }
  if (staged->set() != nullptr) return read_artifact(folder_ / platform_artifact_path(platform_key));
  return read_artifact(folder_ / kStagedArtifactFile);
}

std::optional<std::string> ReleaseCache::platform_stamp() const {
  auto text = read_small_file(folder_ / kPlatformStampFile);
  if (!text) return std::nullopt;
  auto stamp = parse_record<PlatformStamp>(*text);
  if (!stamp) return std::nullopt;
  return std::move(stamp->platform);
}

// ---- ReleaseCache: the trial record and outcome files -------------------------------------

platform::FsResult<> ReleaseCache::record_applied_state(const store::AppliedRecord& record) const {
  return store::record_applied_state(folder_, record);
}

std::optional<store::AppliedRecord> ReleaseCache::applied_state() const { return store::applied_state(folder_); }

platform::FsResult<> ReleaseCache::record_outcome(std::string_view outcome) const {
  return store::record_outcome(folder_, outcome);
}

std::optional<std::uint64_t> ReleaseCache::applied_version() const { return store::applied_version(folder_); }

fs::path default_release_cache_dir() { return store::home_dir() / store::kUpdateStageDir; }

}  // namespace kiv::update
