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

json::Result<PidValue> decode_pid(const Json& value) {
  // The number form is tried first, then the text form; nothing else is a pid.
  if (auto number = json::decode<std::uint32_t>(value)) return PidValue(*number);
  if (value.is_string()) return PidValue(value.get<std::string>());
  return std::unexpected(
      json::custom("data did not match any variant of untagged enum PidValue"));
}

Json encode_pid(const PidValue& pid) {
  if (const auto* number = std::get_if<std::uint32_t>(&pid)) return *number;
  return std::get<std::string>(pid);
}

template <class T>
void put(Json& out, std::string_view key, const std::optional<T>& value) {
  if (value) out[std::string(key)] = json::encode(*value);
}

// Writing `info.json` from an in-memory record, without the lock: the lock
// holder's own write.
platform::FsResult<> write_info_unlocked(const fs::path& folder, const InfoJson& record) {
  auto text = serialize_info(record);
  if (!text) return std::unexpected(text.error());
  return atomic_write(info_path_in(folder), *text);
}

}  // namespace

json::Result<PsycheHostError> PsycheHostError::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct PsycheHostError", {"reason", "ts", "attempts"});
  if (!f) return std::unexpected(f.error());
  PsycheHostError out;
  f->required(out.reason, "reason");
  f->required(out.ts, "ts");
  f->required(out.attempts, "attempts");
  return f->finish(std::move(out));
}

Json PsycheHostError::to_json() const {
  Json out = Json::object();
  out["reason"] = reason;
  out["ts"] = ts;
  out["attempts"] = attempts;
  return out;
}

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

json::Result<InfoJson> InfoJson::from_json(const Json& value) {
  auto f = json::Fields::open(
      value, "struct InfoJson",
      {"id", "started", "pid", "session_id", "state", "parent_pid", "cwd", "status",
       "last_active_ms", "driven_by", "viewer_count", "rest_state", "dormant_since_ms",
       "auto_suspend_after_ms", "resources", "home_subnet", "adapter", "psyche_host_error",
       "controllable", "input_backpressure"});
  if (!f) return std::unexpected(f.error());
  InfoJson out;
  f->required(out.id, "id");
  f->required(out.started, "started");
  if (const Json* pid = f->find("pid")) {
    if (auto decoded = decode_pid(*pid)) {
      out.pid = std::move(*decoded);
    } else {
      f->fail(decoded.error());
    }
  } else {
    // The same error a required member gives (missing field / short array).
    f->fail(f->get<Json>("pid").error());
  }
  f->required(out.session_id, "session_id");
  f->required(out.state, "state");
  // The first nine values must be there in the array form (`optional`); the
  // last eleven may be missing in either form (`defaulted` keeps them absent).
  f->optional(out.parent_pid, "parent_pid");
  f->optional(out.cwd, "cwd");
  f->optional(out.status, "status");
  f->optional(out.last_active_ms, "last_active_ms");
  f->defaulted(out.driven_by, "driven_by");
  f->defaulted(out.viewer_count, "viewer_count");
  f->defaulted(out.rest_state, "rest_state");
  f->defaulted(out.dormant_since_ms, "dormant_since_ms");
  f->defaulted(out.auto_suspend_after_ms, "auto_suspend_after_ms");
  f->defaulted(out.resources, "resources");
  f->defaulted(out.home_subnet, "home_subnet");
  f->defaulted(out.adapter, "adapter");
  f->defaulted(out.psyche_host_error, "psyche_host_error");
  f->defaulted(out.controllable, "controllable");
  f->defaulted(out.input_backpressure, "input_backpressure");
  return f->finish(std::move(out));
}

Json InfoJson::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["started"] = started;
  out["pid"] = encode_pid(pid);
  out["session_id"] = session_id;
  out["state"] = state;
  put(out, "parent_pid", parent_pid);
  put(out, "cwd", cwd);
  put(out, "status", status);
  put(out, "last_active_ms", last_active_ms);
  put(out, "driven_by", driven_by);
  put(out, "viewer_count", viewer_count);
  put(out, "rest_state", rest_state);
  put(out, "dormant_since_ms", dormant_since_ms);
  put(out, "auto_suspend_after_ms", auto_suspend_after_ms);
  put(out, "resources", resources);
  put(out, "home_subnet", home_subnet);
  put(out, "adapter", adapter);
  put(out, "psyche_host_error", psyche_host_error);
  put(out, "controllable", controllable);
  put(out, "input_backpressure", input_backpressure);
  return out;
}

platform::FsResult<std::string> serialize_info(const InfoJson& record) {
  // A text that is not UTF-8 is refused, never replaced.
  return serialize_json(record.to_json(), JsonLayout::compact);
}

json::Result<InfoJson> parse_info(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::unexpected(json::custom("info.json is not UTF-8"));
  auto value = json::parse(text, json::Duplicates::refuse);
  if (!value) return std::unexpected(value.error());
  return InfoJson::from_json(*value);
}

fs::path info_lock_path(const fs::path& folder) { return folder / kInfoLockName; }

platform::FsResult<> write_info(const fs::path& folder, const InfoJson& record) {
  // The setters' lock, so that a whole-record write and a setter never undo
  // each other's change.
  auto lock = platform::FileLock::acquire(info_lock_path(folder), kPrivateFileMode);
  if (!lock) return std::unexpected(lock.error());
  return write_info_unlocked(folder, record);
}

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
  if (!record) {
    return std::unexpected(
        platform::fs_error(platform::FsErrorKind::not_found, std::string(kInfoAbsentMessage)));
  }
  change(*record);
  return write_info_unlocked(folder, *record);
  // The lock goes with `lock`, after the write has returned.
}

platform::FsResult<> set_info_status(const fs::path& folder, std::string_view status) {
  return update_info_locked(folder, [&](InfoJson& r) { r.status = std::string(status); });
}

platform::FsResult<> set_info_driven_by(const fs::path& folder,
                                        std::optional<std::string> driven_by) {
  return update_info_locked(folder, [&](InfoJson& r) { r.driven_by = std::move(driven_by); });
}

platform::FsResult<> set_info_resources(const fs::path& folder,
                                        std::optional<std::string> resources) {
  return update_info_locked(folder, [&](InfoJson& r) { r.resources = std::move(resources); });
}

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
    r.viewer_count = viewer_count == 0 ? std::nullopt : std::optional(viewer_count);
  });
}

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
      attempts = previous == std::numeric_limits<std::uint32_t>::max() ? previous : previous + 1;
    }
    r.psyche_host_error = PsycheHostError{std::move(*reason), now_utc(), attempts};
  });
}

platform::FsResult<> set_info_input_backpressure(const fs::path& folder, bool flag) {
  return update_info_locked(folder, [&](InfoJson& r) {
    r.input_backpressure = flag ? std::optional(true) : std::nullopt;
  });
}

}  // namespace kiv::store
