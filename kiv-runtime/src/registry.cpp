#include "kiv/runtime/registry.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/filelock.hpp"
#include "kiv/platform/identity.hpp"
#include "kiv/platform/tcp.hpp"
#include "kiv/runtime/profile.hpp"
#include "kiv/store/atomic.hpp"
#include "toml_fields.hpp"

template <>
struct kiv::record::Record<kiv::runtime::AdapterRecord> {
  using AdapterRecord = kiv::runtime::AdapterRecord;
  static constexpr std::string_view name = "AdapterRecord";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      required("name", &AdapterRecord::name),
      required("kind", &AdapterRecord::kind),
      required("mode", &AdapterRecord::mode),
      required("source_dir", &AdapterRecord::source_dir),
      required("registered_at_ms", &AdapterRecord::registered_at_ms),
      required("active", &AdapterRecord::active),
  };
};

namespace kiv::runtime {

namespace {

// The ADAPTER_SKIP lines this process has written: for each adapter (by its
// registry folder), the error text of its last line. The live host and the
// wake sweeper list the adapters every pulse; a broken adapter is reported
// once per error text, again only when the text changes or after it loaded
// in between.
class SkipLines {
 public:
  // True when this failure is to be written (and from now on is not).
  bool first_of(const fs::path& root, std::string_view name, const std::string& text) {
    std::lock_guard guard(lock_);
    auto [it, inserted] = last_.try_emplace(key(root, name), text);
    if (inserted) return true;
    if (it->second == text) return false;
    it->second = text;
    return true;
  }
  void loaded(const fs::path& root, std::string_view name) {
    std::lock_guard guard(lock_);
    last_.erase(key(root, name));
  }

