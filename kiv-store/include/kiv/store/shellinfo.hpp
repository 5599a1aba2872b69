// Shell instance records: one folder per instance of a shell an endpoint owns,
// `<base>/<owner>/shells/<name>`, holding the record `info.json`.
//
// An instance name is the adapter name up to its first ":" (the stem), a
// hyphen and the smallest number not taken by a folder of that stem, counted
// from 0 (so a freed number is used again). Records are written pretty
// (two-space indent); reading accepts any layout, the members in any order,
// unknown members, a null alias, and the array form of the five values (the
// alias may be missing). A record whose `type` is not exactly "Shell" is no
// record; a folder without a valid record keeps its number but is neither
// listed nor found.
//
// Reading, listing and finding never fail. Making and removing instances is
// not locked: callers make and remove one owner's shells one at a time.
// `next_shell_name` fails when the `shells` folder exists but cannot be
// listed, rather than choose number 0 and replace a live instance's record.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/record.hpp"
#include "kiv/platform/fs.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kShellRecordType = "Shell";
inline constexpr std::string_view kShellOffline = "offline";
inline constexpr std::string_view kShellOnline = "online";

struct ShellInfo {
  std::string type;
  std::string owner;
  std::string adapter_name;
  std::string status;
  std::optional<std::string> alias;

  // The record's constructor (`new`): type "Shell", status "offline", no alias.
  static ShellInfo make(std::string owner, std::string adapter_name);

  [[nodiscard]] static json::Result<ShellInfo> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const ShellInfo&, const ShellInfo&) = default;
};

// An instance: its folder name and its record.
struct ShellInstance {
  std::string name;
  ShellInfo info;
  friend bool operator==(const ShellInstance&, const ShellInstance&) = default;
};

struct ShellInfoError {
  enum class Kind { AliasTaken, NotFound, Io };
  Kind kind = Kind::Io;
  std::string name;      // AliasTaken: the alias; NotFound: the name asked for
  platform::FsError io;  // Io

  static ShellInfoError alias_taken(std::string alias);
  static ShellInfoError not_found(std::string name);
  static ShellInfoError from_io(platform::FsError error);

  // Diagnostic form: the variant and its payload, e.g. AliasTaken("a").
  std::string to_string() const;
};

// One folder name of its own: not empty, not "." or "..", and without a
// separator, a drive colon or a NUL. Anything else, joined to a folder,
// would name another place (or none at all).
bool is_plain_shell_name(std::string_view name);

// The instance folder `<base>/<owner>/shells/<name>` when the owner is an
// endpoint id and the name one plain folder name; nothing otherwise, for
// either could name a folder outside the owner's shells. Creates nothing.
std::optional<fs::path> checked_shell_path(const fs::path& base, std::string_view owner,
                                           std::string_view name);

// The stem of an adapter name: the text before the first ":".
std::string_view shell_stem(std::string_view adapter_name);
// The number of a folder name `<stem>-<digits>` (leading zeros allowed), or
// nothing (another form, or a value above u32).
std::optional<std::uint32_t> instance_number(std::string_view folder_name, std::string_view stem);

// The next free instance name for the adapter; the error of listing a
// `shells` folder that exists but cannot be read. An adapter whose stem is
// not one plain folder name (empty, ".", "..", or holding "/", "\\" or a
// NUL), and an owner that is no endpoint id, are `invalid_input`: neither
// may name a folder outside the owner's shells.
[[nodiscard]] platform::FsResult<std::string> next_shell_name(const fs::path& base,
                                                              std::string_view owner,
                                                              std::string_view adapter_name);

// Makes a new instance (never updates one): AliasTaken when the alias is an
// instance name or alias of the owner's (checked before anything is touched),
// Io when the folder or file cannot be made, or when `next_shell_name`
// refuses the adapter or the owner (nothing is written then). Gives the
// instance name.
[[nodiscard]] std::expected<std::string, ShellInfoError> write_shell_info(
    const fs::path& base, std::string_view owner, std::string_view adapter_name,
    std::optional<std::string> alias);

// Creates the folder chain and writes `<instance folder>/info.json` atomically.
[[nodiscard]] platform::FsResult<> save_shell_info(const fs::path& instance_folder,
                                                   const ShellInfo& record);

std::optional<ShellInfo> read_shell_info(const fs::path& instance_folder);

// The owner's instances with a valid record, by name in byte order.
std::vector<ShellInstance> list_shells(const fs::path& base, std::string_view owner);

// By folder name (when the name is a plain folder name), else the first listed
// instance whose alias equals the name.
std::optional<ShellInstance> find_shell(const fs::path& base, std::string_view owner,
                                        std::string_view name);

// Removes the found instance's whole folder; gives its folder name. An owner
// that is no endpoint id is Io (`invalid_input`) and nothing is removed.
[[nodiscard]] std::expected<std::string, ShellInfoError> remove_shell(const fs::path& base,
                                                                      std::string_view owner,
                                                                      std::string_view name);

// True when find_shell finds nothing for the alias.
bool alias_free(const fs::path& base, std::string_view owner, std::string_view alias);

}  // namespace kiv::store

// The stored form of each record: its fields in written order.
namespace kiv::record {

template <>
struct Record<store::ShellInfo> {
  using R = store::ShellInfo;
  static constexpr std::string_view name = "ShellInfo";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      required("type", &R::type),
      required("owner", &R::owner),
      required("adapter_name", &R::adapter_name),
      required("status", &R::status),
      defaulted("alias", &R::alias, when_absent),
  };
};

}  // namespace kiv::record
