// The brain supervisor: keeps one brain child running beside the session
// broker, and runs a freshly applied update as a trial.
//
// `supervise_brain` starts the brain child, watches it, starts it again after
// every exit with a back-off (twice the previous delay, at most 60 s, back to
// the floor after a run of 30 s or more), cycles it at once when the broker
// relays a restart request, and ends it when the daemon's stop flag is set.
// It owns the generation (0 for its first child, one more before every
// further start) and the start reason that every child gets on its command
// line.
//
// The loop knows neither how a process is started nor where the update state
// lives: it is handed a `spawn` operation and a `SupervisorEnv`. When the
// environment reports an applied-pending record, the freshly started child
// is a trial: it is promoted when it stamps readiness with its own generation
// and its executable bytes are not found to differ from the staged artifact;
// it is killed and rolled back when it runs the wrong bytes or stays unready
// past the trial time-out, and rolled back after three exits before
// readiness. After a rollback every start runs the rollback binary.
//
// Time is injected (`SupervisorClock`): the loop reads the monotonic clock
// and sleeps only through it, so back-off and time-outs are tested without
// sleeping. Log lines go through the clock's `log` sink too.
//
// One thread runs the loop; it calls the environment, `spawn` and the child
// only from that thread. The stop flag is read with relaxed ordering at the
// top of every iteration, before every 200 ms poll and before every slice of
// a back-off sleep; a restart request is taken only while a normal run is
// watched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/enumeration.hpp"
#include "kiv/brain/restart.hpp"
#include "kiv/store/applied_state.hpp"

namespace kiv::brain {

namespace fs = std::filesystem;
using Duration = std::chrono::nanoseconds;

// ---- start reason and the child's command line --------------------------------------

// Why a brain child was started.
class StartReason {
 public:
  enum Value : std::uint8_t {
    Cold,    // the first child of a supervisor
    Crash,   // a start after an exit, a failed start or a failed trial
    Update,  // the start after a planned restart
  };

  constexpr StartReason(Value value = Cold) : value_(value) {}
  constexpr Value value() const { return value_; }

  // "cold", "crash" or "update".
  std::string_view as_arg() const;
  // Exactly "update" or "crash" give those reasons; any other text, a reason
  // a later version might add included, gives Cold. Never fails.
  static StartReason from_arg(std::string_view text);
  // "Cold", "Crash" or "Update".
  std::string_view name() const;

  friend constexpr bool operator==(StartReason, StartReason) = default;

 private:
  Value value_;
};

std::ostream& operator<<(std::ostream& out, StartReason reason);

// "daemon", "brain", "--generation", <generation>, "--start-reason", <reason>.
std::vector<std::string> brain_child_args(std::uint64_t generation, StartReason reason);

// ---- small rules around the loop -------------------------------------------------------

inline constexpr Duration kPollInterval = std::chrono::milliseconds(200);
inline constexpr Duration kHealthyRun = std::chrono::seconds(30);
inline constexpr Duration kBackoffCap = std::chrono::seconds(60);
inline constexpr std::uint32_t PRE_READY_EXIT_BUDGET = 3;

// The next respawn delay: `floor` after a run of at least 30 s, else twice
// `current` (saturating) but at most 60 s.
Duration next_backoff(Duration current, Duration ran, Duration floor);

// True exactly when networking is enabled and the consumer was not started yet.
bool consumer_gate(bool net_enabled, bool already_spawned);

// The supervisor's view of time, and where its lines go. The defaults are the
// steady clock, a real sleep and standard error.
struct SupervisorClock {
  std::function<std::chrono::steady_clock::time_point()> now{};
  std::function<void(Duration)> sleep{};
  std::function<void(std::string_view line)> log{};

  static SupervisorClock real();
};

// Sleeps up to `total` in slices of at most 200 ms, returning early when the
// stop flag (read relaxed before every slice) is set. A total of 0 does not
// sleep.
void sleep_with_stop(Duration total, const std::atomic<bool>& stop, const SupervisorClock& clock);
void sleep_with_stop(Duration total, const std::atomic<bool>& stop);

// ---- the brain child and the update state -----------------------------------------------

// How a child ended: its exit code, or, where the system ends processes by
// signal, the signal that ended it.
struct BrainExit {
  std::optional<std::uint32_t> code{};
  std::optional<int> signal{};

