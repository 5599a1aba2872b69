// The one convention for JSON store files.
//
// A store file holds one JSON document in UTF-8 without a trailing newline,
// pretty (two-space indent) or compact. Saving creates the missing folders
// of the path (private, 0700), serialises the whole record and writes it with
// `atomic_write`. Loading tells apart a missing file, a file that cannot be
// read, a damaged file (not UTF-8, not JSON, a repeated key, or not the
// store's record) and a parsed one; the typed loads turn every case but the
// last into the store's default record and never fail.
//
// A damaged file is not silently overwritten by the next save: by default
// `load_json_store` moves it aside as `<name>.corrupt-<unix ms>` with
// `set_aside_corrupt`, which logs "STORE_CORRUPT: <path>", so its content can
// still be recovered by hand. The `_checked` loads also tell the caller what
// was found, so a caller that must fail closed can see that the file was
// damaged rather than empty.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "kiv/base/json.hpp"
#include "kiv/platform/fs.hpp"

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
};

// Reads and parses a store file; a repeated key makes it damaged.
JsonFileLoad load_json_file(const fs::path& path);

// The text of a document in a layout (no trailing newline).
std::string serialize_json(const json::Json& value, JsonLayout layout);

// Creates the missing folders of the path (0700), then writes the document
// with atomic_write. The file is private (0600).
[[nodiscard]] platform::FsResult<> save_json_file(const fs::path& path, const json::Json& value,
                                                  JsonLayout layout);

// Moves a damaged file aside as `<name>.corrupt-<unix ms>` in its folder
// (never replacing another file) and logs "STORE_CORRUPT: <path>". Returns
// the new path, or the error when the file could not be moved.
[[nodiscard]] platform::FsResult<fs::path> set_aside_corrupt(const fs::path& path);

enum class OnDamaged { set_aside, keep };

// A loaded store record together with what was found at the path. `state` is
// `damaged` also when the file parsed as JSON but did not decode as the
// record; the record is then the fallback. Callers that must fail closed (an
// access list, a hiding rule) look at `damaged()` instead of trusting the
// fallback.
template <class T>
struct StoreLoad {
  T store;
  JsonFileState state = JsonFileState::missing;

  bool damaged() const { return state == JsonFileState::damaged; }
};

// Loads a store record with `decode` (Json -> json::Result<T>) and reports
// the file's state: a missing or unreadable file gives `fallback`; a damaged
// file, or one whose document does not decode, gives `fallback` and is moved
// aside unless told to keep it.
template <class T, class Decode>
StoreLoad<T> load_json_store_checked_with(const fs::path& path, Decode&& decode, T fallback,
                                          OnDamaged on_damaged = OnDamaged::set_aside) {
  auto loaded = load_json_file(path);
  if (loaded.state == JsonFileState::parsed) {
    json::Result<T> record = decode(std::as_const(loaded.value));
    if (record) return {std::move(*record), JsonFileState::parsed};
    loaded.state = JsonFileState::damaged;
  }
  if (loaded.state == JsonFileState::damaged && on_damaged == OnDamaged::set_aside) {
    (void)set_aside_corrupt(path);
  }
  return {std::move(fallback), loaded.state};
}

// The same through the record's json::Codec (a JsonRecord's from_json).
template <class T>
StoreLoad<T> load_json_store_checked(const fs::path& path, T fallback = T{},
                                     OnDamaged on_damaged = OnDamaged::set_aside) {
  return load_json_store_checked_with(
      path, [](const json::Json& j) { return json::decode<T>(j); }, std::move(fallback),
      on_damaged);
}

// As load_json_store_checked_with, giving only the record.
template <class T, class Decode>
T load_json_store_with(const fs::path& path, Decode&& decode, T fallback,
                       OnDamaged on_damaged = OnDamaged::set_aside) {
  return load_json_store_checked_with(path, std::forward<Decode>(decode), std::move(fallback),
                                      on_damaged)
      .store;
}

// As load_json_store_checked, giving only the record.
template <class T>
T load_json_store(const fs::path& path, T fallback = T{},
                  OnDamaged on_damaged = OnDamaged::set_aside) {
  return load_json_store_checked(path, std::move(fallback), on_damaged).store;
}

// Saves a record through its json::Codec.
template <class T>
[[nodiscard]] platform::FsResult<> save_json_store(const fs::path& path, const T& record,
                                                   JsonLayout layout) {
  return save_json_file(path, json::encode(record), layout);
}

}  // namespace kiv::store
