/*
 * Keeps a brain process running until the stop flag is seen: it spawns a child, puts it on trial
 * when an applied update is pending, watches it, and starts the next one, after a back-off if the
 * last one failed. The applied record is read afresh on each pass, so a changed record takes
 * effect at the next spawn. LoopState carries the generation, start reason and back-off from pass
 * to pass. The loop blocks its caller, and takes its time, sleeps and log through SupervisorClock.
 */
#include "kiv/brain/supervisor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <thread>
#include <variant>

#include "kiv/base/log.hpp"

namespace kiv::brain {
namespace {

using Clock = std::chrono::steady_clock;

// The loop state of one `supervise_brain` call.
struct LoopState {
  // Handed to the child at spawn and compared with its ready stamp, so it must change before the
  // next spawn.
  std::uint64_t generation = 0;
  StartReason reason = StartReason::Cold;
  Duration backoff{};
  // Exits of candidates before they were ready. It survives respawns and goes back to 0 on a
  // promotion or a rollback.
  std::uint32_t pre_ready_exits = 0;
};

// Takes a raised restart request, if any: requests raised since the last
// take collapse into this one.
bool take_restart(const RestartHandle& signal) {
  // A null handle means that no restart can be requested.
  return signal && brain::take_restart_request(*signal);
}

// The relaxed load orders no other memory: a reader may rely on the flag alone, not on data
// written before it was set.
bool stopped(const std::atomic<bool>& stop) { return stop.load(std::memory_order_relaxed); }

// Kill means: terminate the process itself, then block until it has ended.
void kill_and_wait(BrainChild& child) {
  child.kill();
  child.wait();
}

// What the trial settled for the loop.
enum class TrialEnd {
  Accepted,  // the candidate runs on as the watched brain
  Respawn,   // the loop state is set; start the next child
  Stop,      // the stop flag was seen; the candidate is ended
};

// Runs the trial of the applied-pending record `pending` on `candidate`.
TrialEnd run_trial(BrainChild& candidate, const std::optional<store::AppliedRecord>& record,
                   const store::AppliedPending& pending, Clock::time_point started,
                   LoopState& state, const SupervisorOptions& options, SupervisorEnv& env,
                   const std::atomic<bool>& stop, const SupervisorClock& clock) {
  const auto outcome =
      wait_for_ready(candidate, state.generation, options.trial_timeout, env, stop, clock);
  const auto version = pending.version;
  // After a rollback the count and the back-off start afresh, and the next
  // child (the rollback binary) is started as a crash.
  auto rolled_back = [&state, &options] {
    state.pre_ready_exits = 0;
    state.backoff = options.floor;
    state.generation += 1;
    state.reason = StartReason::Crash;
  };
  switch (outcome) {
    case TrialOutcome::Ready: {
      // Ready is not enough: the hash of the running executable must not contradict that of the
      // artifact. Unverified passes here as Match does; only a proven Mismatch is rejected.
      const auto gate = bytes_gate(env, version, clock);
      if (gate != BytesGate::Mismatch) {
        clock.log(fmt::format(
            "BRAIN_PROMOTED: candidate v{} signalled ready (generation {}) \u2014 swap accepted",
            version, state.generation));
        env.promote(version);
        state.pre_ready_exits = 0;
        state.backoff = options.floor;
        return TrialEnd::Accepted;
      }
      clock.log(fmt::format(
          "BRAIN_PROMOTE_REJECTED: candidate v{} ready but running the WRONG bytes (generation "
          "{}) \u2014 rolling back (KH 6.11)",
          version, state.generation));
      // The candidate has to be gone before the rollback, or two brains could run once the next
      // child is spawned.
      kill_and_wait(candidate);
      roll_back_candidate(env, record, clock);
      rolled_back();
      return TrialEnd::Respawn;
    }
    case TrialOutcome::Exited: {
      state.pre_ready_exits += 1;
      clock.log(fmt::format("BRAIN_TRIAL_EXIT: candidate exited pre-ready ({}/{})",
                            state.pre_ready_exits, PRE_READY_EXIT_BUDGET));
      // Below the budget the record is left alone, so the next pass finds it still pending and
      // tries the candidate again. With a budget of 3, exits 1 and 2 would retry and exit 3 would
      // roll back.
      if (state.pre_ready_exits < PRE_READY_EXIT_BUDGET) {
        state.backoff = next_backoff(state.backoff, clock.now() - started, options.floor);
        state.generation += 1;
        state.reason = StartReason::Crash;
      } else {
        roll_back_candidate(env, record, clock);
        rolled_back();
      }
      // After a rollback this waits just the floor, since rolled_back has reset the back-off;
      // after a retry it waits the grown one.
      sleep_with_stop(state.backoff, stop, clock);
      return TrialEnd::Respawn;
    }
    case TrialOutcome::TimedOut:
      clock.log("BRAIN_TRIAL_TIMEOUT: candidate alive but never ready \u2014 killing before rollback");
      kill_and_wait(candidate);
      roll_back_candidate(env, record, clock);
      rolled_back();
      return TrialEnd::Respawn;
    case TrialOutcome::Stopped:
      kill_and_wait(candidate);
      return TrialEnd::Stop;
  }
  return TrialEnd::Stop;
}

// How a watched run ended.
enum class RunEnd { Exited, Planned, Stop };

// Watches a running brain: stop, restart request and exit, every 200 ms.
RunEnd watch(BrainChild& child, const RestartHandle& restart, const std::atomic<bool>& stop,
             const SupervisorClock& clock) {
  for (;;) {
    if (stopped(stop)) {
      kill_and_wait(child);
      return RunEnd::Stop;
    }
    // Looked at before the poll, so a child that ended while a request was raised counts as a
    // planned restart, without a crash back-off. A request raised during a trial or back-off stays
    // set until this line sees it.
    if (take_restart(restart)) {
      clock.log(
          "BRAIN_UPDATE_RESTART: planned restart \u2014 cycling brain onto the swapped binary");
      kill_and_wait(child);
      return RunEnd::Planned;
    }
    auto polled = child.poll();
    if (!polled) {
      // The child is neither killed nor waited for: its state is unknown.
      clock.log("BRAIN_WAIT_FAIL: " + polled.error());
      return RunEnd::Exited;
    }
    if (*polled) {
      clock.log(fmt::format("BRAIN_EXIT: brain child exited ({}) \u2014 respawning",
                            exit_status_text(**polled)));
      return RunEnd::Exited;
    }
    clock.sleep(kPollInterval);
  }
}

}  // namespace

// ---- start reason --------------------------------------------------------------------------

std::string_view StartReason::as_arg() const {
  switch (value_) {
    case Crash: return "crash";
    case Update: return "update";
    case Cold: break;
  }
  return "cold";
}

// Reads back what as_arg wrote. The match is exact, and other text, such as "Crash" with a
// capital, gives Cold.
StartReason StartReason::from_arg(std::string_view text) {
  if (text == "update") return Update;
  if (text == "crash") return Crash;
  return Cold;
}

std::string_view StartReason::name() const {
  switch (value_) {
    case Crash: return "Crash";
    case Update: return "Update";
    case Cold: break;
  }
  return "Cold";
}

std::ostream& operator<<(std::ostream& out, StartReason reason) { return out << reason.name(); }

// Generation 3 after a crash gives: daemon brain --generation 3 --start-reason crash.
std::vector<std::string> brain_child_args(std::uint64_t generation, StartReason reason) {
  return {"daemon",           "brain", "--generation", std::to_string(generation),
          "--start-reason", std::string(reason.as_arg())};
}

// ---- small rules -----------------------------------------------------------------------------

Duration next_backoff(Duration current, Duration ran, Duration floor) {
  // A long enough run clears the past failures, so the next wait is the floor again.
  if (ran >= kHealthyRun) return floor;
  // Comparing with half the maximum first keeps the doubling from overflowing. Below the cap, 4 s
  // becomes 8 s.
  const Duration doubled =
      current > Duration::max() / 2 ? Duration::max() : current * 2;
  return std::min(doubled, kBackoffCap);
}

bool consumer_gate(bool net_enabled, bool already_spawned) {
  return net_enabled && !already_spawned;
}

SupervisorClock SupervisorClock::real() {
  return SupervisorClock{
      .now = [] { return Clock::now(); },
      .sleep = [](Duration d) { std::this_thread::sleep_for(d); },
      .log = [](std::string_view line) { log::raw(line); },
  };
}

void sleep_with_stop(Duration total, const std::atomic<bool>& stop, const SupervisorClock& clock) {
  // Sleeps in slices, so a stop is noticed within about one poll interval. With a 200 ms interval,
  // 500 ms is slept as 200, 200 and 100. A zero total returns at once.
  for (Duration elapsed{}; elapsed < total; elapsed += kPollInterval) {
    if (stopped(stop)) return;
    clock.sleep(std::min(kPollInterval, total - elapsed));
  }
}

void sleep_with_stop(Duration total, const std::atomic<bool>& stop) {
  sleep_with_stop(total, stop, SupervisorClock::real());
}

std::string exit_status_text(const BrainExit& exit) {
  if (exit.code) {
    // Codes with the top bit set, as Windows uses for NTSTATUS failures, are easier to recognise
    // in hex; a code of 3 stays "exit code: 3".
    if (*exit.code & 0x8000'0000u) return fmt::format("exit code: {:#x}", *exit.code);
    return fmt::format("exit code: {}", *exit.code);
  }
  if (exit.signal) return fmt::format("signal: {}", *exit.signal);
  return "exit code: unknown";
}

// ---- the trial ---------------------------------------------------------------------------------

std::string_view to_string(BytesGate gate) { return record::display_name(gate); }

std::string_view to_string(TrialOutcome outcome) { return record::display_name(outcome); }

std::ostream& operator<<(std::ostream& out, BytesGate gate) { return out << to_string(gate); }
std::ostream& operator<<(std::ostream& out, TrialOutcome outcome) {
  return out << to_string(outcome);
}

TrialOutcome wait_for_ready(BrainChild& candidate, std::uint64_t generation, Duration trial_timeout,
                            SupervisorEnv& env, const std::atomic<bool>& stop,
                            const SupervisorClock& clock) {
  // The deadline is tested last in each round, so even a zero timeout gets one look at the stamp
  // and one poll, and a stamp made during the final sleep still counts.
  const auto deadline = clock.now() + trial_timeout;
  for (;;) {
    if (stopped(stop)) return TrialOutcome::Stopped;
    // Readiness first: a candidate that stamped and then ended was ready.
    if (env.ready_generation() == generation) return TrialOutcome::Ready;
    auto polled = candidate.poll();
    if (!polled) {
      // A failed poll is treated as an exit, so it uses up one of the pre-ready exits.
      clock.log("BRAIN_TRIAL_WAIT_FAIL: " + polled.error());
      return TrialOutcome::Exited;
    }
    if (*polled) return TrialOutcome::Exited;
    if (clock.now() >= deadline) return TrialOutcome::TimedOut;
    clock.sleep(kPollInterval);
  }
}

BytesGate bytes_gate(SupervisorEnv& env, std::uint64_t version, const SupervisorClock& clock) {
  const auto artifact = env.artifact_hash(version);
  const auto ready = env.ready_exe_hash();
  // A missing hash proves nothing either way, so it is logged and kept apart from Mismatch. With
  // both missing, the log names the artifact hash.
  if (!artifact || !ready) {
    clock.log(fmt::format("PROMOTE_BYTES_UNVERIFIED:{}:{}", version,
                          !artifact ? "artifact-hash-absent" : "ready-hash-absent"));
    return BytesGate::Unverified;
  }
  return *artifact == *ready ? BytesGate::Match : BytesGate::Mismatch;
}

void roll_back_candidate(SupervisorEnv& env, const std::optional<store::AppliedRecord>& record,
                         const SupervisorClock& clock) {
  const auto* pending = record ? std::get_if<store::AppliedPending>(&*record) : nullptr;
  // Without a pending record there is nothing to roll back, and the call does nothing.
  if (pending == nullptr) return;
  const auto version = pending->version;
  // Without a recorded prior version the one before is assumed: 7 gives 6. Version 0 stays 0, as
  // the unsigned subtraction would wrap around.
  const auto running = pending->prior_version.value_or(version == 0 ? 0 : version - 1);
  clock.log(fmt::format(
      "BRAIN_ROLLBACK: update v{} failed readiness \u2014 rolling back to v{} ({}), "
      "quarantining v{}",
      version, running, pending->rollback_binary, version));
  env.rollback(version, running, fs::path(pending->rollback_binary));
}

// ---- the loop ------------------------------------------------------------------------------------

void supervise_brain(const std::atomic<bool>& stop, const RestartHandle& restart,
                     const SupervisorOptions& options, SupervisorEnv& env, const SpawnFn& spawn,
                     const SupervisorClock& clock) {
  LoopState state{.backoff = options.floor};
  for (;;) {
    if (stopped(stop)) return;
    const auto started = clock.now();
    // `pending` and the reference given to run_trial point into this record, so it has to live for
    // the whole pass.
    const auto record = env.applied_record();
    std::optional<fs::path> rollback_exe;
    if (const auto* rolled = record ? std::get_if<store::RolledBack>(&*record) : nullptr) {
      rollback_exe = fs::path(rolled->rollback_binary);
    }
    const auto* pending = record ? std::get_if<store::AppliedPending>(&*record) : nullptr;
    // Must come before the spawn. Generations start at 0 in each call, so an old stamp could match
    // and pass a candidate that never became ready; clearing later could wipe the new child's own
    // stamp.
    if (pending != nullptr) env.clear_ready();

    bool planned = false;
    auto child = spawn(state.generation, state.reason, rollback_exe);
    if (!child) {
      clock.log("BRAIN_SPAWN_FAIL: " + child.error());
    } else {
      if (pending != nullptr) {
        const auto end =
            run_trial(**child, record, *pending, started, state, options, env, stop, clock);
        if (end == TrialEnd::Stop) return;
        // run_trial has already set the generation, reason and back-off, and slept where needed;
        // falling through would count the generation twice.
        if (end == TrialEnd::Respawn) continue;
      }
      const auto end = watch(**child, restart, stop, clock);
      if (end == RunEnd::Stop) return;
      planned = end == RunEnd::Planned;
      child->reset();  // release the handle
    }

    if (stopped(stop)) return;
    state.generation += 1;
    if (planned) {
      // A planned restart is no failure: the next child starts without a wait, and the back-off
      // begins again at the floor.
      state.reason = StartReason::Update;
      state.backoff = options.floor;
      clock.log(fmt::format("BRAIN_RESTART: planned update respawn (generation {})",
                            state.generation));
      continue;
    }
    state.reason = StartReason::Crash;
    // A failed spawn lands here too, with a run time near zero, so repeated failures wait longer
    // and longer. The back-off starts at the floor, so the first wait after a short run is already
    // twice the floor, up to the cap.
    state.backoff = next_backoff(state.backoff, clock.now() - started, options.floor);
    clock.log(fmt::format(
        "BRAIN_RESTART: supervised respawn in {}s",
        std::chrono::duration_cast<std::chrono::seconds>(state.backoff).count()));
    sleep_with_stop(state.backoff, stop, clock);
  }
}

}  // namespace kiv::brain
