// File names formed from subnet names.
//
// A subnet's name is any text its members agreed on, and it arrives from
// other nodes too; per-subnet files (the registry snapshots) are named after
// it. A name reaches the file system only when it is one plain file-name
// component: not empty, not "." or "..", no '/' or '\' (a separator here or
// on Windows), no NUL, valid UTF-8, and short enough that the file name with
// its extension and the writer's sibling files ("<file>.tmp", "<file>.lock")
// stays within the 255 bytes a file name may have. Any other name is refused,
// so no subnet can name a file outside its folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kiv::store {

// The longest file name the file systems we run on take.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// The longest suffix the atomic write adds beside a target (".lock", ".tmp").
inline constexpr std::size_t kSiblingSuffixBytes = 5;

enum class SubnetFileNameError : std::uint8_t { empty, dot_name, separator, nul, not_utf8, too_long };

// One fixed text per refusal, e.g. "subnet name contains a path separator".
std::string_view message(SubnetFileNameError error);

// `<subnet><extension>` when the name may name a file (see above).
[[nodiscard]] std::expected<std::string, SubnetFileNameError> checked_subnet_file_name(
    std::string_view subnet, std::string_view extension);

}  // namespace kiv::store
