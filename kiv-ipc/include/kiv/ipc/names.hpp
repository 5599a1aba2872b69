// The names of the daemon's local sockets, derived from the home folder.
//
// Each service listens under "kiv-daemon-<service>-<suffix>.sock", where the
// suffix is a 64-bit hash of the home folder's path written as exactly 16
// lower-case hex digits. Any process computes the same names for the same
// home folder with no lookup and no shared file, and daemons of two home
// folders never share a name.
//
// The hash is SipHash-1-3 with both keys 0 over the path fed component by
// component: a Windows prefix first (its kind as an 8-byte little-endian
// number, then its parts, each text as its 8-byte length and its bytes, a
// drive letter as one byte), then the bytes of every component, then a
// running count of the component bytes (each step adds the component's
// length and rotates right by 2) as an 8-byte number. So separators, repeated
// or trailing ones, and "." components do not change the suffix, while letter
// case and every other component do. In Windows-style paths "/" and "\" are
// interchangeable except in verbatim ("\\?\") paths, where only "\" separates
// and "." is a name like any other. POSIX paths have no prefix and only "/"
// separates.
//
// The five operations without arguments read the home folder anew on every
// call (a process that changes KIV_HOME gets the new home's names); the
// others are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::ipc {

enum class PathStyle { posix, windows };

// The style of this platform's paths.
inline constexpr PathStyle NATIVE_PATH_STYLE = PathStyle::posix;

// The hash of a path given as its bytes (WTF-8 for a Windows path).
std::uint64_t home_path_hash(std::string_view path, PathStyle style);

// The 16 hex digits of `home_path_hash`.
std::string socket_suffix_for(std::string_view path, PathStyle style);
std::string socket_suffix_for(const std::filesystem::path& home);

// "kiv-daemon-" + service + "-" + suffix + ".sock".
std::string socket_name_for(std::string_view service, std::string_view suffix);

// The suffix of the current home folder, and the four names built on it.
std::string home_socket_suffix();
std::string seed_socket_name();
std::string broker_socket_name();
std::string drive_socket_name();
std::string tunnel_socket_name();

}  // namespace kiv::ipc
