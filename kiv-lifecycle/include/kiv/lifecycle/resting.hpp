// The rest state of a hosted agent endpoint and the one operation that moves
// it.
//
// An endpoint is active, dormant (resting, warm) or suspended (resting, its
// persistent shells closed). The state lives in the perch record `info.json`
// (`rest_state`, with `dormant_since_ms` while dormant); a perch without the
// key, or with a text this build does not know, counts as active for
// transitions and has no rest record for every other reader.
//
// `apply_event` applies one event to one perch: read, decide with the pure
// `rest_transition`, run the caller's echo step when the edge leaves Active,
// persist, run the caller's wake step when the edge enters Active.
//
// What callers may rely on:
// - one transition at a time per endpoint, across threads and processes:
//   every entry here holds the endpoint's rest lock (`RestLock`) from the
//   read, across the echo, to the end of the shell cascade and the
//   re-advertisement, so the echo runs once per edge leaving Active; a Tick
//   only tries the lock and is no edge when another event is being applied;
// - the write is a compare-and-write under the record's `.info.lock`: it
//   happens only when `rest_state` and `dormant_since_ms` are still what was
//   read, so a writer in another process between read and write makes the
//   event no edge rather than a lost or doubled edge. No file lock is held
//   while a step runs;
// - an echo that fails does not hold the edge back: the state is written, the
//   cascade and re-advertisement run, and the error text comes back;
// - marker files are single empty files: any number of drops before a take
//   amount to one request, and only one taker wins a removal.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/enumeration.hpp"
#include "kiv/platform/fs.hpp"

namespace kiv::store {
class NotifStore;
}

namespace kiv::lifecycle {

namespace fs = std::filesystem;

enum class RestState : std::uint8_t { Active = 0, Dormant = 1, Suspended = 2 };

// "active", "dormant", "suspended".
std::string_view rest_state_name(RestState state);
// Exactly those three texts; anything else is none.
std::optional<RestState> parse_rest_state(std::string_view text);
// "Active", "Dormant", "Suspended".
std::string_view debug_name(RestState state);

enum class RestEventKind : std::uint8_t { Rest = 0, Idle = 1, Suspend = 2, Tick = 3, Wake = 4 };

struct RestEvent {
  RestEventKind kind = RestEventKind::Rest;
  std::uint64_t now_ms = 0;  // a Tick's time; 0 for the others

  static RestEvent rest() { return {RestEventKind::Rest, 0}; }
  static RestEvent idle() { return {RestEventKind::Idle, 0}; }
  static RestEvent suspend() { return {RestEventKind::Suspend, 0}; }
  static RestEvent tick(std::uint64_t now_ms) { return {RestEventKind::Tick, now_ms}; }
  static RestEvent wake() { return {RestEventKind::Wake, 0}; }

