// The daemon's side of a hosted live agent: its context, starting its psyche,
// the pulse thread that ticks it on a persistent grid, its own rest entry
// (which runs the real echo), and the crash signoff when its owner dies.
//
// One pulse thread per hosted agent owns its `LiveHostContext`; the stop flag
// is the only thing it shares with the host. Sleeping is sliced at 10 ms so a
// stop is seen promptly; a tick that runs is finished first. The grid file is
// written once per loop start, never per fire; when it cannot be (a refused
// key, an unwritable home) the loop runs on an in-memory grid at the current
// time with the same interval (a zero period taken as the default 5 s, never
// as 1 ms).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/lifecycle/config.hpp"
#include "kiv/lifecycle/deadline.hpp"
#include "kiv/lifecycle/resting.hpp"
#include "kiv/live/ingest.hpp"
#include "kiv/live/psyche.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/runtime/runtime.hpp"

namespace kiv::hosting {

namespace fs = std::filesystem;

inline constexpr std::string_view kPulseKeyRefusedTag = "PULSE_KEY_REFUSED";
inline constexpr std::string_view kPulseScheduleKey = "pulse";
inline constexpr std::chrono::milliseconds kPulseSlice{10};
inline constexpr std::chrono::seconds kLiveEchoTimeout{30};
inline constexpr std::string_view kPulseTickFailTag = "PULSE_TICK_FAIL";
inline constexpr std::string_view kSignoffFoldFailTag = "SIGNOFF_FOLD_FAIL";
// The longest wait before a failed echo is tried again.
inline constexpr std::chrono::minutes kEchoRetryCap{10};

struct LiveHostContext {
  lifecycle::DaemonConfig config;
  runtime::AdapterRuntime launcher;
  runtime::Manifest manifest;
  std::string agent_id;
  std::string project;
  std::optional<fs::path> commune_dir;
  std::optional<fs::path> signoff_dir;
  // What an edge does to shells and notifications.
  lifecycle::RestEffects effects;
};

// None when the manifest declares no "psyche_init" role.
std::optional<LiveHostContext> open_live_host(const runtime::Manifest& manifest, std::string_view agent,
                                              const lifecycle::DaemonConfig& config,
                                              const std::optional<fs::path>& source_dir,
                                              lifecycle::RestEffects effects = {});

// "id" = the agent, and "session_id" when one is given.
runtime::Variables live_template_vars(const LiveHostContext& context,
                                      const std::optional<std::string>& session_id);
// "epoch-ms:<now>".
std::string started_stamp(std::uint64_t now_ms);

// Starts the psyche and writes its perch status "online". `started` runs as
// `spawn_psyche` says. A psyche whose status cannot be written is ended with
// its tree before the error comes back: no caller is left with a running
// psyche it does not hold.
[[nodiscard]] std::expected<live::PsycheProcess, std::string> mark_online(
    const LiveHostContext& context, const std::optional<std::string>& session_id,
    std::optional<std::string_view> incoming_event, const live::PsycheStarted& started = {});
void mark_offline(const fs::path& perch);
void stamp_recency(const LiveHostContext& context);
// Folds the drops of the signoff folder into the context first (a signoff
// a dead brain never ticked), then removes a stale signoff sentinel.
void sweep_stale_signoff(const LiveHostContext& context);

// The real transition echo: history (when the manifest has a `[history]`),
// then the echo into the commune folder; nothing without a commune folder.
[[nodiscard]] std::expected<void, std::string> run_live_echo(const LiveHostContext& context,
                                                             const std::optional<std::string>& session_id);

// The live host's own rest entry: the node knob from the settings, the real
// echo as the echo step, the wake effects as the wake step.
[[nodiscard]] std::expected<std::optional<lifecycle::EdgeReport>, std::string> live_rest_event(
    const LiveHostContext& context, const std::optional<std::string>& session_id, lifecycle::RestEvent event);

struct PulseOutcome {
  std::vector<live::IngestedFile> folded;
  bool echoed = false;
};

// When a failed echo may run again: the first retry one pulse period after
// the failure, each further failure doubling the wait up to
// `kEchoRetryCap`; a success starts over.
struct EchoRetry {
  std::chrono::milliseconds backoff{0};  // 0: the last echo did not fail
  platform::Clock::SteadyPoint not_before{};

  bool due(platform::Clock::SteadyPoint now) const { return backoff.count() == 0 || now >= not_before; }
  void failed(std::chrono::milliseconds period, platform::Clock::SteadyPoint now);
  void succeeded() { backoff = std::chrono::milliseconds{0}; }
};

// One pulse: rest bookkeeping, the drop folders, the echo gate. An echo that
// fails puts the gate back, so the request is not lost; with `retry`, the
// gate is left alone until the retry is due.
[[nodiscard]] std::expected<PulseOutcome, std::string> pulse_tick(const LiveHostContext& context,
                                                                  const std::optional<std::string>& session_id,
                                                                  EchoRetry* retry = nullptr,
                                                                  const platform::Clock& clock = platform::system_clock());

// Sleeps up to `duration` in slices of at most 10 ms, returning as soon as
// `stop` is seen set.
void pulse_sleep(std::chrono::milliseconds duration, const std::atomic<bool>& stop);

using PulseObserver = std::function<void(const PulseOutcome&)>;

// The schedule key of a session: its id, or "pulse" when none (an empty id
// counts as none).
std::string pulse_schedule_key(const std::optional<std::string>& session_id);
// The grid the loop runs on: the loaded one, else (with one
// "PULSE_KEY_REFUSED:" line for a refused key) an in-memory grid at now.
lifecycle::DeadlineAnchor pulse_grid(const LiveHostContext& context, const std::optional<std::string>& session_id,
                          lifecycle::AnchorStart start, const platform::Clock& clock = platform::system_clock());

// Ticks until `stop` is set; each report goes to `observer`. The first tick
// falls on the grid's next point by the wall clock, but the loop measures
// every wait on the steady clock and never waits more than one interval, so
// a wall clock that steps back or forward neither freezes nor hurries the
// pulse; later ticks follow one interval apart, a late tick dropping the
// points it missed. A failing tick logs "PULSE_TICK_FAIL:<agent>: <error>"
// unless its error is the text logged last; a failed echo is retried as
// `EchoRetry` says.
void pulse_loop(const LiveHostContext& context, const std::optional<std::string>& session_id,
                const std::atomic<bool>& stop, lifecycle::AnchorStart start, const PulseObserver& observer = {},
                const platform::Clock& clock = platform::system_clock());
void pulse_thread_body(LiveHostContext context, std::optional<std::string> session_id,
                       const std::atomic<bool>& stop, lifecycle::AnchorStart start);

// Gone: no record, no `parent_pid`, or that process is not alive.
bool owner_gone(const LiveHostContext& context);

struct SignoffOutcome {
  bool echoed = false;
  bool torn_down = false;
  friend bool operator==(const SignoffOutcome&, const SignoffOutcome&) = default;
};

// Echo (with a session), grace, recheck, teardown of the `ready` marker.
[[nodiscard]] std::expected<SignoffOutcome, std::string> crash_signoff(
    const LiveHostContext& context, const std::optional<std::string>& session_id);

// Sleeps a pulse period at a time while the owner lives; signs off once it is
// dead. None when stopped (also before the first look).
std::optional<std::expected<SignoffOutcome, std::string>> orphan_watch(
    const LiveHostContext& context, const std::optional<std::string>& session_id,
    std::uint32_t owner_pid, const std::atomic<bool>& stop);

}  // namespace kiv::hosting
