/*
 * Runs the live side of an agent: it starts the psyche, pulses while the agent lives and signs off
 * when its owner dies. The host context, built once from the manifest and configuration, is passed
 * to each step, while lasting state such as rest records, pulse anchors, the ready marker and the
 * info file is kept through the stores. The pulse loop times the ticks; a tick updates recency or
 * rest state, folds in dropped files and then runs an echo if one was requested. The loops share a
 * stop flag that they poll between short sleeps, so they end soon after it is set but never in the
 * middle of a tick.
 */
#include "kiv/hosting/live.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/live/echo.hpp"
#include "kiv/live/history.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/project.hpp"

namespace kiv::hosting {
namespace {

// The count is capped at the largest signed millisecond value before the cast, so a huge unsigned
// duration cannot turn negative.
std::chrono::milliseconds as_ms(lifecycle::Duration d) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
      lifecycle::whole_ms(d), static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()))));
}

fs::path agent_perch(const LiveHostContext& context) { return store::perch_dir(context.agent_id); }

// A pulse interval beyond this (about 35 years) is taken as this, so steady
// time points never overflow.
constexpr std::chrono::milliseconds kMaxInterval{std::uint64_t{1} << 40};

}  // namespace

// Gives none for a manifest without `psyche_init`, the sign that the adapter has no live side.
// Both folders are optional, and later steps that need a missing one do nothing.
std::optional<LiveHostContext> open_live_host(const runtime::Manifest& manifest, std::string_view agent,
                                              const lifecycle::DaemonConfig& config,
                                              const std::optional<fs::path>& source_dir,
                                              lifecycle::RestEffects effects) {
  if (!manifest.session.psyche_init) return std::nullopt;
  std::optional<fs::path> commune;
  std::optional<fs::path> signoff;
  if (manifest.session.commune_dir) commune = fs::path(*manifest.session.commune_dir);
  if (manifest.session.signoff_dir) signoff = fs::path(*manifest.session.signoff_dir);
  fs::path work;
  // The project is named after the folder that holds the commune folder: "/work/app/commune" gives
  // "/work/app". A bare relative "commune" has no parent path, so the current directory is used,
  // or "." if even that cannot be read.
  if (commune && commune->has_parent_path()) {
    work = commune->parent_path();
  } else {
    std::error_code ec;
    work = fs::current_path(ec);
    if (ec) work = ".";
  }
  auto launcher = source_dir ? runtime::AdapterRuntime::with_source_dir(manifest, *source_dir)
                             : runtime::AdapterRuntime(manifest);
  return LiveHostContext{config,      std::move(launcher), manifest,           std::string(agent),
                         store::project_name(work), std::move(commune), std::move(signoff),
                         std::move(effects)};
}

// Without a session the session variable is left out altogether, not set to an empty text.
runtime::Variables live_template_vars(const LiveHostContext& context,
                                      const std::optional<std::string>& session_id) {
  runtime::Variables vars{{std::string(live::kIdVar), context.agent_id}};
  if (session_id) vars.emplace(std::string(live::kSessionIdVar), *session_id);
  return vars;
}

std::string started_stamp(std::uint64_t now_ms) { return fmt::format("epoch-ms:{}", now_ms); }

// Works in two steps, starting the process and then writing its status, and hands over the process
// only when both succeed. A failed status write ends the process again, with up to ten seconds'
// wait for its exit, before the error is returned.
std::expected<live::PsycheProcess, std::string> mark_online(const LiveHostContext& context,
                                                            const std::optional<std::string>& session_id,
                                                            std::optional<std::string_view> incoming_event,
                                                            const live::PsycheStarted& started) {
  auto psyche = live::spawn_psyche(context.launcher, context.agent_id, live_template_vars(context, session_id),
                                   incoming_event, started_stamp(platform::now_ms()), started);
  if (!psyche) return std::unexpected(psyche.error().message());
  if (auto status = store::set_info_status(psyche->psyche_dir, "online"); !status) {
    // The caller gets no handle: the psyche goes now, or the next pass
    // would start a second one beside it. The handle still owns the
    // unreaped process, so its id names no stranger.
    (void)platform::kill_process_tree(psyche->child.pid());
    (void)psyche->child.kill();
    (void)psyche->child.wait_for(std::chrono::seconds(10));
    return std::unexpected(fmt::format("mark psyche online: {}", status.error().message));
  }
  return std::move(*psyche);
}