 private:
  static std::string key(const fs::path& root, std::string_view name) { return (root / name).string(); }
  std::mutex lock_;
  std::map<std::string, std::string> last_;
};

SkipLines& skip_lines() {
  static SkipLines* lines = new SkipLines;  // lives as long as the process
  return *lines;
}

// Registrations and deactivations of one adapter wait this long for each other.
constexpr std::chrono::milliseconds kAdapterLockWait{10'000};

std::unexpected<RegistryError> fail(auto reason) { return std::unexpected(RegistryError{std::move(reason)}); }

std::unexpected<RegistryError> io_fail(platform::FsError error) { return fail(RegistryError::Io{std::move(error)}); }

platform::FsError from_error_code(const std::error_code& ec) { return platform::fs_error_from_os(ec.value()); }

// No file at the path: the file or one of its folders is missing, or a folder
// of the path is a file.
bool is_missing(const platform::FsError& error) {
  return error.kind == platform::FsErrorKind::not_found ||
         error.kind == platform::FsErrorKind::not_a_directory;
}

// A registry file read whole as UTF-8 text; other bytes fail like an
// unreadable file.
platform::FsResult<std::string> read_text(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (bytes && !text::is_valid_utf8(*bytes)) {
    return std::unexpected(
        platform::fs_error(platform::FsErrorKind::invalid_input, "stream did not contain valid UTF-8"));
  }
  return bytes;
}

// Control characters (C0, DEL, C1): a NUL would cut a path short, and none
// belongs in a name.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

template <class Refused>
bool any_code_point(std::string_view name, Refused refused) {
  for (std::size_t pos = 0; pos < name.size();) {
    if (refused(text::next_code_point(name, pos))) return true;
  }
  return false;
}

std::string folder_name_message(std::string_view name) {
  return fmt::format(
      "adapter name '{}' cannot name a registry folder (no '/', '\\', ':', control characters, '.' or '..')",
      name);
}

fs::path adapter_dir(const fs::path& root, std::string_view name) { return root / name; }

// The adapter folder's lock, which orders the writers of its files.
platform::FsResult<platform::FileLock> lock_adapter(const fs::path& dir) {
  const fs::path path = dir / kAdapterLockName;
  auto lock = platform::FileLock::acquire_for(path, kAdapterLockWait, store::kPrivateFileMode);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!*lock) {
    return std::unexpected(platform::fs_error(
        platform::FsErrorKind::sharing_violation,
        fmt::format("{} stayed held by another writer for {} ms", path.string(), kAdapterLockWait.count())));
  }
  return std::move(**lock);
}

RegistryResult<std::string> render_record(const AdapterRecord& record) {
  auto written = fields::write(record);
  if (!written) return fail(RegistryError::BadRecord{fmt::format("{}: {}", record.name, written.error().to_string())});
  const toml::Table& table = *written->as_table();
  // One line per key in record order; toml++ formats each value.
  std::string out;
  std::apply(
      [&](const auto&... field) {
        ((out += toml::to_text(toml::Table{{std::string(field.key), table.find(field.key)->second}})), ...);
      },
      fields::Record<AdapterRecord>::fields);
  return out;
}

// Stores the record; the caller holds the adapter's lock.
RegistryResult<void> store_record(const fs::path& dir, const AdapterRecord& record) {
  auto text = render_record(record);
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto written = store::atomic_write(dir / kRecordFileName, *text); !written) return io_fail(written.error());
  return {};
}

// True when `path`, its links followed, names something inside `dir` (its
// links followed too).
bool resolves_inside(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path folder = fs::canonical(dir, ec);
  if (ec) return false;
  const fs::path relative = target.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// The first entry of the `strings` tree at `dir` that is neither a folder
// nor a plain file (a link, a FIFO, a socket, a device), `dir` itself
// included; nothing is read through any of them. Registration refuses such
// a tree: a link would bring in a file from outside the adapter, and a FIFO
// would hang the copy.
platform::FsResult<> check_strings_tree(const fs::path& dir) {
  std::error_code ec;
  const auto refused = [](const fs::path& entry) {
    return std::unexpected(platform::fs_error(
        platform::FsErrorKind::invalid_input,
        fmt::format("{} is a link or special file inside strings/ (only folders and plain files are taken)",
                    entry.string())));
  };
  const auto top = fs::symlink_status(dir, ec);
  if (ec || top.type() == fs::file_type::not_found) return {};
  if (!fs::is_directory(top)) return refused(dir);
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return std::unexpected(from_error_code(ec));
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(from_error_code(ec));
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(from_error_code(ec));
    if (!fs::is_directory(status) && !fs::is_regular_file(status)) return refused(it->path());
  }
  if (ec) return std::unexpected(from_error_code(ec));
  return {};
}

// A pointer-mode adapter's manifest is read from its source at every load,
// so the source decides what the daemon runs: it must belong to this user
// (or root) and be writable by nobody else, the folder and the manifest
// both, their links followed.
platform::FsResult<> check_pointer_source(const fs::path& manifest_path) {
  std::error_code ec;
  for (const fs::path& path : {manifest_path.parent_path(), manifest_path}) {
    const fs::path real = fs::canonical(path, ec);
    if (ec) return {};  // a missing source is the deferred state, reported by the read
    auto status = platform::file_ownership(real);
    if (!status) return std::unexpected(std::move(status.error()));
    const bool owned = status->owner_uid == platform::current_uid() || status->owner_uid == 0;
    if (!owned || (status->mode & 022) != 0) {
      return std::unexpected(platform::fs_error(
          platform::FsErrorKind::access_denied,
          fmt::format("pointer-mode source {} must belong to this user or root and be writable by no one else "
                      "(owner uid {}, mode {:04o})",
                      real.string(), status->owner_uid, status->mode)));
    }
  }
  return {};
}

// The first `[strings]` file pointer of `table` (depth first, keys in byte
// order) that is refused or names nothing in `strings_dir`.
std::optional<std::string> check_pointers(const toml::Table& table, const fs::path& strings_dir) {
  for (const auto& [key, value] : table) {
    if (auto pointer = string_file_pointer(value)) {
      auto resolved = check_string_pointer(strings_dir, *pointer);
      if (!resolved) return std::move(resolved.error());
      std::error_code ec;
      if (!fs::exists(*resolved, ec)) {
        return fmt::format("pointer '{}' names a file that does not exist at {}", *pointer, resolved->string());
      }
      // The text of the pointer stays inside the folder; what it reaches
      // through links must too.
      if (!resolves_inside(*resolved, strings_dir)) {
        return fmt::format("pointer '{}' leads through a link to a file outside the strings/ dir", *pointer);
      }
    } else if (const auto* nested = value.as_table()) {
      if (auto refused = check_pointers(*nested, strings_dir)) return refused;
    }
  }
  return std::nullopt;
}

// Every pointer of the manifest's `[strings]`, then of each shipped profile's
// `strings` table, profiles by name.
std::optional<std::string> check_manifest_pointers(const Manifest& manifest, const fs::path& strings_dir) {
  if (auto refused = check_pointers(manifest.strings, strings_dir)) return refused;
  for (const auto& [name, profile] : manifest.profiles) {
    const auto* table = profile.as_table();
    if (table == nullptr) continue;
    const auto strings = table->find(kStringsDirName);
    if (strings == table->end() || strings->second.as_table() == nullptr) continue;
    if (auto refused = check_pointers(*strings->second.as_table(), strings_dir)) return refused;
  }
  return std::nullopt;
}

}  // namespace

