// The one convention for JSON store files.
//
// A store file holds one JSON document in UTF-8 without a trailing newline,
// pretty (two-space indent) or compact. Saving creates the missing folders
// of the path (private, 0700), serialises the whole record and writes it with
// `atomic_write` under the file's write lock. A record holding text that is
// not valid UTF-8 is refused (invalid_input, naming the member), never
// written with replacement characters, and the old file stays. Loading tells
// apart a missing file, a file that cannot be read, a damaged file (not
// UTF-8, not JSON, a repeated key, or not the store's record) and a parsed
// one; the typed loads turn every case but the last into the store's default
// record and never fail.
//
// A damaged file is not silently overwritten by the next save: by default the
// load moves it aside as `<name>.corrupt-<unix ms>` and logs
// "STORE_CORRUPT: <path>", so its content can still be recovered by hand. The
// file is read through one descriptor and moved only under its write lock and
// only while the path still names the file that was read, so a good file
// saved in between is never taken away. The `_checked` loads also tell the
// caller what was found, so a caller that must fail closed can see that the
// file was damaged rather than empty; with `fail_closed` the store keeps
// reading as damaged while a copy set aside is newer than the live file (or
// the live file is missing), until a save replaces it.
//
// `update_json_store` is the read-modify-write: it holds the write lock from
// before its read until after its save, so two processes changing one store
// never lose each other's change.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "kiv/base/json.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/store/atomic.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kStoreCorruptTag = "STORE_CORRUPT";

enum class JsonLayout { pretty, compact };

enum class JsonFileState {
  missing,     // no file at the path
  unreadable,  // it exists but cannot be opened or read (no access, a folder, ...)
  damaged,     // it was read but is not valid UTF-8 or not one JSON document
  parsed,
};

struct JsonFileLoad {
  JsonFileState state = JsonFileState::missing;
  json::Json value;     // the document, when parsed
  std::string problem;  // what went wrong, when unreadable or damaged
  platform::FileId id;  // the file that was read, when damaged or parsed
};

// Reads (through one descriptor) and parses a store file; a repeated key
// makes it damaged.
JsonFileLoad load_json_file(const fs::path& path);

// The text of a document in a layout (no trailing newline), or invalid_input
// naming the first string or member name that is not valid UTF-8.
[[nodiscard]] platform::FsResult<std::string> serialize_json(const json::Json& value,
                                                             JsonLayout layout);

// Creates the missing folders of the path (0700), then writes the document
// with atomic_write. The file is private (0600).
[[nodiscard]] platform::FsResult<> save_json_file(const fs::path& path, const json::Json& value,
                                                  JsonLayout layout);
// Writes the document to the target of a lock the caller holds.
[[nodiscard]] platform::FsResult<> save_json_file(const WriteLock& held, const json::Json& value,
                                                  JsonLayout layout);

// Moves the damaged file that was read as `read` aside as
// `<name>.corrupt-<unix ms>` in its folder (never replacing another file)
// and logs "STORE_CORRUPT: <path>". It works under the path's write lock
// (`held`, or taken here) and only while the path still names that file;
// otherwise it fails with already_exists and moves nothing. Returns the new
// path, or the error when the file could not be moved.
[[nodiscard]] platform::FsResult<fs::path> set_aside_corrupt(const fs::path& path,
                                                             const platform::FileId& read,
                                                             const WriteLock* held = nullptr);

// Moves `file` to `<name>.corrupt-<unix ms>` (`name` is a path; usually the
// file's own) without a check or a log line, never replacing another file.
// Returns the new path, or the error when the file could not be moved.
[[nodiscard]] platform::FsResult<fs::path> move_aside_corrupt(const fs::path& file,
                                                              const fs::path& name);

// True when a copy of the file set aside as damaged is newer than the live
// file, or the live file is missing while such a copy exists.
bool has_newer_corrupt_copy(const fs::path& path);

enum class OnDamaged { set_aside, keep };

// How a load treats a damaged file.
struct LoadOptions {
  OnDamaged on_damaged = OnDamaged::set_aside;
  // Keep reporting damaged while a copy set aside is newer than the live file.
  bool fail_closed = false;
  // The caller already holds the file's write lock (a read-modify-write).
  const WriteLock* held = nullptr;

  LoadOptions() = default;
  LoadOptions(OnDamaged on_damaged) : on_damaged(on_damaged) {}  // NOLINT: a plain OnDamaged will do
};