void mark_offline(const fs::path& perch) { (void)store::set_info_status(perch, "offline"); }

void stamp_recency(const LiveHostContext& context) {
  (void)store::set_info_last_active(agent_perch(context), platform::now_ms());
}

// The order matters: folding comes first because the sweep removes the sentinel without reading
// its blocks. A failure is only logged, so the caller carries on either way.
void sweep_stale_signoff(const LiveHostContext& context) {
  if (!context.signoff_dir) return;
  // A signoff an earlier psyche left may still carry blocks no tick folded
  // in (its brain died first): they go into the context before the sentinel
  // is swept. A drop whose fold fails stays, as the ingest's leftover, for
  // the ticks to fold; nothing is swept then.
  auto folded = live::ingest_turn_files(*context.signoff_dir, context.agent_id, context.project,
                                        platform::now_ms(), context.config.protection_window_ms);
  if (!folded) {
    log::raw(fmt::format("{}:{}: {}", kSignoffFoldFailTag, context.agent_id, folded.error().message));
    return;
  }
  (void)live::sweep_signoff_sentinel(*context.signoff_dir, context.agent_id);
}

// Without a commune folder this succeeds without running anything, so a caller cannot tell a
// skipped echo from a finished one.
std::expected<void, std::string> run_live_echo(const LiveHostContext& context,
                                               const std::optional<std::string>& session_id) {
  if (!context.commune_dir) return {};
  const runtime::Variables vars = live_template_vars(context, session_id);
  std::vector<std::string> history;
  if (context.manifest.history) {
    // A history that cannot be read leaves the echo without one.
    auto lines = live::run_history(*context.manifest.history, vars, context.agent_id, std::nullopt,
                                   kLiveEchoTimeout);
    if (lines) history = std::move(*lines);
  }
  auto echoed = live::run_echo(context.launcher, context.agent_id, vars, history, *context.commune_dir,
                               kLiveEchoTimeout);
  if (!echoed) return std::unexpected(echoed.error().message());
  return {};
}

std::expected<std::optional<lifecycle::EdgeReport>, std::string> live_rest_event(
    const LiveHostContext& context, const std::optional<std::string>& session_id, lifecycle::RestEvent event) {
  // The callback holds references to this call's arguments, so it must not be kept beyond the
  // call.
  const lifecycle::EchoStep echo = [&]() { return run_live_echo(context, session_id); };
  return lifecycle::apply_and_follow(context.agent_id, agent_perch(context), event, context.config.auto_suspend_after_ms,
                          echo, context.effects);
}

// The first failure after a success waits one pulse period, and each later one doubles the wait up
// to the cap: with a 30 s period 30 s, 60 s, 120 s, as far as the cap allows. A backoff of zero
// marks that no failure is pending; the 1 ms floor keeps a zero period from being mistaken for
// that and from never growing.
void EchoRetry::failed(std::chrono::milliseconds period, platform::Clock::SteadyPoint now) {
  const std::chrono::milliseconds cap = kEchoRetryCap;
  const auto first = std::clamp(period, std::chrono::milliseconds{1}, cap);
  backoff = backoff.count() == 0 ? first : std::min(backoff * 2, cap);
  not_before = now + backoff;
}

