// Persistent schedules: a fixed grid of points in time, anchor + k × interval,
// kept in one small file `<home>/deadline-<key>.json` per key so that a
// periodic job keeps its phase across restarts of the process that runs it.
//
// The file is loaded (and written) once when a job starts; every later
// deadline is computed in memory, so firing costs no disk write. A start
// re-bases the grid at the current time (`Cold`, `Crash`) or keeps the stored
// phase (`Update`, when the file reads back with an anchor not after now);
// the interval is always the one asked for now.
//
// Keys name files, so a key must be 1 to 128 of `A-Z a-z 0-9 . _ -` and not
// "." or ".."; a load with another key fails with invalid_input and touches
// nothing. Reading is lenient: a missing, unreadable or malformed file (a
// missing or repeated member, a value that is no unsigned 64-bit integer)
// counts as absent. The file is written in place; a torn file reads as
// absent. All grid arithmetic saturates at the largest 64-bit value.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/record.hpp"
#include "kiv/platform/fs.hpp"

namespace kiv::lifecycle {

namespace fs = std::filesystem;

enum class AnchorStart : std::uint8_t { Cold = 0, Crash = 1, Update = 2 };

inline constexpr std::uint64_t kDefaultPulsePeriodMs = 5000;

struct DeadlineAnchor {
  std::uint64_t anchor_ms = 0;
  std::uint64_t interval_ms = 1;  // never 0 in an anchor built here

  // The first grid point at or after `now_ms` (the anchor before it).
  std::uint64_t next_fire(std::uint64_t now_ms) const;
  // The first grid point strictly after `t_ms`.
  std::uint64_t next_fire_strictly_after(std::uint64_t t_ms) const;
  // The first grid point strictly after the later of the two times.
  std::uint64_t advance_after_fire(std::uint64_t fired_at_ms, std::uint64_t now_ms) const;

  friend bool operator==(const DeadlineAnchor&, const DeadlineAnchor&) = default;
};

struct OneShotDeadline {
  std::uint64_t target_ms = 0;
  bool fire_if_due(std::uint64_t now_ms) const { return now_ms >= target_ms; }
};

// Whether `key` may name a schedule file (see the top of this file).
bool is_schedule_key(std::string_view key);
// `<home>/deadline-<key>.json`; creates nothing.
fs::path deadline_path(std::string_view key);
// The interval when above 0, else the default pulse period.
std::uint64_t interval_or_default(std::uint64_t interval_ms);

// `{"anchor_ms":A,"interval_ms":I}` exactly.
std::string render_deadline_anchor(const DeadlineAnchor& anchor);
// The stored grid, or none (see the top of this file). A stored interval of
// 0 counts as absent too.
std::optional<DeadlineAnchor> parse_deadline_anchor(std::string_view text);
std::optional<DeadlineAnchor> read_deadline_anchor(const fs::path& path);
// Creates the parent folders, then writes the file in place.
[[nodiscard]] platform::FsResult<> write_deadline_anchor(const fs::path& path, const DeadlineAnchor& anchor);

// The keys of the schedule files in the home folder, in no order.
std::vector<std::string> schedule_keys();
// Removes the key's schedule file; a missing file is no error.
[[nodiscard]] platform::FsResult<> remove_schedule(std::string_view key);

// The grid of this start, written to the key's file; or the error of a
// refused key or of the write.
[[nodiscard]] platform::FsResult<DeadlineAnchor> load_deadline_anchor(std::string_view key,
                                                                      std::uint64_t interval_ms,
                                                                      AnchorStart start,
                                                                      std::uint64_t now_ms);

}  // namespace kiv::lifecycle

namespace kiv::record {

template <>
struct Record<lifecycle::DeadlineAnchor> {
  static constexpr std::string_view name = "DeadlineAnchor";
  static constexpr auto fields = std::tuple{
      required("anchor_ms", &lifecycle::DeadlineAnchor::anchor_ms),
      required("interval_ms", &lifecycle::DeadlineAnchor::interval_ms),
  };
};

}  // namespace kiv::record