  friend bool operator==(const BrainExit&, const BrainExit&) = default;
};

// "exit code: 3"; a code with its top bit set in hex, "exit code: 0xc0000005";
// "signal: 9" for a child ended by a signal.
std::string exit_status_text(const BrainExit& exit);

// A started brain child. Releasing the handle (destroying the object) neither
// kills nor waits for the process.
class BrainChild {
 public:
  virtual ~BrainChild() = default;
  // Without blocking: how the child ended, nothing while it runs, or the
  // error text of the query.
  virtual std::expected<std::optional<BrainExit>, std::string> poll() = 0;
  // Terminates the process itself (not a tree); harmless after its end.
  virtual void kill() = 0;
  // Blocks until the process has ended.
  virtual void wait() = 0;
};

// Starts one brain child with this generation and reason; `rollback_exe`,
// when present, is the file to run instead of the default brain executable.
// The error is the operating system's message.
using SpawnFn = std::function<std::expected<std::unique_ptr<BrainChild>, std::string>(
    std::uint64_t generation, StartReason reason, const std::optional<fs::path>& rollback_exe)>;

// The supervisor's view of the update state. Operations report no error:
// what cannot be read answers none, and a failed write is the
// environment's to log. Called only from the supervisor's thread.
class SupervisorEnv {
 public:
  virtual ~SupervisorEnv() = default;
  // The current applied-state record, or none.
  virtual std::optional<store::AppliedRecord> applied_record() = 0;
  // The generation in the ready stamp, or none.
  virtual std::optional<std::uint64_t> ready_generation() = 0;
  // Makes the ready stamp absent.
  virtual void clear_ready() = 0;
  // Records the candidate of `version` as accepted.
  virtual void promote(std::uint64_t version) = 0;
  // Records the rollback and raises the rollback notification once.
  virtual void rollback(std::uint64_t quarantine_version, std::uint64_t running_version,
                        const fs::path& rollback_binary) = 0;
  // The executable hash in the ready stamp, or none.
  virtual std::optional<std::string> ready_exe_hash() = 0;
  // The expected executable hash of a staged version, or none.
  virtual std::optional<std::string> artifact_hash(std::uint64_t version) = 0;
};

// An environment with no update state: the supervisor is a plain restarter.
class InertEnv final : public SupervisorEnv {
 public:
  std::optional<store::AppliedRecord> applied_record() override { return std::nullopt; }
  std::optional<std::uint64_t> ready_generation() override { return std::nullopt; }
  void clear_ready() override {}
  void promote(std::uint64_t) override {}
  void rollback(std::uint64_t, std::uint64_t, const fs::path&) override {}
  std::optional<std::string> ready_exe_hash() override { return std::nullopt; }
  std::optional<std::string> artifact_hash(std::uint64_t) override { return std::nullopt; }
};

// ---- the trial ---------------------------------------------------------------------------

enum class BytesGate { Match, Mismatch, Unverified };
enum class TrialOutcome { Ready, Exited, TimedOut, Stopped };

std::string_view to_string(BytesGate gate);
std::string_view to_string(TrialOutcome outcome);
std::ostream& operator<<(std::ostream& out, BytesGate gate);
std::ostream& operator<<(std::ostream& out, TrialOutcome outcome);

// Polls every 200 ms, the first time at once: the stop flag (Stopped), a
// ready stamp of exactly `generation` (Ready), the candidate's end or a
// failed query of it (Exited), the deadline `trial_timeout` after the start
// of the wait (TimedOut).
TrialOutcome wait_for_ready(BrainChild& candidate, std::uint64_t generation, Duration trial_timeout,
                            SupervisorEnv& env, const std::atomic<bool>& stop,
                            const SupervisorClock& clock);

// Compares the staged artifact's hash of `version` with the stamp's
// executable hash, byte for byte; Unverified (and a PROMOTE_BYTES_UNVERIFIED
// line) when either is missing.
BytesGate bytes_gate(SupervisorEnv& env, std::uint64_t version, const SupervisorClock& clock);

// Rolls an applied-pending record back: quarantines its version and names
// the running version (its prior version, else one less, 0 staying 0).
// Does nothing for any other record.
void roll_back_candidate(SupervisorEnv& env, const std::optional<store::AppliedRecord>& record,
                         const SupervisorClock& clock);

// ---- the loop ------------------------------------------------------------------------------

// The restart signal shared with the broker: true while a requested restart
// has not been taken.
using RestartHandle = std::shared_ptr<RestartSignal>;

struct SupervisorOptions {
  Duration floor{};          // the back-off floor
  Duration trial_timeout{};  // how long a candidate may stay unready
};

// Runs the supervision loop until it sees the stop flag; the child it runs
// then is killed and waited for.
void supervise_brain(const std::atomic<bool>& stop, const RestartHandle& restart,
                     const SupervisorOptions& options, SupervisorEnv& env, const SpawnFn& spawn,
                     const SupervisorClock& clock);

}  // namespace kiv::brain

namespace kiv::record {

template <>
struct EnumNames<brain::BytesGate> {
  static constexpr std::array<std::string_view, 3> text{"Match", "Mismatch", "Unverified"};
  static constexpr std::array<std::string_view, 3> display = text;
};

template <>
struct EnumNames<brain::TrialOutcome> {
  static constexpr std::array<std::string_view, 4> text{"Ready", "Exited", "TimedOut", "Stopped"};
  static constexpr std::array<std::string_view, 4> display = text;
};

}  // namespace kiv::record
