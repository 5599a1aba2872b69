// Who a process runs as: elevation, user accounts and a user's own
// environment.
//
// On this platform "elevated" means running as root (effective user id 0).
// A user's identity is what the account database says of a user id: the
// primary and supplementary groups a process of that user gets at login, the
// home folder and the shell. `user_environment` is the environment such a
// user's login gets before any profile script runs, the stand-in of a
// user's default environment block.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/fs.hpp"
#include "kiv/platform/process.hpp"

namespace kiv::platform {

struct UserIdentity {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups{};  // supplementary groups, the primary one included
  std::string name{};
  std::filesystem::path home{};
  std::string shell{};
};

// True when this process runs as root. Cannot fail.
bool is_elevated();

// The account of `uid`, or none when the account database has none; an error
// when the database cannot be read.
[[nodiscard]] std::expected<std::optional<UserIdentity>, ProcessError> user_identity(std::uint32_t uid);

// The owner of what `path` names (a final link followed), or none when it
// cannot be looked at.
std::optional<std::uint32_t> path_owner(const std::filesystem::path& path);

// The per-user runtime folder the system made for `uid` at login
// (/run/user/<uid>, a folder owned by that user), or none.
std::optional<std::filesystem::path> user_runtime_dir(std::uint32_t uid);

// "HOME", "USER", "LOGNAME", "SHELL" and "PATH" of the user, and
// "XDG_RUNTIME_DIR" when `user_runtime_dir` has one, as "NAME=value" entries.
std::vector<std::string> user_environment(const UserIdentity& user);

// Who may change a file: the user that owns it and its permission bits (the
// stand-in of a file's owner and its ACL's write entries). A final link is
// not followed.
struct FileOwnership {
  std::uint32_t owner_uid = 0;
  unsigned mode = 0;  // the permission bits, 07777
};
[[nodiscard]] FsResult<FileOwnership> file_ownership(const std::filesystem::path& path);

}  // namespace kiv::platform
