/*
 * Keeps an instance's link token in a file in its folder and checks offered tokens against it. A
 * missing, unreadable or blank file counts as no token, and nothing verifies against that.
 */
#include "kiv/shell/linktoken.hpp"

#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/shellinfo.hpp"

namespace kiv::shell {

platform::FsResult<> park_link_token(const fs::path& instance_folder, std::string_view token) {
  return platform::write_file_in_place(instance_folder / kLinkTokenFile, token,
                                       store::kPrivateFileMode);
}

std::optional<std::string> parked_link_token(const fs::path& instance_folder) {
  auto content = platform::read_file(instance_folder / kLinkTokenFile);
  if (!content) return std::nullopt;
  // Trimmed so that a trailing newline in the file does not spoil the comparison.
  auto token = text::trim_unicode_whitespace(*content);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool verify_link(const fs::path& zezava, std::string_view owner, std::string_view instance,
                 std::string_view token) {
  // Refused before any path is built; the instance name is then checked on its way to a folder.
  if (token.empty()) return false;
  auto folder = store::checked_shell_path(zezava, owner, instance);
  if (!folder) return false;
  auto parked = parked_link_token(*folder);
  if (!parked) return false;
  // The parked token is a secret: compare without an early exit.
  return crypto::constant_time_equal(crypto::bytes_of(*parked), crypto::bytes_of(token));
}

}  // namespace kiv::shell
