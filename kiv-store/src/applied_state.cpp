#include "kiv/store/applied_state.hpp"

#include <array>
#include <chrono>
#include <ostream>
#include <system_error>
#include <type_traits>

#include "kiv/base/text.hpp"
#include "kiv/platform/filelock.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/jsonfile.hpp"

namespace kiv::store {
namespace {

constexpr std::string_view kPendingPhase = "applied-pending";
constexpr std::string_view kAppliedPhase = "applied";
constexpr std::string_view kRolledBackPhase = "rolled-back";
constexpr std::array<std::string_view, 3> kPhases = {kPendingPhase, kAppliedPhase,
                                                     kRolledBackPhase};

// Takes the writers' lock of `file` (the one every atomic write of it
// takes), creating the stage folder first.
platform::FsResult<WriteLock> lock_for_write(const fs::path& file) {
  if (auto made = platform::create_dir_all(file.parent_path(), kPrivateDirMode); !made) {
    return std::unexpected(made.error());
  }
  return WriteLock::acquire(file);
}

// The JSON text of a record. JSON text is UTF-8, so a path that is not
// cannot be written faithfully and is refused rather than mangled.
platform::FsResult<std::string> record_text(const AppliedRecord& record) {
  const std::string* path = nullptr;
  if (const auto* p = std::get_if<AppliedPending>(&record)) path = &p->rollback_binary;
  if (const auto* r = std::get_if<RolledBack>(&record)) path = &r->rollback_binary;
  if (path != nullptr && !text::is_valid_utf8(*path)) {
    return std::unexpected(platform::fs_error(platform::FsErrorKind::invalid_input,
                                              "rollback_binary is not valid UTF-8"));
  }
  return serialize_json(applied_record_to_json(record), JsonLayout::compact);
}

fs::path state_path(const fs::path& stage_dir) { return stage_dir / kAppliedStateFile; }

// The place of a phase in `AppliedRecord` and in `kPhases`.
template <class T>
constexpr std::size_t variant_index() {
  if constexpr (std::is_same_v<T, AppliedPending>) return 0;
  if constexpr (std::is_same_v<T, Applied>) return 1;
  if constexpr (std::is_same_v<T, RolledBack>) return 2;
}

// The parsed document of one of these files, or nothing: missing,
// unreadable, damaged, or larger than any record they hold (left unread).
std::optional<json::Json> load_small_json(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kMaxAppliedFileBytes) return std::nullopt;
  auto loaded = load_json_file(path);
  if (loaded.state != JsonFileState::parsed) return std::nullopt;
  return std::move(loaded.value);
}

// Writes a declared record as compact JSON with the atomic write under the
// file's lock, creating the stage folder first.
template <class T>
platform::FsResult<> write_small_record(const fs::path& path, const T& record) {
  auto text = serialize_json(json::encode(record), JsonLayout::compact);
  if (!text) return std::unexpected(text.error());
  auto lock = lock_for_write(path);
  if (!lock) return std::unexpected(lock.error());
  return atomic_write(*lock, *text);
}

template <class T>
json::Result<AppliedRecord> as_record(json::Result<T> decoded) {
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Built in place: moving a whole variant into the result trips a false
  // "may be used uninitialized" of g++ 12.
  return json::Result<AppliedRecord>(std::in_place, std::in_place_type<T>, std::move(*decoded));
}

}  // namespace

json::Json applied_record_to_json(const AppliedRecord& record) {
  // The tag first, then the phase's fields in their declared order.
  json::Json out = json::Json::object();
  std::visit(
      [&out](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        out["phase"] = kPhases[variant_index<T>()];
        json::Json fields = json::encode(r);
        for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = std::move(it.value());
      },
      record);
  return out;
}

json::Result<AppliedRecord> applied_record_from_json(const json::Json& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "enum AppliedRecord"));
  // Any place in the object; the phase's own fields skip it as a key they
  // do not declare.
  auto tag = value.find("phase");
  if (tag == value.end()) return std::unexpected(json::missing_field("phase"));
  auto phase = json::decode_variant(*tag, kPhases);
  if (!phase) return std::unexpected(phase.error());
  switch (*phase) {
    case 0: return as_record(json::decode<AppliedPending>(value));
    case 1: return as_record(json::decode<Applied>(value));
    default: return as_record(json::decode<RolledBack>(value));
  }
}

std::ostream& operator<<(std::ostream& out, const AppliedPending& r) {
  out << "AppliedPending { version: " << r.version
      << ", rollback_binary: " << text::debug_quote(r.rollback_binary)
      << ", candidate_started_ms: " << r.candidate_started_ms << ", prior_version: ";
  if (r.prior_version) {
    out << "Some(" << *r.prior_version << ")";
  } else {
    out << "None";
  }
  return out << " }";
}

std::ostream& operator<<(std::ostream& out, const Applied& r) {
  return out << "Applied { version: " << r.version << " }";
}

std::ostream& operator<<(std::ostream& out, const RolledBack& r) {
  return out << "RolledBack { quarantine_version: " << r.quarantine_version
             << ", running_version: " << r.running_version
             << ", rollback_binary: " << text::debug_quote(r.rollback_binary) << " }";
}

std::optional<AppliedRecord> applied_state(const fs::path& stage_dir) {
  auto loaded = load_small_json(state_path(stage_dir));
  if (!loaded) return std::nullopt;
  auto record = applied_record_from_json(*loaded);
  if (!record) return std::nullopt;
  return std::move(*record);
}

platform::FsResult<> record_applied_state(const fs::path& stage_dir, const AppliedRecord& record) {
  const auto path = state_path(stage_dir);
  auto text = record_text(record);
  if (!text) return std::unexpected(text.error());
  auto lock = lock_for_write(path);
  if (!lock) return std::unexpected(lock.error());
  return atomic_write(*lock, *text);
}

platform::FsResult<bool> settle_applied_state(const fs::path& stage_dir,
                                              std::uint64_t pending_version,
                                              const AppliedRecord& settled) {
  const auto path = state_path(stage_dir);
  auto text = record_text(settled);
  if (!text) return std::unexpected(text.error());
  auto lock = lock_for_write(path);
  if (!lock) return std::unexpected(lock.error());
  const auto current = applied_state(stage_dir);
  const auto* pending = current ? std::get_if<AppliedPending>(&*current) : nullptr;
  if (pending == nullptr || pending->version != pending_version) return false;
  if (auto written = atomic_write(*lock, *text); !written) return std::unexpected(written.error());
  return true;
}

platform::FsResult<> record_outcome(const fs::path& stage_dir, std::string_view outcome) {
  return write_small_record(stage_dir / kLastOutcomeFile, LastOutcome{std::string(outcome)});
}

std::optional<std::uint64_t> applied_version(const fs::path& stage_dir) {
  auto loaded = load_small_json(stage_dir / kAppliedVersionFile);
  if (!loaded) return std::nullopt;
  auto record = json::decode<AppliedVersion>(*loaded);
  if (!record) return std::nullopt;
  return record->version;
}

platform::FsResult<> record_applied_version(const fs::path& stage_dir, std::uint64_t version) {
  return write_small_record(stage_dir / kAppliedVersionFile, AppliedVersion{version});
}

fs::path rollback_binary_path(const fs::path& exe, std::uint64_t version) {
  const fs::path name = exe.has_filename() ? exe.filename() : fs::path("kiv-binary");
  fs::path sibling = exe.parent_path() / name;
  sibling += ".old-" + std::to_string(version);
  return sibling;
}

}  // namespace kiv::store