  friend bool operator==(const RestEvent&, const RestEvent&) = default;
};

// The mesh wire names: "suspend" and "wake" only.
std::optional<RestEvent> rest_event_from_wire(std::string_view name);

struct EdgeReport {
  RestState from = RestState::Active;
  RestState to = RestState::Active;
  bool echo_fired = false;
  friend bool operator==(const EdgeReport&, const EdgeReport&) = default;
};

// "<from>-><to>" with the stored names, e.g. "dormant->active".
std::string edge_text(const EdgeReport& edge);

struct RestRecord {
  RestState state = RestState::Active;
  std::optional<std::uint64_t> dormant_since_ms;
  std::optional<std::uint64_t> auto_suspend_after_ms;
  friend bool operator==(const RestRecord&, const RestRecord&) = default;
};

// The new state, or none for no edge. A Tick suspends a dormant endpoint when
// the threshold is above 0, the anchor is there and the Tick's time minus the
// anchor (0 when earlier) is at least the threshold.
std::optional<RestState> rest_transition(RestState state, std::optional<std::uint64_t> dormant_since_ms,
                                         RestEvent event, std::optional<std::uint64_t> threshold_ms);

// The endpoint knob when present, else the node knob; 0 means off (none).
std::optional<std::uint64_t> resolve_auto_suspend(std::optional<std::uint64_t> node_ms,
                                                  std::optional<std::uint64_t> endpoint_ms);

// None without a readable record, without `rest_state` or with an unknown one.
std::optional<RestRecord> read_rest_record(const fs::path& perch);

// `rest_state` = the name, `dormant_since_ms` = now for Dormant, removed for
// the others, in one locked update; the other fields stay.
[[nodiscard]] platform::FsResult<> persist_rest_state(const fs::path& perch, RestState state,
                                                      std::uint64_t now_ms);

// Whether held input stays deferred: the record says Dormant or Suspended.
bool rest_defers_held_keys(const fs::path& perch);

// Creates the parent folders, then an empty file at `path` (truncating).
[[nodiscard]] platform::FsResult<> touch_marker(const fs::path& path);
// Removes the marker: true only when this call removed an existing file.
bool take_freshness_pull_marker(const fs::path& path);

fs::path freshness_pull_marker_path();  // <home>/identity/sync-pull-now
fs::path advertise_now_marker_path();   // <home>/identity/advertise-now

// Writes the freshness-pull marker; best effort.
void drop_freshness_pull_marker();
// Writes the advertise-now marker so the registry host publishes at once;
// best effort.
void request_advertise_now();
// Writes the endpoint's `.more-done` echo gate; best effort.
void arm_echo_gate(std::string_view agent);

// ---- what an edge does beyond the record -------------------------------------------------

// Closes (`close`) or relaunches (`relaunch`) the agent's shells; returns the
// warnings to log.
using ShellCascade =
    std::function<std::vector<std::string>(std::string_view agent, bool close, bool relaunch)>;
// Resurfaces the agent's undismissed notifications from the opened store.
using Resurface = std::function<void(store::NotifStore& notifs, std::string_view agent,
                                     std::uint64_t now_ms, std::uint64_t window_ms)>;

// The effects an edge has outside the perch record. Either may be empty: an
// empty cascade touches no shell, an empty resurface skips that step.
struct RestEffects {
  ShellCascade cascade;
  Resurface resurface;
};


inline constexpr std::uint64_t kResurfaceWindowMs = 3'600'000;
inline constexpr std::string_view kShellCascadeWarnTag = "SHELL_CASCADE_WARN";

// On a wake edge: resurface (when the node notification store opens), then
// the freshness-pull marker. Nothing is reported.
void wake_effects(const RestEffects& effects, std::string_view agent);

// Closes on an edge into Suspended, relaunches on an edge from a resting
// state into Active, nothing otherwise; each warning is one
// "SHELL_CASCADE_WARN:<agent>: <warning>" line.
void cascade_rest_edge(const RestEffects& effects, std::string_view agent, const EdgeReport& edge);

// The pending-cascade marker: an edge that calls for a cascade writes it in
// the perch ("close" or "relaunch") as it is persisted, and the cascade's
// runner removes it once the cascade ran. A marker still there (a stop cut
// the cascade) is completed by `complete_pending_cascade`, which the live
// host runs when it hosts the agent; the cascade is idempotent, so running
// it twice does no harm.
inline constexpr std::string_view kPendingCascadeFile = ".rest-cascade";
inline constexpr std::string_view kPendingClose = "close";
inline constexpr std::string_view kPendingRelaunch = "relaunch";
fs::path pending_cascade_path(const fs::path& perch);
// Runs the pending cascade of `agent` (perch `perch`), if any, under its rest
// lock, and removes the marker; true when one ran.
bool complete_pending_cascade(std::string_view agent, const fs::path& perch, const RestEffects& effects);

// ---- applying an event -----------------------------------------------------------------

using EchoStep = std::function<std::expected<void, std::string>()>;
using WakeStep = std::function<void()>;

// The endpoint's rest lock: it orders the rest events of one endpoint across
// threads and processes, and only them, so it may be held across the echo
// (the record's `.info.lock` never is). In this process a mutex per perch
// folder, which a thread may take again; the outermost holder also holds the
// file lock `<perch>/.rest.lock`. A `try_only` lock may come back without
// the lock (`owns_lock` false). A lock file that cannot be opened (no perch
// folder) leaves the mutex alone to order the event, which then finds no
// record.
inline constexpr std::string_view kRestLockFile = ".rest.lock";
struct RestLockSlot;
class RestLock {
 public:
  RestLock(const fs::path& perch, bool try_only);
  ~RestLock();
  RestLock(const RestLock&) = delete;
  RestLock& operator=(const RestLock&) = delete;
  bool owns_lock() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  RestLockSlot* slot_ = nullptr;
};

inline constexpr std::string_view kNotHostedPerch =
    "info.json absent or unreadable — not a hosted perch";

// See the top of this file. A Tick is measured at the time it carries;
// `stamp_ms` is written as `dormant_since_ms` on an edge into Dormant.
[[nodiscard]] std::expected<std::optional<EdgeReport>, std::string> apply_event(
    const fs::path& perch, RestEvent event, std::optional<std::uint64_t> node_auto_suspend_ms,
    std::uint64_t stamp_ms, const EchoStep& echo, const WakeStep& wake);

// `apply_event` on an edge-applying entry's terms: holds the rest lock across
// it, then on an edge (also one whose echo failed) runs the cascade and the
// re-advertisement. The common body of `on_rest_event` and the live host's
// rest entry.
[[nodiscard]] std::expected<std::optional<EdgeReport>, std::string> apply_and_follow(
    std::string_view agent, const fs::path& perch, RestEvent event,
    std::optional<std::uint64_t> node_auto_suspend_ms, const EchoStep& echo,
    const RestEffects& effects);

// The daemon-side entry for a local endpoint: the echo step arms the gate,
// the wake step runs `wake_effects`.
[[nodiscard]] std::expected<std::optional<EdgeReport>, std::string> on_rest_event(
    std::string_view agent, RestEvent event, std::optional<std::uint64_t> node_auto_suspend_ms,
    const RestEffects& effects);

}  // namespace kiv::lifecycle

namespace kiv::record {

template <>
struct EnumNames<lifecycle::RestState> {
  static constexpr std::array<std::string_view, 3> text{"active", "dormant", "suspended"};
  static constexpr std::array<std::string_view, 3> display{"Active", "Dormant", "Suspended"};
};

}  // namespace kiv::record
