/*
 * Keeps each shell instance as a folder under its owner's shells folder, with a JSON record
 * inside, and holds nothing in memory between calls: the folder listing is the register.
 * write_shell_info checks the alias, takes the lowest free number from the listing and saves the
 * record, while the lookups read the records back from disk each time. A caller may name an
 * instance by folder name or by alias, and find_shell settles which one is meant. Names and owners
 * are checked before they become part of a path that is written or deleted.
 */
#include "kiv/store/shellinfo.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/text.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/jsonfile.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {
namespace {

using json::Json;

// Keeps the raw OS number, so failures from std::filesystem end up as the same FsError type that
// the platform calls return.
platform::FsError from_error_code(const std::error_code& ec) {
  return platform::fs_error_from_os(ec.value());
}

// The names of the folders (not links, not files) directly inside `dir`.
// A missing folder lists as empty; a folder that exists but cannot be listed,
// or whose walk breaks off, is an error. Entries that cannot be read are skipped.
platform::FsResult<std::vector<std::string>> instance_folders(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(from_error_code(ec));
  }
  // When increment fails it sets ec and turns the iterator into the end iterator, so a broken walk
  // leaves the loop normally and is only noticed by the check after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    // symlink_status describes the entry itself and not its target, which is what keeps a link to
    // a folder out. The separate entry_ec stops one unreadable entry from looking like a broken
    // walk.
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_directory(status)) continue;
    out.push_back(text::utf8_lossy(it->path().filename().string()));
  }
  if (ec) return std::unexpected(from_error_code(ec));
  return out;
}

// The owner's `shells` folder, for an owner that is an endpoint id.
platform::FsResult<fs::path> owner_shells_dir(const fs::path& base, std::string_view owner) {
  auto dir = checked_shells_dir(base, owner);
  if (!dir) {
    return std::unexpected(platform::fs_error(
        platform::FsErrorKind::invalid_input,
        fmt::format("shell owner {} is no endpoint id: {}", text::debug_quote(owner), dir.error().message())));
  }
  return std::move(*dir);
}

}  // namespace

// Decides whether a name can be one path component: "sh-0" passes, while "", "..", "a/b" and "a:b"
// do not. The same characters are refused on every platform.
bool is_plain_shell_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 4 keeps the NUL in the set; built from the bare literal, the view would
  // end before it and names with an embedded NUL would pass.
  return name.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

std::optional<fs::path> checked_shell_path(const fs::path& base, std::string_view owner,
                                           std::string_view name) {
  // An empty result covers both a refused name and a refused owner; a caller that needs the reason
  // has to check them separately.
  if (!is_plain_shell_name(name)) return std::nullopt;
  auto dir = checked_shells_dir(base, owner);
  if (!dir) return std::nullopt;
  return *dir / name;
}

ShellInfo ShellInfo::make(std::string owner, std::string adapter_name) {
  // The initializers are positional, so they must follow the field order of ShellInfo. A new
  // record starts offline and without an alias; write_shell_info sets the alias afterwards.
  return ShellInfo{std::string(kShellRecordType), std::move(owner), std::move(adapter_name),
                   std::string(kShellOffline), std::nullopt};
}

json::Result<ShellInfo> ShellInfo::from_json(const json::Json& value) { return json::decode<ShellInfo>(value); }

json::Json ShellInfo::to_json() const { return json::encode(*this); }

ShellInfoError ShellInfoError::alias_taken(std::string alias) {
  return ShellInfoError{Kind::AliasTaken, std::move(alias), {}};
}
ShellInfoError ShellInfoError::not_found(std::string name) {
  return ShellInfoError{Kind::NotFound, std::move(name), {}};
}
ShellInfoError ShellInfoError::from_io(platform::FsError error) {
  return ShellInfoError{Kind::Io, {}, std::move(error)};
}

std::string ShellInfoError::to_string() const {
  switch (kind) {
    case Kind::AliasTaken: return "AliasTaken(" + text::debug_quote(name) + ")";
    case Kind::NotFound: return "NotFound(" + text::debug_quote(name) + ")";
    case Kind::Io: return "Io(" + io.message + ")";
  }
  return {};
}

std::string_view shell_stem(std::string_view adapter_name) {
  // Without a colon, find gives npos and substr keeps the whole name: "bash:work" and "bash" both
  // give "bash". ":x" gives an empty stem, which next_shell_name refuses. The result is a view
  // into the caller's string.
  return adapter_name.substr(0, adapter_name.find(':'));
}

