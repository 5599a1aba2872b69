// The adapter registry: the adapters installed on this machine, kept under
// the home's `adapters` folder.
//
// Each registered adapter owns the folder `<root>/<name>`, holding its record
// `record.toml` and, in copy mode, a byte-for-byte copy of its `manifest.toml`
// and of its `strings` folder; in pointer mode the manifest is read from the
// source folder every time. Local profiles are files
// `<root>/<name>/profiles/<profile>.toml`, read by resolution and written by
// nothing here. No operation deletes anything.
//
// Every operation takes the root as an argument and reads the disk afresh:
// nothing is cached, and resolution writes nothing. A name reaches a path only
// when it is one plain folder name (not empty, "." or "..", without '/', '\',
// ':' or control characters); a record whose `name` is not its folder's name
// does not load. Registry files are replaced whole with the atomic write, and
// registrations and deactivations of one adapter take turns on the adapter
// folder's lock, so a reader sees one registration's record, never a mix.
//
// `list_active` never fails: it passes over what does not load and writes the
// line "ADAPTER_SKIP:<name> — <error>" to standard error for an active
// adapter whose manifest cannot be loaded, once per adapter and error text
// in this process: again when the text changes, or when the adapter loaded
// in between.
//
// Nothing from outside an adapter enters the registry: registration refuses
// a `strings` tree holding a link or a special file (`Io` naming it, nothing
// read through it), and a `[strings]` pointer that reaches a file outside
// the strings folder through a link (`BadStringPointer`). A pointer-mode
// manifest, read from its source at every load, loads only while the source
// folder and the manifest belong to this user or root and are writable by
// no one else (`Io` otherwise).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/platform/fs.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/runtime/toml.hpp"

namespace kiv::runtime {

namespace fs = std::filesystem;

inline constexpr std::string_view kRecordFileName = "record.toml";
inline constexpr std::string_view kManifestFileName = "manifest.toml";
inline constexpr std::string_view kStringsDirName = "strings";
inline constexpr std::string_view kProfilesDirName = "profiles";
inline constexpr std::string_view kAdapterSkipTag = "ADAPTER_SKIP";
// Held while an adapter's files are written; created empty and left in place.
inline constexpr std::string_view kAdapterLockName = ".adapter.lock";

// One registered adapter, `record.toml`: six keys, all required, written in
// this order.
struct AdapterRecord {
  std::string name;  // the `[adapter] name`, equal to the folder name
  AdapterKind kind = AdapterKind::Harness;
  RecordMode mode = RecordMode::Copy;
  std::string source_dir;  // absolute folder of the source manifest at registration
  std::uint64_t registered_at_ms = 0;
  bool active = true;
  friend bool operator==(const AdapterRecord&, const AdapterRecord&) = default;
};

// A record with its loaded manifest, as listings and registration give them.
struct RegisteredAdapter {
  AdapterRecord record;
  Manifest manifest;
  friend bool operator==(const RegisteredAdapter&, const RegisteredAdapter&) = default;
};

struct RegistryError {
  struct Io {
    platform::FsError error;
    friend bool operator==(const Io& a, const Io& b) {
      return a.error.kind == b.error.kind && a.error.os_code == b.error.os_code &&
             a.error.message == b.error.message;
    }
  };
  struct Manifest {
    ManifestError error;
    friend bool operator==(const Manifest&, const Manifest&) = default;
  };
  struct NotRegistered {
    std::string adapter;
    friend bool operator==(const NotRegistered&, const NotRegistered&) = default;
  };
  // What did not read: the adapter name, or "profiles/<profile>".
  struct BadRecord {
    std::string what;
    friend bool operator==(const BadRecord&, const BadRecord&) = default;
  };
  struct InvalidProfileName {
    std::string profile;
    friend bool operator==(const InvalidProfileName&, const InvalidProfileName&) = default;
  };
  struct ProfileShadowsShipped {
    std::string profile;
    friend bool operator==(const ProfileShadowsShipped&, const ProfileShadowsShipped&) = default;
  };
  struct ProfileNotFound {
    std::string profile;
    friend bool operator==(const ProfileNotFound&, const ProfileNotFound&) = default;
  };
  struct ShippedProfileImmutable {
    std::string profile;
    friend bool operator==(const ShippedProfileImmutable&, const ShippedProfileImmutable&) = default;
  };
  // The pointer check's message.
  struct BadStringPointer {
    std::string message;
    friend bool operator==(const BadStringPointer&, const BadStringPointer&) = default;
  };
  // A pointer-mode adapter whose source manifest is not there (yet).
  struct DeferredManifest {
    std::string adapter;
    std::string dir;
    friend bool operator==(const DeferredManifest&, const DeferredManifest&) = default;
  };

