// The node epoch: a node-wide 64-bit counter that only grows, kept as
// decimal digits (no sign, no leading zeros, no line end) in `identity/epoch`.
//
// An `EpochCounter` is a handle on a counter file holding the value it read
// or last wrote. A missing, unreadable or malformed file reads as 0; the text
// is trimmed of surrounding white space before it is parsed.
//
// Bumps are serialised between threads and processes by the file's write
// lock, `<file>.lock` (`identity/epoch.lock` for the node epoch; see
// atomic.hpp), waited for at most 10 s. Under the lock
// the new value is the larger of the handle's value and the file's value,
// plus one, and it is written with the atomic write before the handle takes
// it. So two handles, in one process or in two, never mint the same value,
// and a handle that fell behind other bumps catches up. A failed bump
// changes neither the handle nor the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kiv/platform/fs.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kEpochOverflowMessage =
    "epoch counter overflowed u64 \u2014 unreachable in any real lifetime";

struct EpochCounter {
  fs::path path;
  std::uint64_t value = 0;
};

// The value of an epoch file's text: trimmed, then decimal digits only that
// fit 64 bits; nothing otherwise.
std::optional<std::uint64_t> parse_epoch_text(std::string_view text);

// Opens a handle on the counter at `path` (never fails; see above for 0).
EpochCounter read_epoch(const fs::path& path);
// read_epoch(epoch_path())
EpochCounter read_node_epoch();

// The handle's value, without reading the file.
inline std::uint64_t current_epoch(const EpochCounter& counter) { return counter.value; }

// Counts on by one (see above) and returns the new value. Errors: the
// largest 64-bit value has no successor (kind other, kEpochOverflowMessage);
// creating the folder, taking the lock (sharing_violation when another bump
// held it for 10 s) or writing failed.
[[nodiscard]] platform::FsResult<std::uint64_t> bump_epoch(EpochCounter& counter);

// Counts on by `count` in one write, by the rule of `bump_epoch`, and returns
// the new value: the values from it minus `count` plus one up to it belong to
// the caller alone, as if drawn by `count` bumps. A count of 0 returns the
// handle's value and writes nothing. Errors: those of `bump_epoch`; overflow
// when the block does not fit below the largest 64-bit value.
[[nodiscard]] platform::FsResult<std::uint64_t> reserve_epochs(EpochCounter& counter,
                                                               std::uint64_t count);

}  // namespace kiv::store