// ---- errors -----------------------------------------------------------------------

std::string RegistryError::to_string() const {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Io>) {
          return fmt::format("io: {}", r.error.to_string());
        } else if constexpr (std::is_same_v<T, Manifest>) {
          return fmt::format("manifest invalid: {}", r.error.to_string());
        } else if constexpr (std::is_same_v<T, NotRegistered>) {
          return fmt::format("adapter not registered: {}", r.adapter);
        } else if constexpr (std::is_same_v<T, BadRecord>) {
          return fmt::format("corrupt adapter record: {}", r.what);
        } else if constexpr (std::is_same_v<T, InvalidProfileName>) {
          return fmt::format("invalid profile name '{}' (no ':', path separators, or whitespace)", r.profile);
        } else if constexpr (std::is_same_v<T, ProfileShadowsShipped>) {
          return fmt::format("local profile '{}' would shadow a shipped profile of the same name", r.profile);
        } else if constexpr (std::is_same_v<T, ProfileNotFound>) {
          return fmt::format("local profile not found: {}", r.profile);
        } else if constexpr (std::is_same_v<T, ShippedProfileImmutable>) {
          return fmt::format("profile '{}' is shipped (adapter-owned); only local profiles are editable", r.profile);
        } else if constexpr (std::is_same_v<T, BadStringPointer>) {
          return fmt::format("invalid [strings] file pointer: {}", r.message);
        } else {
          return fmt::format(
              "adapter '{}' is registered as a pointer but its manifest is not present yet at {} \u2014 the "
              "adapter's binary/manifest has not been extracted/downloaded. Complete the install (e.g. re-run "
              "the installer or `kiv adapter add`) so the source tree exists, then retry.",
              r.adapter, r.dir);
        }
      },
      reason);
}

std::string RegistryError::debug() const {
  using text::debug_quote;
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Io>) {
          return fmt::format("Io({})", debug_quote(r.error.to_string()));
        } else if constexpr (std::is_same_v<T, Manifest>) {
          return fmt::format("Manifest({})", r.error.debug());
        } else if constexpr (std::is_same_v<T, NotRegistered>) {
          return fmt::format("NotRegistered({})", debug_quote(r.adapter));
        } else if constexpr (std::is_same_v<T, BadRecord>) {
          return fmt::format("BadRecord({})", debug_quote(r.what));
        } else if constexpr (std::is_same_v<T, InvalidProfileName>) {
          return fmt::format("InvalidProfileName({})", debug_quote(r.profile));
        } else if constexpr (std::is_same_v<T, ProfileShadowsShipped>) {
          return fmt::format("ProfileShadowsShipped({})", debug_quote(r.profile));
        } else if constexpr (std::is_same_v<T, ProfileNotFound>) {
          return fmt::format("ProfileNotFound({})", debug_quote(r.profile));
        } else if constexpr (std::is_same_v<T, ShippedProfileImmutable>) {
          return fmt::format("ShippedProfileImmutable({})", debug_quote(r.profile));
        } else if constexpr (std::is_same_v<T, BadStringPointer>) {
          return fmt::format("BadStringPointer({})", debug_quote(r.message));
        } else {
          return fmt::format("DeferredManifest {{ adapter: {}, dir: {} }}", debug_quote(r.adapter),
                             debug_quote(r.dir));
        }
      },
      reason);
}