  std::variant<Io, Manifest, NotRegistered, BadRecord, InvalidProfileName, ProfileShadowsShipped,
               ProfileNotFound, ShippedProfileImmutable, BadStringPointer, DeferredManifest>
      reason;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(reason);
  }

  // "io: {}", "manifest invalid: {}", "adapter not registered: {}",
  // "corrupt adapter record: {}", ..., the DeferredManifest advice.
  std::string to_string() const;
  // The variant and its payload: `NotRegistered("x")`,
  // `DeferredManifest { adapter: "x", dir: "/src" }`.
  std::string debug() const;
  friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

// ---- entry points ---------------------------------------------------------------

// Registers the adapter whose manifest is `source` (a folder holding
// `manifest.toml`, or the manifest file itself), replacing an earlier
// registration. In order: read and parse the manifest (`Io`, `Manifest`);
// check every `[strings]` file pointer of the manifest and of its shipped
// profiles against the source's `strings` folder (`BadStringPointer`); refuse
// a name that is no plain folder name (`Manifest`); create `<root>/<name>`;
// in copy mode store the manifest text and copy the `strings` folder; store
// the record last. A refusal before the folder is created writes nothing.
[[nodiscard]] RegistryResult<RegisteredAdapter> register_adapter(const fs::path& root, const fs::path& source,
                                                                 std::uint64_t registered_at_ms);

// Every active adapter whose manifest loads, ascending by name in byte order.
std::vector<RegisteredAdapter> list_active(const fs::path& root);

// Marks the adapter inactive (its files stay) and gives the `[update]
// uninstall` command of its manifest, when it loads and has one; the command
// is not run.
[[nodiscard]] RegistryResult<std::optional<std::string>> deactivate(const fs::path& root, std::string_view name);

// The record and effective manifest of an active adapter, for "name" or
// "name:profile".
[[nodiscard]] RegistryResult<RegisteredAdapter> resolve(const fs::path& root, std::string_view reference);

// The effective manifest of the first adapter of `adapters` named exactly
// (case-sensitive) like the reference's adapter part; reads only a local
// profile file, when the profile is a local one.
[[nodiscard]] RegistryResult<Manifest> resolve_in(std::span<const RegisteredAdapter> adapters,
                                                  const fs::path& root, std::string_view reference);

// ---- building blocks -----------------------------------------------------------

// `<root>/<name>/record.toml`: `NotRegistered` when there is none (or the name
// is no plain folder name), `Io`, or `BadRecord` with the name when the text
// is no record of that name.
[[nodiscard]] RegistryResult<AdapterRecord> load_record(const fs::path& root, std::string_view name);

// Stores `<root>/<name>/record.toml` whole, one `key = value` line per key in
// record order; the folder must exist. `BadRecord` "<name>: <description>"
// for a time above the largest TOML integer, `Manifest` for a name that is no
// plain folder name (as registration refuses it), `Io`.
[[nodiscard]] RegistryResult<void> write_record(const fs::path& root, const AdapterRecord& record);

// The registered manifest, no profile applied: the copy in the registry, or
// the source's in pointer mode (`DeferredManifest` when it is not there).
[[nodiscard]] RegistryResult<Manifest> load_manifest(const fs::path& root, const AdapterRecord& record);

// `path/manifest.toml` when `path` is a folder (or a link to one), else `path`.
fs::path manifest_location(const fs::path& path);

// The file a `[strings]` pointer names inside `strings_dir`, or the message
// refusing it: empty, NUL, rooted ('/' or '\' first), a drive prefix ("C:")
// or a ".." component. '/' and '\' both separate components.
[[nodiscard]] std::expected<fs::path, std::string> check_string_pointer(const fs::path& strings_dir,
                                                                        std::string_view pointer);

// Copies the folder tree `src` into `dst` (created with its parents),
// replacing files of the same names and leaving others in `dst`. An entry
// that is neither a folder nor a plain file (a link above all) is not
// followed: the copy stops with an error naming it.
[[nodiscard]] platform::FsResult<> copy_dir_recursive(const fs::path& src, const fs::path& dst);

// The manifest as `profile` makes it: unchanged without one, else the shipped
// profile of that name, else the local profile file.
[[nodiscard]] RegistryResult<Manifest> effective_manifest(const Manifest& manifest, const fs::path& root,
                                                          std::string_view adapter,
                                                          const std::optional<std::string>& profile);

// The top-level table of `<root>/<adapter>/profiles/<profile>.toml`.
[[nodiscard]] RegistryResult<toml::Table> load_local_profile(const fs::path& root, std::string_view adapter,
                                                             std::string_view profile);

// A name that may become one folder or file name under the root.
bool is_registry_folder_name(std::string_view name);
// A local profile name: no ':', '/', '\', white space or control characters.
bool is_local_profile_name(std::string_view name);

}  // namespace kiv::runtime