// A loaded store record together with what was found at the path. `state` is
// `damaged` also when the file parsed as JSON but did not decode as the
// record; the record is then the fallback (a file that parsed but that the
// fail-closed rule reports keeps its record). Callers that must fail closed
// (an access list, a hiding rule) look at `damaged()` instead of trusting
// the record.
template <class T>
struct StoreLoad {
  T store;
  JsonFileState state = JsonFileState::missing;

  bool damaged() const { return state == JsonFileState::damaged; }
};

// What is left to do after a file was read and decoded (`loaded.state` is
// damaged when the record did not decode): sets a damaged file aside when
// asked, and applies the fail-closed rule. Returns the state to report.
JsonFileState settle_json_load(const fs::path& path, const JsonFileLoad& loaded,
                               const LoadOptions& options);

// Loads a store record with `decode` (Json -> json::Result<T>) and reports
// the file's state: a missing or unreadable file gives `fallback`; a damaged
// file, or one whose document does not decode, gives `fallback` and is moved
// aside unless told to keep it. A parsed file that the fail-closed rule
// reports as damaged keeps its record.
template <class T, class Decode>
StoreLoad<T> load_json_store_checked_with(const fs::path& path, Decode&& decode, T fallback,
                                          const LoadOptions& options = {}) {
  auto loaded = load_json_file(path);
  std::optional<T> record;
  if (loaded.state == JsonFileState::parsed) {
    json::Result<T> decoded = decode(std::as_const(loaded.value));
    if (decoded) {
      record.emplace(std::move(*decoded));
    } else {
      loaded.state = JsonFileState::damaged;
      loaded.problem = std::move(decoded.error().message);
    }
  }
  const JsonFileState state = settle_json_load(path, loaded, options);
  if (record) return {std::move(*record), state};
  return {std::move(fallback), state};
}

// The same through the record's json::Codec (a JsonRecord's from_json).
template <class T>
StoreLoad<T> load_json_store_checked(const fs::path& path, T fallback = T{},
                                     const LoadOptions& options = {}) {
  return load_json_store_checked_with(
      path, [](const json::Json& j) { return json::decode<T>(j); }, std::move(fallback), options);
}

// As load_json_store_checked_with, giving only the record.
template <class T, class Decode>
T load_json_store_with(const fs::path& path, Decode&& decode, T fallback,
                       const LoadOptions& options = {}) {
  return load_json_store_checked_with(path, std::forward<Decode>(decode), std::move(fallback),
                                      options)
      .store;
}

// As load_json_store_checked, giving only the record.
template <class T>
T load_json_store(const fs::path& path, T fallback = T{}, const LoadOptions& options = {}) {
  return load_json_store_checked(path, std::move(fallback), options).store;
}

// Saves a record through its json::Codec.
template <class T>
[[nodiscard]] platform::FsResult<> save_json_store(const fs::path& path, const T& record,
                                                   JsonLayout layout) {
  return save_json_file(path, json::encode(record), layout);
}
template <class T>
[[nodiscard]] platform::FsResult<> save_json_store(const WriteLock& held, const T& record,
                                                   JsonLayout layout) {
  return save_json_file(held, json::encode(record), layout);
}

// A change of a loaded store inside a read-modify-write: true to save it.
template <class T>
using StoreChange = std::function<bool(StoreLoad<T>&)>;

// Creates the path's folder chain and takes the file's write lock (see
// save_json_file and WriteLock), the first steps of a read-modify-write.
[[nodiscard]] platform::FsResult<WriteLock> lock_json_store(const fs::path& path);

// Read-modify-write of a store under its write lock: loads the record (as
// load_json_store_checked with `options`), calls `change(StoreLoad<T>&)` and,
// when it returns true, saves the changed record. Returns whether it saved,
// or the error of the folder, the lock or the save; the file is unchanged
// after an error.
template <class T, class Change>
[[nodiscard]] platform::FsResult<bool> update_json_store(const fs::path& path, JsonLayout layout,
                                                         Change&& change,
                                                         LoadOptions options = {},
                                                         T fallback = T{}) {
  auto lock = lock_json_store(path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  options.held = &*lock;
  StoreLoad<T> loaded = load_json_store_checked<T>(path, std::move(fallback), options);
  if (!std::forward<Change>(change)(loaded)) return false;
  if (auto saved = save_json_store(*lock, loaded.store, layout); !saved) {
    return std::unexpected(std::move(saved.error()));
  }
  return true;
}

}  // namespace kiv::store
