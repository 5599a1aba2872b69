/*
 * Moves an endpoint between Active, Dormant and Suspended and runs what follows from the move.
 * on_rest_event goes through apply_and_follow to apply_locked, which reads the stored state, asks
 * rest_transition for the next one, echoes, writes it only if the stored fields have not changed
 * meanwhile, and leaves a marker for the shell cascade. apply_and_follow then runs the cascade and
 * removes the marker. RestLock serialises this per perch, between threads by a mutex and between
 * processes by a file lock. If the process stops in between, complete_pending_cascade works from
 * the marker.
 */
#include "kiv/lifecycle/resting.hpp"

#include <map>
#include <chrono>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/platform/filelock.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/notif.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::lifecycle {
namespace {

constexpr std::string_view kFreshnessPullMarker = "sync-pull-now";
constexpr std::string_view kAdvertiseNowMarker = "advertise-now";

}  // namespace

// One rest lock per perch for the life of the process: the mutex, how deep
// the thread that holds it holds it, and the file lock its outermost hold
// took. The map only grows by one small entry per endpoint the process ever
// applied an event to.
struct RestLockSlot {
  // Recursive because apply_and_follow holds the lock while apply_locked takes it again on the
  // same thread.
  std::recursive_mutex mutex;
  int depth = 0;  // under `mutex`
  std::optional<platform::FileLock> file;  // under `mutex`
};

namespace {

// The path is normalised by its text alone, so "a/./b" and "a/b" share one slot while a symlink to
// the same folder gets another. Entries are never erased, which keeps the returned reference valid
// after the table lock is released.
RestLockSlot& rest_slot_for(const fs::path& perch) {
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<RestLockSlot>, std::less<>> table;
  const std::string key = perch.lexically_normal().string();
  std::lock_guard guard(table_lock);
  auto& slot = table[key];
  if (!slot) slot = std::make_unique<RestLockSlot>();
  return *slot;
}

}  // namespace

std::string_view rest_state_name(RestState state) { return record::enum_text(state); }

std::optional<RestState> parse_rest_state(std::string_view text) { return record::enum_from_text<RestState>(text); }

std::string_view debug_name(RestState state) { return record::display_name(state); }

// Only suspend and wake can come from a peer. Rest, idle and tick give nullopt, which
// serve_rest_request answers as an unknown event.
std::optional<RestEvent> rest_event_from_wire(std::string_view name) {
  if (name == "suspend") return RestEvent::suspend();
  if (name == "wake") return RestEvent::wake();
  return std::nullopt;
}

std::string edge_text(const EdgeReport& edge) {
  return fmt::format("{}->{}", rest_state_name(edge.from), rest_state_name(edge.to));
}