// Reads the number out of "<stem>-<digits>": for the stem "bash", "bash-12" gives 12, while
// "bash-", "bash-x" and "bash2-1" give nothing. Leading zeros are accepted, so "bash-007" gives 7.
std::optional<std::uint32_t> instance_number(std::string_view folder_name, std::string_view stem) {
  if (!folder_name.starts_with(stem)) return std::nullopt;
  auto rest = folder_name.substr(stem.size());
  if (rest.size() < 2 || rest.front() != '-') return std::nullopt;
  rest.remove_prefix(1);
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // Digits too large for 32 bits, such as 4294967296, are reported by from_chars as out of range,
  // and the folder then counts as unnumbered.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

// Only picks a name and creates nothing. It works from the folders and not from their records, so
// a folder whose record is missing or unreadable still keeps its number taken.
platform::FsResult<std::string> next_shell_name(const fs::path& base, std::string_view owner,
                                                std::string_view adapter_name) {
  const auto stem = shell_stem(adapter_name);
  // The stem becomes a folder name: "../x" would put the instance outside
  // the owner's shells, where no later listing sees it taken.
  if (!is_plain_shell_name(stem)) {
    return std::unexpected(platform::fs_error(
        platform::FsErrorKind::invalid_input,
        fmt::format("adapter name {} gives no plain folder name", text::debug_quote(adapter_name))));
  }
  auto dir = owner_shells_dir(base, owner);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto folders = instance_folders(*dir);
  if (!folders) return std::unexpected(folders.error());
  std::vector<std::uint32_t> taken;
  for (const auto& name : *folders) {
    if (auto n = instance_number(name, stem)) taken.push_back(*n);
  }
  // The gap search below relies on ascending order.
  std::sort(taken.begin(), taken.end());
  // Wider than the 32-bit folder numbers, so stepping past a taken 4294967295 does not wrap round
  // to 0.
  std::uint64_t n = 0;
  // Finds the smallest unused number. With 0, 0, 1, 3 taken (from "sh-0" and "sh-00", say), n goes
  // to 1, the second 0 matches neither branch, 1 moves n to 2, and 3 ends the search with 2.
  for (auto number : taken) {
    if (number == n) {
      ++n;
    } else if (number > n) {
      break;
    }
  }
  return std::string(stem) + "-" + std::to_string(n);
}

platform::FsResult<> save_shell_info(const fs::path& instance_folder, const ShellInfo& record) {
  return save_json_file(info_path_in(instance_folder), record.to_json(), JsonLayout::pretty);
}

// A missing file, broken JSON, a repeated key and a record of another type all give the same empty
// result, so callers treat such a folder as holding no shell.
std::optional<ShellInfo> read_shell_info(const fs::path& instance_folder) {
  auto text = platform::read_file(info_path_in(instance_folder));
  if (!text) return std::nullopt;
  auto value = json::parse(*text, json::Duplicates::refuse);
  if (!value) return std::nullopt;
  auto record = ShellInfo::from_json(*value);
  if (!record || record->type != kShellRecordType) return std::nullopt;
  return std::move(*record);
}

// A shells folder that cannot be listed gives an empty list, not an error, and folders without a
// usable record are left out.
std::vector<ShellInstance> list_shells(const fs::path& base, std::string_view owner) {
  std::vector<ShellInstance> out;
  auto folders = instance_folders(shells_dir(base, owner));
  if (!folders) return out;
  for (auto& name : *folders) {
    if (auto record = read_shell_info(shell_path(base, owner, name))) {
      out.push_back(ShellInstance{std::move(name), std::move(*record)});
    }
  }
  // Directory order is unspecified, so sorting makes the result stable. The order is textual:
  // "sh-10" comes before "sh-2".
  std::sort(out.begin(), out.end(),
            [](const ShellInstance& a, const ShellInstance& b) { return a.name < b.name; });
  return out;
}

std::optional<ShellInstance> find_shell(const fs::path& base, std::string_view owner,
                                        std::string_view name) {
  // The folder name is tried first and wins over an equal alias. A name that is not plain is never
  // joined to the path, but it can still match as an alias below.
  if (is_plain_shell_name(name)) {
    if (auto record = read_shell_info(shell_path(base, owner, name))) {
      return ShellInstance{std::string(name), std::move(*record)};
    }
  }
  for (auto& instance : list_shells(base, owner)) {
    // If several records carry the same alias, the first in name order is returned.
    if (instance.info.alias && *instance.info.alias == name) return std::move(instance);
  }
  return std::nullopt;
}

bool alias_free(const fs::path& base, std::string_view owner, std::string_view alias) {
  // Since find_shell also matches folder names, an alias equal to an existing instance's name
  // counts as taken.
  return !find_shell(base, owner, alias).has_value();
}

std::expected<std::string, ShellInfoError> write_shell_info(const fs::path& base,
                                                            std::string_view owner,
                                                            std::string_view adapter_name,
                                                            std::optional<std::string> alias) {
  if (alias && !alias_free(base, owner, *alias)) {
    return std::unexpected(ShellInfoError::alias_taken(std::move(*alias)));
  }
  // Nothing has been written up to here, so a taken alias or a refused owner or adapter name
  // leaves the disk as it was.
  auto name = next_shell_name(base, owner, adapter_name);
  if (!name) return std::unexpected(ShellInfoError::from_io(std::move(name.error())));
  auto record = ShellInfo::make(std::string(owner), std::string(adapter_name));
  record.alias = std::move(alias);
  // shell_path is used without a check of its own because next_shell_name has already accepted
  // both the owner and the stem.
  if (auto saved = save_shell_info(shell_path(base, owner, *name), record); !saved) {
    return std::unexpected(ShellInfoError::from_io(std::move(saved.error())));
  }
  return std::move(*name);
}

std::expected<std::string, ShellInfoError> remove_shell(const fs::path& base,
                                                        std::string_view owner,
                                                        std::string_view name) {
  // A whole folder is removed: only ever one inside an endpoint's shells.
  auto dir = owner_shells_dir(base, owner);
  if (!dir) return std::unexpected(ShellInfoError::from_io(std::move(dir.error())));
  // `name` may be an alias, so the folder to delete, and the name returned, come from found->name
  // and not from the argument.
  auto found = find_shell(base, owner, name);
  if (!found) return std::unexpected(ShellInfoError::not_found(std::string(name)));
  std::error_code ec;
  fs::remove_all(*dir / found->name, ec);
  // remove_all can fail midway, so after this error part of the folder may already be gone.
  if (ec) return std::unexpected(ShellInfoError::from_io(from_error_code(ec)));
  return std::move(found->name);
}

}  // namespace kiv::store