// One pass in a fixed order: recency or rest state, then folding, then the echo. A folding error
// returns before the echo gate is touched, so a waiting request is still there for the next tick.
// A null `retry` means failures are not held back, and the echo is tried whenever the gate is
// armed.
std::expected<PulseOutcome, std::string> pulse_tick(const LiveHostContext& context,
                                                    const std::optional<std::string>& session_id,
                                                    EchoRetry* retry, const platform::Clock& clock) {
  const std::uint64_t now = platform::now_ms();
  const auto record = lifecycle::read_rest_record(agent_perch(context));
  // An agent without a rest record counts as active. A dormant one gets a tick event instead of a
  // recency stamp, as stamping it would make an idle agent look recently used; other states get
  // neither.
  if (!record || record->state == lifecycle::RestState::Active) {
    stamp_recency(context);
  } else if (record->state == lifecycle::RestState::Dormant) {
    (void)live_rest_event(context, session_id, lifecycle::RestEvent::tick(now));
  }

  PulseOutcome outcome;
  auto folded = live::ingest_drop_folders(context.commune_dir, context.signoff_dir, context.agent_id,
                                          context.project, now, context.config.protection_window_ms);
  if (!folded) return std::unexpected(folded.error().message);
  outcome.folded = std::move(*folded);

  // A retry not yet due leaves the gate where it is for a later tick.
  if ((retry == nullptr || retry->due(clock.steady_now())) && live::take_more_done(context.agent_id)) {
    if (auto echoed = run_live_echo(context, session_id); !echoed) {
      // The request stays: the gate goes back for the retry.
      lifecycle::arm_echo_gate(context.agent_id);
      if (retry != nullptr) retry->failed(as_ms(context.config.pulse_period), clock.steady_now());
      return std::unexpected(echoed.error());
    }
    if (retry != nullptr) retry->succeeded();
    outcome.echoed = true;
  }
  return outcome;
}

// Sleeps in slices, so a stop is noticed after about one slice rather than the whole duration. A
// zero or negative duration returns at once.
void pulse_sleep(std::chrono::milliseconds duration, const std::atomic<bool>& stop) {
  auto remaining = duration;
  while (remaining.count() > 0) {
    if (stop.load(std::memory_order_relaxed)) return;
    const auto slice = std::min(remaining, kPulseSlice);
    std::this_thread::sleep_for(slice);
    remaining -= slice;
  }
}

// An empty session id is treated like a missing one; both use the shared fallback key.
std::string pulse_schedule_key(const std::optional<std::string>& session_id) {
  if (session_id && !session_id->empty()) return *session_id;
  return std::string(kPulseScheduleKey);
}

// Loads the saved grid for the session's key, so the pulse can keep its rhythm across restarts. If
// that fails, the grid starts at the present moment and lives only in memory; pulsing goes on
// either way, and only a key that cannot name a file is logged.
lifecycle::DeadlineAnchor pulse_grid(const LiveHostContext& context, const std::optional<std::string>& session_id,
                          lifecycle::AnchorStart start, const platform::Clock& clock) {
  const std::string key = pulse_schedule_key(session_id);
  const std::uint64_t period = lifecycle::whole_ms(context.config.pulse_period);
  auto loaded = lifecycle::load_deadline_anchor(key, period, start, clock.wall_ms());
  if (loaded) return *loaded;
  if (!lifecycle::is_schedule_key(key)) {
    log::linef(kPulseKeyRefusedTag, "{}: session id cannot name a schedule file; pulsing on an unsaved grid",
               context.agent_id);
  }
  return lifecycle::DeadlineAnchor{clock.wall_ms(), lifecycle::interval_or_default(period)};
}

// The wall clock is read only to place the first tick on the grid. From then on deadlines are
// steady time points, so a change of the system clock neither delays the pulse nor sets off a
// burst of ticks.
void pulse_loop(const LiveHostContext& context, const std::optional<std::string>& session_id,
                const std::atomic<bool>& stop, lifecycle::AnchorStart start, const PulseObserver& observer,
                const platform::Clock& clock) {
  using Steady = platform::Clock::SteadyPoint;
  const lifecycle::DeadlineAnchor grid = pulse_grid(context, session_id, start, clock);
  // No wait is longer than this, however far apart the grid's points lie.
  const std::chrono::milliseconds interval(
      static_cast<std::int64_t>(std::min<std::uint64_t>(grid.interval_ms, kMaxInterval.count())));
  // The first point by the wall clock, as a steady point at most one
  // interval away (a grid anchored after now counts from now).
  const std::uint64_t wall = clock.wall_ms();
  const std::uint64_t first = grid.next_fire(wall);
  // With a 60,000 ms interval, a point 45,000 ms ahead gives a wait of 45,000, while a point ten
  // minutes ahead is cut to 60,000.
  const std::uint64_t until_first = std::min<std::uint64_t>(first > wall ? first - wall : 0,
                                                            static_cast<std::uint64_t>(interval.count()));
  Steady deadline = clock.steady_now() + std::chrono::milliseconds(static_cast<std::int64_t>(until_first));
  EchoRetry retry;
  // The last error logged: the same text again is not logged again, also
  // when good ticks came between (a failing echo's retries come between
  // good ticks).
  std::optional<std::string> last_error;
  while (!stop.load(std::memory_order_relaxed)) {
    const Steady now = clock.steady_now();
    if (now < deadline) {
      // Rounded up, because rounding down would turn the last fraction of a millisecond into a
      // zero sleep and make the loop spin until the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      pulse_sleep(std::min(left, interval), stop);
      continue;
    }
    auto report = pulse_tick(context, session_id, &retry, clock);
    if (report) {
      if (observer) observer(*report);
    } else if (report.error() != last_error) {
      log::raw(fmt::format("{}:{}: {}", kPulseTickFailTag, context.agent_id, report.error()));
      last_error = report.error();
    }
    // The next point one interval on; points a long tick missed are dropped.
    const Steady after = clock.steady_now();
    deadline += interval;
    // Jumps to the first point after now while staying on the grid. With a 10 s interval, a tick
    // due at 100 s that ends at 135 s first moves the deadline to 110; 25 / 10 + 1 = 3 more
    // intervals make it 140, so 110, 120 and 130 are skipped.
    if (deadline <= after) deadline += interval * ((after - deadline) / interval + 1);
  }
}