// ---- names and paths -------------------------------------------------------------------

bool is_registry_folder_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return !any_code_point(name, [](char32_t c) { return c == '/' || c == '\\' || c == ':' || is_control(c); });
}

bool is_local_profile_name(std::string_view name) {
  return !any_code_point(name, [](char32_t c) {
    return c == ':' || c == '/' || c == '\\' || text::is_unicode_whitespace(c) || is_control(c);
  });
}

fs::path manifest_location(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return path / kManifestFileName;
  return path;
}

std::expected<fs::path, std::string> check_string_pointer(const fs::path& strings_dir, std::string_view pointer) {
  const auto refused = [&] {
    return std::unexpected(fmt::format(
        "pointer '{}' must be a relative path inside the strings/ dir (no absolute paths, no `..` traversal)",
        pointer));
  };
  if (pointer.empty() || pointer.find('\0') != std::string_view::npos) return refused();
  // A root, and with it a network prefix ("\\server") or a verbatim one.
  if (pointer.front() == '/' || pointer.front() == '\\') return refused();
  // A drive prefix, with a root ("C:\a") or without one ("C:a").
  const auto letter = static_cast<unsigned char>(pointer.front());
  if (pointer.size() >= 2 && pointer[1] == ':' && ((letter | 0x20) >= 'a' && (letter | 0x20) <= 'z')) {
    return refused();
  }
  fs::path out = strings_dir;
  std::string_view rest = pointer;
  while (!rest.empty()) {
    const auto cut = rest.find_first_of("/\\");
    const std::string_view component = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (component == "..") return refused();
    if (!component.empty()) out /= component;
  }
  return out;
}

platform::FsResult<> copy_dir_recursive(const fs::path& src, const fs::path& dst) {
  if (auto made = platform::create_dir_all(dst, store::kPrivateDirMode); !made) return made;
  std::error_code ec;
  fs::directory_iterator it(src, ec);
  if (ec) return std::unexpected(from_error_code(ec));
  for (const fs::directory_iterator end; it != end;) {
    const fs::path from = it->path();
    const fs::path to = dst / from.filename();
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(from_error_code(ec));
    if (fs::is_directory(status)) {
      if (auto copied = copy_dir_recursive(from, to); !copied) return copied;
    } else if (!fs::is_regular_file(status)) {
      // Never followed: a link would copy a file from elsewhere.
      return std::unexpected(platform::fs_error(
          platform::FsErrorKind::invalid_input,
          fmt::format("{} is a link or special file (only folders and plain files are copied)", from.string())));
    } else if (fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec); ec) {
      return std::unexpected(from_error_code(ec));
    }
    it.increment(ec);
    if (ec) return std::unexpected(from_error_code(ec));
  }
  return {};
}

// ---- records and manifests -----------------------------------------------------------------

RegistryResult<AdapterRecord> load_record(const fs::path& root, std::string_view name) {
  if (!is_registry_folder_name(name)) return fail(RegistryError::NotRegistered{std::string(name)});
  auto text = read_text(adapter_dir(root, name) / kRecordFileName);
  if (!text) {
    if (is_missing(text.error())) return fail(RegistryError::NotRegistered{std::string(name)});
    return io_fail(std::move(text.error()));
  }
  const auto bad = [&] { return fail(RegistryError::BadRecord{std::string(name)}); };
  auto table = toml::parse(*text);
  if (!table) return bad();
  auto record = fields::Codec<AdapterRecord>::read_table(*table, {});
  // A record answers only for its own folder: a name naming another folder
  // would send later reads and writes there.
  if (!record || record->name != name) return bad();
  return std::move(*record);
}

RegistryResult<void> write_record(const fs::path& root, const AdapterRecord& record) {
  if (!is_registry_folder_name(record.name)) {
    return fail(RegistryError::Manifest{ManifestError::validation(folder_name_message(record.name))});
  }
  const fs::path dir = adapter_dir(root, record.name);
  auto lock = lock_adapter(dir);
  if (!lock) return io_fail(std::move(lock.error()));
  return store_record(dir, record);
}

