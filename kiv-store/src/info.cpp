/*
 * Reads and changes the info.json record of a folder. Each setter passes a small change to
 * update_info_locked, which takes the lock, reads the current record, applies the change and
 * writes the whole record back. write_info uses the same lock file but starts from the caller's
 * record. Readers take no lock and try again when a read or parse fails. The codec at the end lets
 * a pid be a number or a text.
 */
#include "kiv/store/info.hpp"

#include <limits>
#include <utility>

#include "kiv/base/text.hpp"
#include "kiv/platform/filelock.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/jsonfile.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/timefmt.hpp"

namespace kiv::store {
namespace {

using json::Json;

// Writing `info.json` from an in-memory record, without the lock: the lock
// holder's own write.
platform::FsResult<> write_info_unlocked(const fs::path& folder, const InfoJson& record) {
  // Serialized before the file is touched, so a record that cannot be written as JSON leaves the
  // old file in place.
  auto text = serialize_info(record);
  if (!text) return std::unexpected(text.error());
  return atomic_write(info_path_in(folder), *text);
}

}  // namespace

json::Result<PsycheHostError> PsycheHostError::from_json(const json::Json& value) { return json::decode<PsycheHostError>(value); }

json::Json PsycheHostError::to_json() const { return json::encode(*this); }

// Fills in the five fields given here; the others keep their defaults.
InfoJson InfoJson::make(std::string id, std::string started, std::uint32_t pid,
                        std::string session_id, std::string state) {
  InfoJson out;
  out.id = std::move(id);
  out.started = std::move(started);
  out.pid = pid;
  out.session_id = std::move(session_id);
  out.state = std::move(state);
  return out;
}

json::Result<InfoJson> InfoJson::from_json(const json::Json& value) { return json::decode<InfoJson>(value); }

json::Json InfoJson::to_json() const { return json::encode(*this); }

platform::FsResult<std::string> serialize_info(const InfoJson& record) {
  // A text that is not UTF-8 is refused, never replaced.
  return serialize_json(record.to_json(), JsonLayout::compact);
}

json::Result<InfoJson> parse_info(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::unexpected(json::custom("info.json is not UTF-8"));
  // A repeated key is an error: {"pid":1,"pid":2} is refused, where a lenient parser would quietly
  // pick one of the two.
  auto value = json::parse(text, json::Duplicates::refuse);
  if (!value) return std::unexpected(value.error());
  return InfoJson::from_json(*value);
}

// The lock is a file of its own, so it is not affected when info.json is written anew.
fs::path info_lock_path(const fs::path& folder) { return folder / kInfoLockName; }

platform::FsResult<> write_info(const fs::path& folder, const InfoJson& record) {
  // The setters' lock, so that a whole-record write and a setter never undo
  // each other's change.
  auto lock = platform::FileLock::acquire(info_lock_path(folder), kPrivateFileMode);
  if (!lock) return std::unexpected(lock.error());
  return write_info_unlocked(folder, record);
}

// Tries again at once, without a pause, after a failed read or a failed parse. An absent file uses
// up all attempts too, and the result does not tell the two cases apart.
std::optional<InfoJson> read_info(const fs::path& folder) {
  const auto path = info_path_in(folder);
  for (unsigned attempt = 0; attempt < kInfoReadAttempts; ++attempt) {
    auto text = platform::read_file(path);
    if (!text) continue;
    if (auto record = parse_info(*text)) return std::move(*record);
  }
  return std::nullopt;
}

platform::FsResult<> update_info_locked(const fs::path& folder, const InfoChange& change) {
  auto lock = platform::FileLock::acquire(info_lock_path(folder), kPrivateFileMode);
  if (!lock) return std::unexpected(lock.error());
  auto record = read_info(folder);
  // Also reached when the file exists but cannot be parsed, so such a record is reported as not
  // found. Stopping here keeps a setter from replacing it with a nearly empty one.
  if (!record) {
    return std::unexpected(
        platform::fs_error(platform::FsErrorKind::not_found, std::string(kInfoAbsentMessage)));
  }
  // Runs at most once per call and under the lock. The setters below rely on the single run when
  // they move their arguments into the record.
  change(*record);
  return write_info_unlocked(folder, *record);
  // The lock goes with `lock`, after the write has returned.
}

platform::FsResult<> set_info_status(const fs::path& folder, std::string_view status) {
  return update_info_locked(folder, [&](InfoJson& r) { r.status = std::string(status); });
}

platform::FsResult<> set_info_driven_by(const fs::path& folder,
                                        std::optional<std::string> driven_by) {
  // An absent value clears the field.
  return update_info_locked(folder, [&](InfoJson& r) { r.driven_by = std::move(driven_by); });
}

platform::FsResult<> set_info_resources(const fs::path& folder,
                                        std::optional<std::string> resources) {
  return update_info_locked(folder, [&](InfoJson& r) { r.resources = std::move(resources); });
}

// Both fields change in one write, so a reader does not see the new state with the old time.
// Passing no time clears the earlier one.
platform::FsResult<> set_info_rest_state(const fs::path& folder, std::string_view rest_state,
                                         std::optional<std::uint64_t> dormant_since_ms) {
  return update_info_locked(folder, [&](InfoJson& r) {
    r.rest_state = std::string(rest_state);
    r.dormant_since_ms = dormant_since_ms;
  });
}

platform::FsResult<> set_info_last_active(const fs::path& folder, std::uint64_t last_active_ms) {
  return update_info_locked(folder, [&](InfoJson& r) { r.last_active_ms = last_active_ms; });
}

platform::FsResult<> set_info_viewer_count(const fs::path& folder, std::uint32_t viewer_count) {
  return update_info_locked(folder, [&](InfoJson& r) {
    // Zero is stored as an absent field, while 3 is stored as 3.
    r.viewer_count = viewer_count == 0 ? std::nullopt : std::optional(viewer_count);
  });
}

// No reason clears the error and with it the count. Otherwise the count goes up: two failures in a
// row give 1 and 2, and after a clear the next one starts at 1 again. Reason and time are those of
// the latest failure.
platform::FsResult<> set_info_psyche_host_error(const fs::path& folder,
                                                std::optional<std::string> reason) {
  return update_info_locked(folder, [&](InfoJson& r) {
    if (!reason) {
      r.psyche_host_error.reset();
      return;
    }
    std::uint32_t attempts = 1;
    if (r.psyche_host_error) {
      const auto previous = r.psyche_host_error->attempts;
      // The count stops at 4294967295; adding one more would wrap it to 0.
      attempts = previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1;
    }
    r.psyche_host_error = PsycheHostError{std::move(*reason), now_utc(), attempts};
  });
}

platform::FsResult<> set_info_input_backpressure(const fs::path& folder, bool flag) {
  return update_info_locked(folder, [&](InfoJson& r) {
    // False is stored as an absent field, so the record holds either true or nothing.
    r.input_backpressure = flag ? std::optional(true) : std::nullopt;
  });
}

}  // namespace kiv::store

namespace kiv::json {

// The number form is tried first, then the text form; nothing else is a pid.
Result<store::PidValue> Codec<store::PidValue>::decode(const Json& value) {
  if (auto number = json::decode<std::uint32_t>(value)) return store::PidValue(*number);
  if (value.is_string()) return store::PidValue(value.get<std::string>());
  return std::unexpected(custom("data did not match any variant of untagged enum PidValue"));
}

// Writes the form that is held, so a pid read as a number or as text keeps its form when a setter
// rewrites the record.
Json Codec<store::PidValue>::encode(const store::PidValue& pid) {
  if (const auto* number = std::get_if<std::uint32_t>(&pid)) return *number;
  return std::get<std::string>(pid);
}

}  // namespace kiv::json
