// The perch status record `info.json`: which endpoint lives in a perch, which
// process runs it, and the live facts other components publish about it.
//
// Three ways in and out:
// - `write_info` writes the whole record (its creator, whole-record rewrites);
// - `read_info` reads it leniently: up to 5 attempts back to back, then
//   nothing (a missing file and a damaged one look the same);
// - eight setters change one field each through `update_info_locked`, which
//   holds an exclusive lock on `<perch>/.info.lock` from before its read until
//   after its write, so setters in any thread of any process never lose each
//   other's change. `write_info` takes the same lock, so a whole-record write
//   never falls between a setter's read and its write either.
//
// The file is one compact JSON object with the keys in field order; absent
// optional fields are left out (never null). Reading is strict about types
// (integers within their width, a repeated key refused, nothing after the
// object) but ignores unknown keys, which a rewrite then drops. The array form
// of the twenty values is read too: the first nine must be there.
//
// The setters never create a record: without a readable `info.json` they fail
// with "info.json absent or unreadable" (kind not_found) and leave the file as
// it was; `.info.lock` is created empty and never removed. The lock wait has no
// bound (the lock is held only for one read and one write). A change function
// given to `update_info_locked` runs under the lock and must not write the same
// perch's record itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/base/record.hpp"
#include "kiv/platform/fs.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kInfoFileName = "info.json";
inline constexpr std::string_view kInfoLockName = ".info.lock";
inline constexpr std::string_view kInfoAbsentMessage = "info.json absent or unreadable";
inline constexpr unsigned kInfoReadAttempts = 5;

// A process id as a JSON number (u32) or, in records written by others, a
// JSON string; a string read stays a string when the record is written back.
using PidValue = std::variant<std::uint32_t, std::string>;

// The last failure to host the endpoint's psyche, with a running count.
struct PsycheHostError {
  std::string reason;
  std::string ts;  // UTC time text (format_utc)
  std::uint32_t attempts = 0;

  [[nodiscard]] static json::Result<PsycheHostError> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const PsycheHostError&, const PsycheHostError&) = default;
};

struct InfoJson {
  std::string id;
  std::string started;
  PidValue pid = std::uint32_t{0};
  std::string session_id;
  std::string state;  // the EndpointType text form
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> cwd;
  std::optional<std::string> status;
  std::optional<std::uint64_t> last_active_ms;
  std::optional<std::string> driven_by;
  std::optional<std::uint32_t> viewer_count;
  std::optional<std::string> rest_state;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  std::optional<std::string> resources;
  std::optional<std::string> home_subnet;
  std::optional<std::string> adapter;
  std::optional<PsycheHostError> psyche_host_error;
  std::optional<bool> controllable;
  std::optional<bool> input_backpressure;

  // The record's constructor (`new`): the five required fields, pid as a
  // number, every optional field absent.
  static InfoJson make(std::string id, std::string started, std::uint32_t pid,
                       std::string session_id, std::string state);

  [[nodiscard]] static json::Result<InfoJson> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const InfoJson&, const InfoJson&) = default;
};

// The record's file text (compact, field order), or invalid_input naming a
// text that is not UTF-8.
[[nodiscard]] platform::FsResult<std::string> serialize_info(const InfoJson& record);
// Parses one file text strictly (see above).
[[nodiscard]] json::Result<InfoJson> parse_info(std::string_view text);

fs::path info_lock_path(const fs::path& folder);  // <folder>/.info.lock

// Writes `<folder>/info.json` whole with the atomic write, under the lock.
// The folder is not created: a missing folder is an error.
[[nodiscard]] platform::FsResult<> write_info(const fs::path& folder, const InfoJson& record);

// The record of `<folder>/info.json`, or nothing after 5 failed attempts.
std::optional<InfoJson> read_info(const fs::path& folder);

using InfoChange = std::function<void(InfoJson&)>;

// Lock, read, change, write, unlock. Errors in step order: opening or
// creating the lock file, taking the lock, kInfoAbsentMessage (not_found),
// the write's error. After an error the record on disk is unchanged.
[[nodiscard]] platform::FsResult<> update_info_locked(const fs::path& folder,
                                                      const InfoChange& change);

// `status` = the text, stored unchanged.
[[nodiscard]] platform::FsResult<> set_info_status(const fs::path& folder, std::string_view status);
// `driven_by` = the text (also an empty one); nothing removes it.
[[nodiscard]] platform::FsResult<> set_info_driven_by(const fs::path& folder,
                                                      std::optional<std::string> driven_by);
// `resources` = the text; nothing removes it.
[[nodiscard]] platform::FsResult<> set_info_resources(const fs::path& folder,
                                                      std::optional<std::string> resources);
// `rest_state` and `dormant_since_ms`, always replaced together.
[[nodiscard]] platform::FsResult<> set_info_rest_state(
    const fs::path& folder, std::string_view rest_state,
    std::optional<std::uint64_t> dormant_since_ms);
// `last_active_ms` = the time, unconditionally (an older time too).
[[nodiscard]] platform::FsResult<> set_info_last_active(const fs::path& folder,
                                                        std::uint64_t last_active_ms);
// `viewer_count` = the count; 0 removes it.
[[nodiscard]] platform::FsResult<> set_info_viewer_count(const fs::path& folder,
                                                         std::uint32_t viewer_count);
// With a reason: a new PsycheHostError stamped now, `attempts` one more than
// the stored one (saturating at the u32 maximum) or 1. Without: removed.
[[nodiscard]] platform::FsResult<> set_info_psyche_host_error(const fs::path& folder,
                                                              std::optional<std::string> reason);
// true stores true; false removes the field.
[[nodiscard]] platform::FsResult<> set_info_input_backpressure(const fs::path& folder, bool flag);

}  // namespace kiv::store

namespace kiv::json {

// A pid is stored as a number or, as older writers left it, a text.
template <>
struct Codec<store::PidValue> {
  static Result<store::PidValue> decode(const Json& value);
  static Json encode(const store::PidValue& pid);
};

}  // namespace kiv::json

// The stored form of each record: its fields in written order.
namespace kiv::record {

template <>
struct Record<store::PsycheHostError> {
  using R = store::PsycheHostError;
  static constexpr std::string_view name = "PsycheHostError";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::tuple{required("reason", &R::reason), required("ts", &R::ts), required("attempts", &R::attempts)};
};

// In the array form the first nine values must be there (`optional` ones
// included); the last eleven may be missing in either form.
template <>
struct Record<store::InfoJson> {
  using R = store::InfoJson;
  static constexpr std::string_view name = "InfoJson";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("started", &R::started),
      required("pid", &R::pid),
      required("session_id", &R::session_id),
      required("state", &R::state),
      optional("parent_pid", &R::parent_pid),
      optional("cwd", &R::cwd),
      optional("status", &R::status),
      optional("last_active_ms", &R::last_active_ms),
      defaulted("driven_by", &R::driven_by, when_absent),
      defaulted("viewer_count", &R::viewer_count, when_absent),
      defaulted("rest_state", &R::rest_state, when_absent),
      defaulted("dormant_since_ms", &R::dormant_since_ms, when_absent),
      defaulted("auto_suspend_after_ms", &R::auto_suspend_after_ms, when_absent),
      defaulted("resources", &R::resources, when_absent),
      defaulted("home_subnet", &R::home_subnet, when_absent),
      defaulted("adapter", &R::adapter, when_absent),
      defaulted("psyche_host_error", &R::psyche_host_error, when_absent),
      defaulted("controllable", &R::controllable, when_absent),
      defaulted("input_backpressure", &R::input_backpressure, when_absent),
  };
};

}  // namespace kiv::record
