// User accounts through the C library's account database calls.
#include "kiv/platform/identity.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "process_proc.hpp"

namespace kiv::platform {

bool is_elevated() { return ::geteuid() == 0; }

// An unknown uid is no error: it gives an empty optional, while a failed lookup gives a
// ProcessError.
std::expected<std::optional<UserIdentity>, ProcessError> user_identity(std::uint32_t uid) {
  // The strings in `entry` point into this buffer, so it must live until they are copied into the
  // UserIdentity.
  std::vector<char> buffer(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int err = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    // The buffer doubles from 16 KiB up to 1 MiB; if that is still too small, ERANGE is returned
    // as an error.
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err == EINTR) continue;
    if (err != 0) return std::unexpected(detail::os_error(err));
    break;
  }
  if (found == nullptr) return std::optional<UserIdentity>{};
  UserIdentity user{
      .uid = static_cast<std::uint32_t>(entry.pw_uid),
      .gid = static_cast<std::uint32_t>(entry.pw_gid),
      .groups = {},
      .name = entry.pw_name != nullptr ? entry.pw_name : "",
      .home = entry.pw_dir != nullptr ? entry.pw_dir : "",
      .shell = entry.pw_shell != nullptr ? entry.pw_shell : "",
  };
  // The groups a login of this user gets: its primary group and every group
  // that lists it.
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // A negative result means the list was too small, and `count` then normally holds the size
  // needed. If it was not raised, the size doubles, say from 32 to 64, so each retry has more
  // room.
  while (::getgrouplist(user.name.c_str(), entry.pw_gid, groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size())) count = static_cast<int>(groups.size()) * 2;
    groups.resize(static_cast<std::size_t>(count));
  }
  // On success `count` is the number of groups found, so the unused tail goes.
  groups.resize(static_cast<std::size_t>(count));
  for (gid_t g : groups) user.groups.push_back(static_cast<std::uint32_t>(g));
  return user;
}

// Follows symbolic links, so the owner is that of the target; file_ownership reports on the link
// itself.
std::optional<std::uint32_t> path_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(st.st_uid);
}

std::optional<std::filesystem::path> user_runtime_dir(std::uint32_t uid) {
  const std::filesystem::path dir = "/run/user/" + std::to_string(uid);
  struct stat st {};
  // lstat does not follow a link, so only a real folder owned by this user is accepted.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) return std::nullopt;
  return dir;
}

// Built from the account alone; nothing is taken over from this process's own environment.
std::vector<std::string> user_environment(const UserIdentity& user) {
  std::vector<std::string> env{
      "HOME=" + user.home.string(),
      "USER=" + user.name,
      "LOGNAME=" + user.name,
      "SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell),
      // What a login of an ordinary user starts with.
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
  if (auto runtime = user_runtime_dir(user.uid)) env.push_back("XDG_RUNTIME_DIR=" + runtime->string());
  return env;
}

FsResult<FileOwnership> file_ownership(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(fs_error_from_os(errno));
  return FileOwnership{static_cast<std::uint32_t>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777)};
}

}  // namespace kiv::platform
