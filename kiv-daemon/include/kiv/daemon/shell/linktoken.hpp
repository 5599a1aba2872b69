// The link between the daemon and one launch of a shell: its secret token,
// the key both sides derive from it, and the stamp that frames to the shell
// carry.
//
// Every launch of a shell instance mints a fresh token (32 lower-case hex
// characters of 16 random bytes) and parks it in the instance folder as
// `link.token`. Daemon and shell derive the same 32-byte link key from it
// (SHA-256 of the token's text), and each frame written to the shell is
// stamped: the 64 lower-case hex characters of its HMAC-SHA-256 under that
// key, one space, the frame. A frame stamped for one launch never verifies
// under the key of another launch or instance, and a changed frame never
// verifies at all.
//
// The token is a secret: it reaches the shell through its environment
// (`KIV_LINK_TOKEN`, readable only by its owner, where a command line is
// readable by every local user) or the spawn template, `link.token` is
// private (0600), and nothing here logs it.
//
// Everything is a free function without state. Minting reads the random
// source, parking and reading touch the instance folder; the rest is pure.
// The checks never fail loudly: malformed input gives false or nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/platform/fs.hpp"

namespace kiv::daemon::shell {

namespace fs = std::filesystem;

inline constexpr std::string_view kLinkTokenFile = "link.token";
// The variable through which a shell program receives its token.
inline constexpr std::string_view kLinkTokenEnv = "KIV_LINK_TOKEN";
inline constexpr std::size_t kLinkTokenLength = 32;
inline constexpr std::size_t kFrameMacLength = 64;

using LinkKey = std::array<std::uint8_t, 32>;

// A new token: 16 bytes of the operating system's random source as 32
// lower-case hex characters. A failing random source ends the process.
std::string mint_link_token();

// Parks the token as `<instance folder>/link.token`, written in place (the
// exact text, no line end), private to the user; replaces a parked token.
[[nodiscard]] platform::FsResult<> park_link_token(const fs::path& instance_folder,
                                                   std::string_view token);

// The token parked in the instance folder, white space trimmed at both ends;
// nothing when the file is missing, unreadable or blank. The text is not
// checked otherwise.
std::optional<std::string> parked_link_token(const fs::path& instance_folder);

// SHA-256 of the token's text exactly as given (no trimming, no hex decoding).
LinkKey link_key(std::string_view token);

// HMAC-SHA-256 of the frame's bytes under the key, 64 lower-case hex characters.
std::string frame_mac(const LinkKey& key, std::string_view frame);

// The MAC, one space, the frame: 64 + 1 + frame.size() bytes.
std::string stamp_frame(const LinkKey& key, std::string_view frame);

// True when `mac` is hex (either case) of exactly the frame's MAC under the
// key; compared in constant time.
bool verify_frame_mac(const LinkKey& key, std::string_view frame, std::string_view mac);

// The frame of a stamped text (everything after its first space, a view into
// `stamped`) when its MAC verifies; nothing otherwise, also when there is no
// space.
std::optional<std::string_view> verify_stamped_frame(const LinkKey& key, std::string_view stamped);

// True when `token` is not empty and equals, character for character, the
// token parked for the owner's instance under the zezava folder. An owner
// that is no endpoint id or an instance that is no plain folder name has no
// parked token.
bool verify_link(const fs::path& zezava, std::string_view owner, std::string_view instance,
                 std::string_view token);

// The environment entry that hands a token to a shell program:
// {"KIV_LINK_TOKEN", token}. Launch and the wake watcher add it to the
// child's environment; nothing else passes the variable on.
std::pair<std::string, std::string> link_token_env(std::string_view token);

}  // namespace kiv::daemon::shell