RegistryResult<Manifest> load_manifest(const fs::path& root, const AdapterRecord& record) {
  const bool pointer = record.mode == RecordMode::Pointer;
  if (!pointer && !is_registry_folder_name(record.name)) return fail(RegistryError::NotRegistered{record.name});
  const fs::path path = pointer ? manifest_location(fs::path(record.source_dir))
                                : adapter_dir(root, record.name) / kManifestFileName;
  if (pointer) {
    if (auto safe = check_pointer_source(path); !safe) return io_fail(std::move(safe.error()));
  }
  auto text = read_text(path);
  if (!text) {
    if (pointer && is_missing(text.error())) {
      return fail(RegistryError::DeferredManifest{record.name, record.source_dir});
    }
    return io_fail(std::move(text.error()));
  }
  auto manifest = Manifest::parse(*text);
  if (!manifest) return fail(RegistryError::Manifest{std::move(manifest.error())});
  return std::move(*manifest);
}

// ---- registration, listing, deactivation ------------------------------------------------

RegistryResult<RegisteredAdapter> register_adapter(const fs::path& root, const fs::path& source,
                                                   std::uint64_t registered_at_ms) {
  const fs::path manifest_path = manifest_location(source);
  auto text = read_text(manifest_path);
  if (!text) return io_fail(std::move(text.error()));
  auto manifest = Manifest::parse(*text);
  if (!manifest) return fail(RegistryError::Manifest{std::move(manifest.error())});
  const RecordMode mode = registration_mode(manifest->update);

  // Kept absolute: a pointer-mode adapter is read from here by a process
  // whose working folder is not the caller's. Lexical only; links stay.
  std::error_code ec;
  const fs::path absolute = fs::absolute(manifest_path, ec);
  if (ec) return io_fail(from_error_code(ec));
  const fs::path source_dir = absolute.parent_path();
  const fs::path strings_dir = source_dir / kStringsDirName;

  if (auto refused = check_manifest_pointers(*manifest, strings_dir)) {
    return fail(RegistryError::BadStringPointer{std::move(*refused)});
  }
  if (auto plain = check_strings_tree(strings_dir); !plain) return io_fail(std::move(plain.error()));

  AdapterRecord record{
      .name = manifest->adapter.name,
      .kind = manifest->adapter.kind,
      .mode = mode,
      .source_dir = text::utf8_lossy(source_dir.string()),
      .registered_at_ms = registered_at_ms,
      .active = true,
  };
  if (!is_registry_folder_name(record.name)) {
    return fail(RegistryError::Manifest{ManifestError::validation(folder_name_message(record.name))});
  }

  const fs::path dir = adapter_dir(root, record.name);
  if (auto made = platform::create_dir_all(dir, store::kPrivateDirMode); !made) return io_fail(made.error());
  auto lock = lock_adapter(dir);
  if (!lock) return io_fail(std::move(lock.error()));
  if (mode == RecordMode::Copy) {
    if (auto written = store::atomic_write(dir / kManifestFileName, *text); !written) {
      return io_fail(written.error());
    }
    if (fs::is_directory(strings_dir, ec)) {
      if (auto copied = copy_dir_recursive(strings_dir, dir / kStringsDirName); !copied) {
        return io_fail(copied.error());
      }
    }
  }
  // Last, so a registration that failed above leaves the earlier record.
  if (auto stored = store_record(dir, record); !stored) return std::unexpected(std::move(stored.error()));
  return RegisteredAdapter{std::move(record), std::move(*manifest)};
}

std::vector<RegisteredAdapter> list_active(const fs::path& root) {
  std::vector<AdapterRecord> records;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    auto record = load_record(root, text::utf8_lossy(it->path().filename().string()));
    if (record) records.push_back(std::move(*record));
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const AdapterRecord& a, const AdapterRecord& b) { return a.name < b.name; });

  std::vector<RegisteredAdapter> out;
  for (auto& record : records) {
    if (!record.active) continue;
    auto manifest = load_manifest(root, record);
    if (!manifest) {
      auto text = manifest.error().to_string();
      if (skip_lines().first_of(root, record.name, text)) {
        log::raw(fmt::format("{}:{} \u2014 {}", kAdapterSkipTag, record.name, text));
      }
      continue;
    }
    skip_lines().loaded(root, record.name);
    out.push_back(RegisteredAdapter{std::move(record), std::move(*manifest)});
  }
  return out;
}

