/*
 * Keeps a counter in a small text file that several handles may advance. Reading takes no lock and
 * gives a snapshot; reserving takes the write lock, reads the file again, and writes the new value
 * before updating the caller's EpochCounter. bump_epoch is a reservation of one.
 */
#include "kiv/store/epoch.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "kiv/base/text.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// A file that is absent, unreadable, not UTF-8 or not a plain number counts as 0.
std::uint64_t read_value(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text || !text::is_valid_utf8(*text)) return 0;
  return parse_epoch_text(*text).value_or(0);
}

platform::FsError overflow_error() {
  return platform::fs_error(platform::FsErrorKind::other, std::string(kEpochOverflowMessage));
}

}  // namespace

// "12\n" gives 12. "+12", "1 2" and 18446744073709551616, which is one too many for 64 bits, give
// nothing.
std::optional<std::uint64_t> parse_epoch_text(std::string_view text) {
  const auto trimmed = kiv::text::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  if (!std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto* end = trimmed.data() + trimmed.size();
  auto [ptr, ec] = std::from_chars(trimmed.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

EpochCounter read_epoch(const fs::path& path) { return EpochCounter{path, read_value(path)}; }

EpochCounter read_node_epoch() { return read_epoch(epoch_path()); }

platform::FsResult<std::uint64_t> bump_epoch(EpochCounter& counter) {
  return reserve_epochs(counter, 1);
}

// Returns the last number reserved. With 5 in memory, 8 in the file and a count of 3, the result
// is 11 and the caller owns 9, 10 and 11. A count of 0 touches no file.
platform::FsResult<std::uint64_t> reserve_epochs(EpochCounter& counter, std::uint64_t count) {
  if (count == 0) return counter.value;
  // Subtracting from the maximum cannot wrap, as adding could. The test is repeated under the lock
  // because the file may hold a larger value.
  if (counter.value > kMax - count) return std::unexpected(overflow_error());
  if (counter.path.has_parent_path()) {
    if (auto r = platform::create_dir_all(counter.path.parent_path(), kPrivateDirMode); !r) {
      return std::unexpected(r.error());
    }
  }
  auto lock = WriteLock::acquire(counter.path);
  if (!lock) return std::unexpected(lock.error());
  // Another handle may have counted on since this one last read or wrote.
  const auto base = std::max(counter.value, read_value(counter.path));
  if (base > kMax - count) return std::unexpected(overflow_error());
  const auto next = base + count;
  if (auto r = atomic_write(*lock, std::to_string(next)); !r) return std::unexpected(r.error());
  // Set only after the write succeeded, so a failed reservation leaves the handle unchanged.
  counter.value = next;
  return next;
}

}  // namespace kiv::store