// The context and session id are taken by value, so the thread owns its copies. The stop flag is
// only referenced and must outlive the thread.
void pulse_thread_body(LiveHostContext context, std::optional<std::string> session_id,
                       const std::atomic<bool>& stop, lifecycle::AnchorStart start) {
  pulse_loop(context, session_id, stop, start);
}

// Unreadable info or a missing parent id counts as gone, so only a recorded and living owner
// prevents the teardown.
bool owner_gone(const LiveHostContext& context) {
  const auto info = store::read_info(agent_perch(context));
  if (!info || !info->parent_pid) return true;
  return !platform::pid_alive(*info->parent_pid);
}

// An echo error is kept rather than returned at once, so the grace wait and the teardown still
// happen after it. If both fail, only the echo error is reported.
std::expected<SignoffOutcome, std::string> crash_signoff(const LiveHostContext& context,
                                                         const std::optional<std::string>& session_id) {
  SignoffOutcome outcome;
  std::optional<std::string> echo_error;
  if (session_id) {
    if (auto echoed = run_live_echo(context, session_id); !echoed) echo_error = echoed.error();
    outcome.echoed = true;
  }
  if (const auto grace = as_ms(context.config.crash_grace); grace.count() > 0) {
    std::this_thread::sleep_for(grace);
  }
  std::optional<std::string> teardown_error;
  // Ownership is read from the info file after the grace, not before, so an owner that registered
  // in the meantime keeps its ready marker. A marker that is already missing counts as removed.
  if (owner_gone(context)) {
    auto removed = platform::remove_file(store::ready_marker_path(context.agent_id));
    if (!removed && removed.error().kind != platform::FsErrorKind::not_found) {
      teardown_error = removed.error().message;
    }
    outcome.torn_down = true;
  }
  if (echo_error) return std::unexpected(fmt::format("echo failed during signoff: {}", *echo_error));
  if (teardown_error) return std::unexpected(fmt::format("teardown failed during signoff: {}", *teardown_error));
  return outcome;
}

// An empty result means the stop flag ended the watch; a value means the owner died and holds the
// result of the signoff. The watch probes the process id it was given, whereas the signoff looks
// up the recorded owner afresh, which may be a newer one.
std::optional<std::expected<SignoffOutcome, std::string>> orphan_watch(
    const LiveHostContext& context, const std::optional<std::string>& session_id,
    std::uint32_t owner_pid, const std::atomic<bool>& stop) {
  sweep_stale_signoff(context);
  // A zero period would make this a busy probe.
  const auto period = std::chrono::milliseconds(lifecycle::interval_or_default(lifecycle::whole_ms(context.config.pulse_period)));
  while (!stop.load(std::memory_order_relaxed)) {
    if (!platform::pid_alive(owner_pid)) return crash_signoff(context, session_id);
    pulse_sleep(period, stop);
  }
  return std::nullopt;
}

}  // namespace kiv::hosting
