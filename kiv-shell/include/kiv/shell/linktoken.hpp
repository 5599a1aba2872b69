// A shell launch's link token in its instance folder: every launch parks its
// fresh token (kiv/proto/linktoken.hpp) there as `link.token`, private
// (0600), and a shell that presents a token is checked against it. Nothing
// here logs a token.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/platform/fs.hpp"
#include "kiv/proto/linktoken.hpp"

namespace kiv::shell {

namespace fs = std::filesystem;

inline constexpr std::string_view kLinkTokenFile = "link.token";

// Parks the token as `<instance folder>/link.token`, written in place (the
// exact text, no line end), private to the user; replaces a parked token.
[[nodiscard]] platform::FsResult<> park_link_token(const fs::path& instance_folder,
                                                   std::string_view token);

// The token parked in the instance folder, white space trimmed at both ends;
// nothing when the file is missing, unreadable or blank. The text is not
// checked otherwise.
std::optional<std::string> parked_link_token(const fs::path& instance_folder);

// True when `token` is not empty and equals, character for character, the
// token parked for the owner's instance under the zezava folder. An owner
// that is no endpoint id or an instance that is no plain folder name has no
// parked token.
bool verify_link(const fs::path& zezava, std::string_view owner, std::string_view instance,
                 std::string_view token);

}  // namespace kiv::shell