RegistryResult<std::optional<std::string>> deactivate(const fs::path& root, std::string_view name) {
  // Read first, so a name without a record is refused before a lock file is
  // made; then again under the lock, so a registration in between is kept.
  if (auto found = load_record(root, name); !found) return std::unexpected(std::move(found.error()));
  const fs::path dir = adapter_dir(root, name);
  auto lock = lock_adapter(dir);
  if (!lock) return io_fail(std::move(lock.error()));
  auto record = load_record(root, name);
  if (!record) return std::unexpected(std::move(record.error()));
  record->active = false;
  if (auto stored = store_record(dir, *record); !stored) return std::unexpected(std::move(stored.error()));
  lock->release();

  auto manifest = load_manifest(root, *record);
  if (!manifest || !manifest->update) return std::nullopt;
  return manifest->update->uninstall;
}

// ---- resolution ------------------------------------------------------------------------------

RegistryResult<Manifest> effective_manifest(const Manifest& manifest, const fs::path& root,
                                            std::string_view adapter, const std::optional<std::string>& profile) {
  if (!profile) return manifest.clone();
  // A shipped profile wins over a local file of the same name.
  if (manifest.profiles.contains(*profile)) {
    auto effective = apply_named_profile(manifest, *profile);
    if (!effective) return fail(RegistryError::Manifest{std::move(effective.error())});
    return std::move(*effective);
  }
  if (!is_local_profile_name(*profile)) return fail(RegistryError::InvalidProfileName{*profile});
  auto overlay = load_local_profile(root, adapter, *profile);
  if (!overlay) return std::unexpected(std::move(overlay.error()));
  auto effective = apply_profile(manifest, toml::Value(std::move(*overlay)));
  if (!effective) return fail(RegistryError::Manifest{std::move(effective.error())});
  return std::move(*effective);
}

RegistryResult<toml::Table> load_local_profile(const fs::path& root, std::string_view adapter,
                                               std::string_view profile) {
  if (!is_registry_folder_name(adapter)) return fail(RegistryError::NotRegistered{std::string(adapter)});
  if (!is_local_profile_name(profile)) return fail(RegistryError::InvalidProfileName{std::string(profile)});
  const fs::path path = adapter_dir(root, adapter) / kProfilesDirName / fmt::format("{}.toml", profile);
  auto text = read_text(path);
  if (!text) {
    if (is_missing(text.error())) return fail(RegistryError::ProfileNotFound{std::string(profile)});
    return io_fail(std::move(text.error()));
  }
  auto table = toml::parse(*text);
  if (!table) return fail(RegistryError::BadRecord{fmt::format("profiles/{}", profile)});
  return std::move(*table);
}

RegistryResult<RegisteredAdapter> resolve(const fs::path& root, std::string_view reference) {
  auto ref = split_ref(reference);
  if (!is_registry_folder_name(ref.adapter)) return fail(RegistryError::NotRegistered{ref.adapter});
  auto record = load_record(root, ref.adapter);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!record->active) return fail(RegistryError::NotRegistered{ref.adapter});
  auto manifest = load_manifest(root, *record);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto effective = effective_manifest(*manifest, root, ref.adapter, ref.profile);
  if (!effective) return std::unexpected(std::move(effective.error()));
  return RegisteredAdapter{std::move(*record), std::move(*effective)};
}

RegistryResult<Manifest> resolve_in(std::span<const RegisteredAdapter> adapters, const fs::path& root,
                                    std::string_view reference) {
  auto ref = split_ref(reference);
  const auto found = std::find_if(adapters.begin(), adapters.end(),
                                  [&](const RegisteredAdapter& a) { return a.record.name == ref.adapter; });
  if (found == adapters.end()) return fail(RegistryError::NotRegistered{ref.adapter});
  return effective_manifest(found->manifest, root, ref.adapter, ref.profile);
}

}  // namespace kiv::runtime
