/*
 * Computes the fire times of a repeating schedule and keeps each schedule's anchor in a JSON file
 * in the home folder. Fire times lie on a grid of anchor plus whole intervals, so they depend on
 * the stored anchor and not on when the process started. `load_deadline_anchor` settles and writes
 * the anchor, after which the `DeadlineAnchor` methods do pure arithmetic. Keys become part of a
 * file name, so loading, listing and removing all pass them through `is_schedule_key`.
 */
#include "kiv/lifecycle/deadline.hpp"

#include <limits>

#include <fmt/format.h>

#include "kiv/base/json.hpp"
#include "kiv/live/history.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::lifecycle {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Tests against the remaining room before adding, since an unsigned sum would wrap to a small,
// long-past time.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  // The zero test comes first because the limit is found by dividing by `a`.
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

}  // namespace

// The first grid point at or after `now_ms`, or the anchor itself while that is still ahead. With
// anchor 1000 and interval 300, 1600 gives 1600 and 1601 gives 1900. A zero interval counts as 1
// to avoid dividing by zero.
std::uint64_t DeadlineAnchor::next_fire(std::uint64_t now_ms) const {
  const std::uint64_t interval = interval_ms == 0 ? 1 : interval_ms;
  const std::uint64_t elapsed = now_ms > anchor_ms ? now_ms - anchor_ms : 0;
  // Rounds up through the remainder; adding `interval - 1` first could overflow.
  const std::uint64_t steps = elapsed / interval + (elapsed % interval != 0 ? 1 : 0);
  return sat_add(anchor_ms, sat_mul(steps, interval));
}

std::uint64_t DeadlineAnchor::next_fire_strictly_after(std::uint64_t t_ms) const {
  return next_fire(sat_add(t_ms, 1));
}

// Points missed during a delay are skipped, not replayed: anchor 1000, interval 300, fired at 1300
// and now 2000 gives 2200. Taking the later time also keeps a clock that stepped back from
// returning the same point twice.
std::uint64_t DeadlineAnchor::advance_after_fire(std::uint64_t fired_at_ms, std::uint64_t now_ms) const {
  return next_fire_strictly_after(std::max(fired_at_ms, now_ms));
}

bool is_schedule_key(std::string_view key) { return live::is_path_safe_session_id(key); }

fs::path deadline_path(std::string_view key) {
  return store::home_dir() / fmt::format("deadline-{}.json", key);
}

std::uint64_t interval_or_default(std::uint64_t interval_ms) {
  return interval_ms > 0 ? interval_ms : kDefaultPulsePeriodMs;
}

std::string render_deadline_anchor(const DeadlineAnchor& anchor) { return json::to_compact(json::encode(anchor)); }

std::optional<DeadlineAnchor> parse_deadline_anchor(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  auto anchor = json::decode<DeadlineAnchor>(*value);
  // A zero interval makes the whole anchor unusable, as if it could not be parsed.
  if (!anchor || anchor->interval_ms == 0) return std::nullopt;
  return *anchor;
}

std::optional<DeadlineAnchor> read_deadline_anchor(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::nullopt;
  return parse_deadline_anchor(*text);
}

platform::FsResult<> write_deadline_anchor(const fs::path& path, const DeadlineAnchor& anchor) {
  const fs::path parent = path.parent_path();
  // A bare file name or a file directly under the root has no folder to create.
  if (!parent.empty() && !parent.filename().empty()) {
    if (auto made = platform::create_dir_all(parent, store::kPrivateDirMode); !made) {
      return std::unexpected(made.error());
    }
  }
  return platform::write_file_in_place(path, render_deadline_anchor(anchor), store::kPrivateFileMode);
}

std::vector<std::string> schedule_keys() {
  constexpr std::string_view kPrefix = "deadline-";
  constexpr std::string_view kSuffix = ".json";
  std::vector<std::string> keys;
  std::error_code ec;
  fs::directory_iterator it(store::home_dir(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The strict size test demands at least one key character and keeps the length below from
    // underflowing.
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
      continue;
    }
    std::string key = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (is_schedule_key(key)) keys.push_back(std::move(key));
  }
  return keys;
}

platform::FsResult<> remove_schedule(std::string_view key) {
  if (!is_schedule_key(key)) {
    return std::unexpected(platform::fs_error(platform::FsErrorKind::invalid_input,
                                              fmt::format("schedule key refused: '{}'", key)));
  }
  auto removed = platform::remove_file(deadline_path(key));
  // A file already gone counts as removed, so a repeated call succeeds.
  if (!removed && removed.error().kind == platform::FsErrorKind::not_found) return {};
  return removed;
}

platform::FsResult<DeadlineAnchor> load_deadline_anchor(std::string_view key, std::uint64_t interval_ms,
                                                        AnchorStart start, std::uint64_t now_ms) {
  if (!is_schedule_key(key)) {
    return std::unexpected(platform::fs_error(platform::FsErrorKind::invalid_input,
                                              fmt::format("schedule key refused: '{}'", key)));
  }
  const fs::path path = deadline_path(key);
  // The interval comes from the caller even on an update; only the stored anchor can survive.
  // Stored 1000/300 loaded with interval 500 becomes 1000/500.
  DeadlineAnchor anchor{now_ms, interval_or_default(interval_ms)};
  if (start == AnchorStart::Update) {
    // A stored anchor after now (a clock that was stepped back, or a file
    // from elsewhere) would hold the first point off by that much: the grid
    // is re-based instead.
    if (auto stored = read_deadline_anchor(path); stored && stored->anchor_ms <= now_ms) {
      anchor.anchor_ms = stored->anchor_ms;
    }
  }
  // Written on every load, so the file matches the returned anchor; a failed write returns no
  // anchor.
  if (auto written = write_deadline_anchor(path, anchor); !written) return std::unexpected(written.error());
  return anchor;
}

}  // namespace kiv::lifecycle
