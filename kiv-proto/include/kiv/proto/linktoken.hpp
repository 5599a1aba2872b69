// The link between the daemon and one launch of a shell, in its pure form:
// the token's shape, the key both sides derive from it, and the stamp that
// frames to the shell carry.
//
// Every launch of a shell instance mints a fresh token (32 lower-case hex
// characters of 16 random bytes). Daemon and shell derive the same 32-byte
// link key from it (SHA-256 of the token's text), and each frame written to
// the shell is stamped: the 64 lower-case hex characters of its HMAC-SHA-256
// under that key, one space, the frame. A frame stamped for one launch never
// verifies under the key of another launch or instance, and a changed frame
// never verifies at all.
//
// The token is a secret: it reaches the shell through its environment
// (`KIV_LINK_TOKEN`, readable only by its owner, where a command line is
// readable by every local user) or the spawn template, and nothing here logs
// it.
//
// Everything is a free function without state. Minting reads the random
// source; the rest is pure. The checks never fail loudly: malformed input
// gives false or nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::proto {

// The variable through which a shell program receives its token.
inline constexpr std::string_view kLinkTokenEnv = "KIV_LINK_TOKEN";
inline constexpr std::size_t kLinkTokenLength = 32;
inline constexpr std::size_t kFrameMacLength = 64;

using LinkKey = std::array<std::uint8_t, 32>;

// A new token: 16 bytes of the operating system's random source as 32
// lower-case hex characters. A failing random source ends the process.
std::string mint_link_token();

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

// The environment entry that hands a token to a shell program:
// {"KIV_LINK_TOKEN", token}. Launch and the wake watcher add it to the
// child's environment; nothing else passes the variable on.
std::pair<std::string, std::string> link_token_env(std::string_view token);

}  // namespace kiv::proto
