// Small helpers shared by the git runner, the branch and context stores and
// the project naming (private to kiv-store).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kiv/store/atomic.hpp"
#include "kiv/store/gitrun.hpp"

namespace kiv::store::gitfs {

inline bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without ASCII white space at either end.
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Whether anything (a file, a folder, a link, even a dangling one) is at `path`.
inline bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

// Creates `folder` and its missing parents, private to the user.
inline GitResult<> make_dirs(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  auto made = platform::create_dir_all(folder, kPrivateDirMode);
  if (!made) return std::unexpected(git_error_from(made.error()));
  return {};
}

}  // namespace kiv::store::gitfs