// A pure decision table: nullopt means that the event causes no edge. Only a Tick looks at the
// clock values and the threshold.
std::optional<RestState> rest_transition(RestState state, std::optional<std::uint64_t> dormant_since_ms,
                                         RestEvent event, std::optional<std::uint64_t> threshold_ms) {
  switch (state) {
    case RestState::Active:
      switch (event.kind) {
        // Rest and Idle have the same effect on an active endpoint, and none on one that is
        // already dormant or suspended.
        case RestEventKind::Rest:
        case RestEventKind::Idle: return RestState::Dormant;
        case RestEventKind::Suspend: return RestState::Suspended;
        case RestEventKind::Tick:
        case RestEventKind::Wake: return std::nullopt;
      }
      break;
    case RestState::Dormant:
      switch (event.kind) {
        case RestEventKind::Suspend: return RestState::Suspended;
        case RestEventKind::Wake: return RestState::Active;
        case RestEventKind::Tick: {
          // Without a threshold, with a threshold of 0 or without a recorded start of dormancy, a
          // tick never suspends.
          if (!threshold_ms || *threshold_ms == 0 || !dormant_since_ms) return std::nullopt;
          const std::uint64_t since = *dormant_since_ms;
          // A clock that stepped back counts as no time elapsed instead of wrapping to a huge
          // unsigned value. With since 1000 and a threshold of 500, a tick at 1499 does nothing,
          // one at 1500 suspends and one at 900 gives 0.
          const std::uint64_t elapsed = event.now_ms > since ? event.now_ms - since : 0;
          if (elapsed >= *threshold_ms) return RestState::Suspended;
          return std::nullopt;
        }
        case RestEventKind::Rest:
        case RestEventKind::Idle: return std::nullopt;
      }
      break;
    case RestState::Suspended:
      // Wake is the only way out of Suspended.
      if (event.kind == RestEventKind::Wake) return RestState::Active;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> resolve_auto_suspend(std::optional<std::uint64_t> node_ms,
                                                  std::optional<std::uint64_t> endpoint_ms) {
  // The endpoint's own value wins even when it is 0, so an endpoint can switch automatic
  // suspension off: node 300000 with endpoint 0 gives nullopt, node 300000 with no endpoint value
  // gives 300000.
  const std::optional<std::uint64_t> chosen = endpoint_ms ? endpoint_ms : node_ms;
  if (!chosen || *chosen == 0) return std::nullopt;
  return chosen;
}

// Missing info, a missing state and a state text that does not parse all read as no record.
// apply_locked treats the last two as Active instead.
std::optional<RestRecord> read_rest_record(const fs::path& perch) {
  const auto info = store::read_info(perch);
  if (!info || !info->rest_state) return std::nullopt;
  const auto state = parse_rest_state(*info->rest_state);
  if (!state) return std::nullopt;
  return RestRecord{*state, info->dormant_since_ms, info->auto_suspend_after_ms};
}

platform::FsResult<> persist_rest_state(const fs::path& perch, RestState state, std::uint64_t now_ms) {
  // Only Dormant carries a start time, because a later Tick measures from it.
  const auto since = state == RestState::Dormant ? std::optional<std::uint64_t>(now_ms) : std::nullopt;
  return store::set_info_rest_state(perch, rest_state_name(state), since);
}

// A perch without a readable record counts as not resting, so nothing is deferred for it.
bool rest_defers_held_keys(const fs::path& perch) {
  const auto record = read_rest_record(perch);
  return record && record->state != RestState::Active;
}

// The marker's existence is the whole message, so the file is written empty. The parent folder is
// made first because the marker may be the first thing stored there.
platform::FsResult<> touch_marker(const fs::path& path) {
  if (path.has_parent_path()) {
    if (auto made = platform::create_dir_all(path.parent_path(), store::kPrivateDirMode); !made) {
      return std::unexpected(made.error());
    }
  }
  return platform::write_file_in_place(path, "", store::kPrivateFileMode);
}

// Removing the file is itself the test, which leaves no gap between a check and the removal.
bool take_freshness_pull_marker(const fs::path& path) { return platform::remove_file(path).has_value(); }

fs::path freshness_pull_marker_path() { return store::identity_dir() / kFreshnessPullMarker; }
fs::path advertise_now_marker_path() { return store::identity_dir() / kAdvertiseNowMarker; }

// Both requests are best effort: a marker that cannot be written fails nothing in the caller.
void drop_freshness_pull_marker() { (void)touch_marker(freshness_pull_marker_path()); }
void request_advertise_now() { (void)touch_marker(advertise_now_marker_path()); }

void arm_echo_gate(std::string_view agent) {
  // The checked form keeps an id that is no endpoint id from naming a file.
  auto perch = store::checked_perch_dir(agent);
  if (!perch) return;
  (void)touch_marker(store::more_done_marker_path(agent));
}

// The pull marker is dropped even when there is no resurface step or the notifications cannot be
// opened, so a wake still asks for fresh data.
void wake_effects(const RestEffects& effects, std::string_view agent) {
  if (effects.resurface) {
    if (auto notifs = store::open_node_notifs(); notifs) {
      effects.resurface(*notifs, agent, platform::now_ms(), kResurfaceWindowMs);
    }
  }
  drop_freshness_pull_marker();
}

namespace {

bool edge_closes(const EdgeReport& edge) { return edge.to == RestState::Suspended; }
bool edge_relaunches(const EdgeReport& edge) { return edge.to == RestState::Active && edge.from != RestState::Active; }

// Cascade warnings are only logged. By this time the edge is already stored, and a shell that
// fails to close or relaunch does not undo it.
void run_cascade(const RestEffects& effects, std::string_view agent, bool close, bool relaunch) {
  if (!effects.cascade) return;
  for (const std::string& warning : effects.cascade(agent, close, relaunch)) {
    log::raw(fmt::format("{}:{}: {}", kShellCascadeWarnTag, agent, warning));
  }
}

}  // namespace

// Active to Dormant neither closes nor relaunches, so shells stay up. Any move into Suspended
// closes them, and Dormant or Suspended to Active relaunches them.
void cascade_rest_edge(const RestEffects& effects, std::string_view agent, const EdgeReport& edge) {
  const bool close = edge_closes(edge);
  const bool relaunch = edge_relaunches(edge);
  if (!close && !relaunch) return;
  run_cascade(effects, agent, close, relaunch);
}

fs::path pending_cascade_path(const fs::path& perch) { return perch / kPendingCascadeFile; }

bool complete_pending_cascade(std::string_view agent, const fs::path& perch, const RestEffects& effects) {
  // Waits for the lock instead of trying it, so a cascade that apply_and_follow is still running
  // finishes and removes its marker before the marker is read here.
  RestLock guard(perch, false);
  const auto marker = pending_cascade_path(perch);
  // The size is capped because a valid marker is one short word. A marker that is missing or
  // cannot be read means there is nothing to complete.
  auto text = platform::read_regular_file(marker, 64);
  if (!text) return false;
  const bool close = *text == kPendingClose;
  const bool relaunch = *text == kPendingRelaunch;
  // A marker of neither kind is no cascade we wrote: it goes unheeded.
  if (close || relaunch) run_cascade(effects, agent, close, relaunch);
  (void)platform::remove_file(marker);
  return close || relaunch;
}

// With try_only, a lock held by another thread or another process leaves the object without
// ownership, so callers must check owns_lock before they touch the perch. Without it the
// constructor waits for both locks.
RestLock::RestLock(const fs::path& perch, bool try_only) {
  // The slot lives in the table for the life of the process.
  RestLockSlot& slot = rest_slot_for(perch);
  lock_ = try_only ? std::unique_lock(slot.mutex, std::try_to_lock) : std::unique_lock(slot.mutex);
  if (!lock_.owns_lock()) return;
  // Only the outermost hold takes the file lock; nested holds on the same thread just raise the
  // depth.
  if (slot.depth == 0) {
    const fs::path path = perch / kRestLockFile;
    if (try_only) {
      auto taken = platform::FileLock::acquire_for(path, std::chrono::milliseconds(0), store::kPrivateFileMode);
      // The outer result tells of an error, the inner optional of a lock held elsewhere. Only the
      // latter refuses the hold; after an error it goes on with the mutex alone.
      if (taken && !*taken) {  // another process applies an event now
        lock_.unlock();
        return;
      }
      if (taken) slot.file = std::move(**taken);
    } else if (auto taken = platform::FileLock::acquire(path, store::kPrivateFileMode)) {
      slot.file = std::move(*taken);
    }
  }
  ++slot.depth;
  // Set last, so that a refused hold leaves it null and the destructor does not lower a depth it
  // never raised.
  slot_ = &slot;
}

// The file lock is released while the mutex is still held, since lock_ is destroyed only after
// this body. Another thread therefore cannot see depth 0 with the old file lock in place.
RestLock::~RestLock() {
  if (slot_ == nullptr) return;
  if (--slot_->depth == 0) slot_->file.reset();
}

namespace {

// What one application came to: an edge that was written (also when its echo
// failed) and the error to report, if any.
struct Applied {
  std::optional<EdgeReport> edge;
  std::optional<std::string> error;
};

// Applies one event and stores the result. An empty Applied means that nothing changed: the lock
// was busy, the event causes no edge or another writer came first.
Applied apply_locked(const fs::path& perch, RestEvent event,
                     std::optional<std::uint64_t> node_auto_suspend_ms, std::uint64_t stamp_ms,
                     const EchoStep& echo, const WakeStep& wake) {
  // A Tick gives way when the perch is busy, while the other events wait for their turn.
  RestLock guard(perch, event.kind == RestEventKind::Tick);
  if (!guard.owns_lock()) return {};  // another event is being applied

  const auto info = store::read_info(perch);
  if (!info) return {std::nullopt, std::string(kNotHostedPerch)};
  const std::optional<std::string> read_state = info->rest_state;
  const std::optional<std::uint64_t> read_since = info->dormant_since_ms;
  // A perch that never stored a state, or stored one that does not parse, starts from Active.
  const RestState current =
      read_state ? parse_rest_state(*read_state).value_or(RestState::Active) : RestState::Active;
  const auto threshold = resolve_auto_suspend(node_auto_suspend_ms, info->auto_suspend_after_ms);
  const auto next = rest_transition(current, read_since, event, threshold);
  if (!next) return {};

  // The echo belongs to leaving Active. Dormant to Suspended fires none, as the endpoint had
  // already gone to rest.
  const bool echo_fired = current == RestState::Active && *next != RestState::Active;
  std::optional<std::string> echo_error;
  if (echo_fired && echo) {
    // The echo runs before the write, and its failure is only remembered: the new state is stored
    // all the same and the error is reported at the end.
    if (auto echoed = echo(); !echoed) echo_error = std::move(echoed.error());
  }

  // Compare-and-write: only when the rest fields are still what was read.
  bool unchanged = true;
  const auto since = *next == RestState::Dormant ? std::optional<std::uint64_t>(stamp_ms) : std::nullopt;
  auto written = store::update_info_locked(perch, [&](store::InfoJson& record) {
    // Compares the raw stored text, not the parsed state, so an unknown state text still matches
    // itself and can be replaced. The lock alone is not enough, because other code can write the
    // info record without holding it.
    unchanged = record.rest_state == read_state && record.dormant_since_ms == read_since;
    if (!unchanged) return;
    record.rest_state = std::string(rest_state_name(*next));
    record.dormant_since_ms = since;
  });
  if (!written) return {std::nullopt, fmt::format("persist rest state: {}", written.error().message)};
  if (!unchanged) return {};  // another writer moved the state first: no edge

  // The cascade that follows the edge is pending until it ran: a stop that
  // cuts it leaves the marker for the live host to complete.
  const EdgeReport edge{current, *next, echo_fired};
  if (edge_closes(edge) || edge_relaunches(edge)) {
    (void)platform::write_file_in_place(pending_cascade_path(perch),
                                        edge_closes(edge) ? kPendingClose : kPendingRelaunch, store::kPrivateFileMode);
  }
  // Runs after the write, so whatever the wake step sets off already finds the endpoint Active.
  if (*next == RestState::Active && wake) wake();
  Applied out{edge, std::nullopt};
  if (echo_error) out.error = fmt::format("transition echo failed (state persisted): {}", *echo_error);
  return out;
}

// An error hides the edge: when only the echo failed, the caller gets the error although the new
// state is stored. apply_and_follow therefore looks at Applied itself.
std::expected<std::optional<EdgeReport>, std::string> reported(const Applied& applied) {
  if (applied.error) return std::unexpected(*applied.error);
  return applied.edge;
}

}  // namespace

// Applies the event without running the cascade. An edge that closes or relaunches leaves its
// marker behind, for complete_pending_cascade or the caller to deal with.
std::expected<std::optional<EdgeReport>, std::string> apply_event(
    const fs::path& perch, RestEvent event, std::optional<std::uint64_t> node_auto_suspend_ms,
    std::uint64_t stamp_ms, const EchoStep& echo, const WakeStep& wake) {
  return reported(apply_locked(perch, event, node_auto_suspend_ms, stamp_ms, echo, wake));
}

std::expected<std::optional<EdgeReport>, std::string> apply_and_follow(
    std::string_view agent, const fs::path& perch, RestEvent event,
    std::optional<std::uint64_t> node_auto_suspend_ms, const EchoStep& echo,
    const RestEffects& effects) {
  // This outer hold spans the write, the cascade and the removal of the marker, so no other event
  // slips in between. apply_locked takes the lock again at depth 2.
  RestLock guard(perch, event.kind == RestEventKind::Tick);
  if (!guard.owns_lock()) return std::nullopt;
  const WakeStep wake = [&]() { wake_effects(effects, agent); };
  const Applied applied = apply_locked(perch, event, node_auto_suspend_ms, platform::now_ms(), echo, wake);
  // A written edge is followed also when its echo failed, so a suspended
  // agent's shells never stay up for want of an echo.
  if (applied.edge) {
    cascade_rest_edge(effects, agent, *applied.edge);
    (void)platform::remove_file(pending_cascade_path(perch));
    request_advertise_now();
  }
  return reported(applied);
}

std::expected<std::optional<EdgeReport>, std::string> on_rest_event(
    std::string_view agent, RestEvent event, std::optional<std::uint64_t> node_auto_suspend_ms,
    const RestEffects& effects) {
  // The gate always reports success, so events entering here never end with an echo error.
  const EchoStep gate = [&]() -> std::expected<void, std::string> {
    arm_echo_gate(agent);
    return {};
  };
  auto perch = store::checked_perch_dir(agent);
  if (!perch) return std::unexpected(fmt::format("invalid endpoint id '{}'", agent));
  return apply_and_follow(agent, *perch, event, node_auto_suspend_ms, gate, effects);
}

}  // namespace kiv::lifecycle
