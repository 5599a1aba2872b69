// Waking offline shells: the watcher that runs an instance's wake command,
// the sweep that keeps one watcher per wakeable instance, and what a wake
// does.
//
// A shell adapter may declare a `wake_command` in its `[shell]` section. For
// every instance of it that is "offline" on this node and carries no give-up
// latch, a watcher thread runs the command (directly, null standard streams,
// a process group of its own, the fresh wake token in `KIV_LINK_TOKEN`),
// records it in `waker.pid` with its identity and waits for it. Exit code 86
// asks for a wake: the resolver runs once and the watcher ends. Any other
// end (another code, a signal, a failed wait) is a crash: the command is
// started again after an exponential back-off, and after `give_up_budget`
// crashes in a row, or a start that fails, the watcher ends and leaves the
// latch `waker.gaveup`, which keeps new watchers away until a launch or
// relink clears it.
//
// A wake on the owner's node puts the owner's rest state in order (a
// suspended owner is revived, whose wake edge relaunches its persistent
// shells; a dormant one is left dormant) and relaunches the shell unless it
// already runs. An owner whose perch is not here is woken on the node where
// it was active last: a "wake" rest operation goes there through the broker,
// and the instance here stays offline.
//
// The sweep (`reconcile`) runs on one thread at a time; the brain runs it on
// its sweeper thread every pulse period. A stop sets the watcher's flag,
// ends its running wake child through `waker.pid` and joins its thread: a
// sleeping watcher sees the flag within one 50 ms slice, a waiting one as
// soon as its child is gone. A child killed by a stop is neither a wake nor
// a crash, whatever its exit code.
//
// Log lines (standard error): "SHELL_WAKE:{owner}/{shell}: {text}",
// "SHELL_WAKE_FAIL:…", "WAKER_GAVE_UP:…", "WAKER_SPAWN_FAIL:…",
// "WAKER_EMPTY:…", "WAKER_TEMPLATE:…" and "WAKER_THREAD_FAIL:…" for a thread
// the system refused (the next sweep tries again).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/lifecycle/presence.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/runtime/registry.hpp"

namespace kiv::shell {

namespace fs = std::filesystem;

// The exit code by which a wake command asks for a wake.
inline constexpr int kWakeExitCode = 86;
inline constexpr std::string_view kEmptyWakeCommand = "empty wake_command";

inline constexpr std::string_view kShellWakeTag = "SHELL_WAKE";
inline constexpr std::string_view kShellWakeFailTag = "SHELL_WAKE_FAIL";
inline constexpr std::string_view kWakerGaveUpTag = "WAKER_GAVE_UP";
inline constexpr std::string_view kWakerSpawnFailTag = "WAKER_SPAWN_FAIL";
inline constexpr std::string_view kWakerEmptyTag = "WAKER_EMPTY";
inline constexpr std::string_view kWakerTemplateTag = "WAKER_TEMPLATE";
inline constexpr std::string_view kWakerThreadFailTag = "WAKER_THREAD_FAIL";

// ---- the watcher ------------------------------------------------------------------------------

// When a crashing wake command is started again, and when the watcher gives
// up.
struct WakerPolicy {
  std::uint64_t base_ms = 0;         // the delay after the first crash
  std::uint64_t cap_ms = 0;          // the largest delay
  std::uint32_t give_up_budget = 0;  // crashes in a row before giving up; 0 acts as 1

  // The delay after the n-th crash in a row: 0 for n = 0, else
  // min(base_ms x 2^min(n - 1, 20), cap_ms), the product saturating.
  std::uint64_t backoff(std::uint32_t n) const;
};

// The policy the daemon runs its watchers with.
inline constexpr WakerPolicy kServiceWakerPolicy{1'000, 60'000, 8};

// A rendered wake command: the argument list (program first) and the token
// minted for this rendering, which the command also receives in
// `KIV_LINK_TOKEN`. The token is stored nowhere.
struct WakeCommand {
  std::vector<std::string> argv;
  std::string link_token;
};

// Renders the template with `id` = shell, `adapter_name` and a fresh
// `link_token`. Errors: the renderer's text (an unknown placeholder names
// its key and the template), "empty wake_command".
[[nodiscard]] std::expected<WakeCommand, std::string> render_wake_argv(
    std::string_view shell, std::string_view adapter_name, std::string_view wake_command);

// What a wake does; its success or failure text is logged by the watcher.
using WakeResolver = std::function<std::expected<std::string, std::string>()>;

// Runs one instance's watcher on the calling thread until it wakes the
// instance, gives up, fails to start the command, is handed an empty argv,
// or sees `stop` (see the top of this file). Calls `resolver` at most once.
void run_watcher(const fs::path& zezava, std::string_view owner, std::string_view shell,
                 const WakeCommand& command, const WakerPolicy& policy,
                 const std::atomic<bool>& stop, const WakeResolver& resolver);

// ---- the table of watchers --------------------------------------------------------------------

// One watcher: its stop flag and its thread. The thread sets `finished` as
// its last act, so a finished entry can be joined at once.
struct WatcherEntry {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> finished;
  std::thread thread;

  WatcherEntry() = default;
  WatcherEntry(WatcherEntry&&) noexcept = default;
  WatcherEntry& operator=(WatcherEntry&& other) noexcept;
  // Joins a finished thread; a thread still running is let go unsupervised
  // (only a table misused by two sweeps at once drops such an entry).
  ~WatcherEntry();

  bool done() const { return !thread.joinable() || finished->load(); }

 private:
  void release();
};

// The running watchers by (owner, shell). Each operation takes the table's
// lock for itself and never holds it while it kills, joins or touches files.
class WakeWatchers {
 public:
  using Key = std::pair<std::string, std::string>;

  static std::shared_ptr<WakeWatchers> create() { return std::make_shared<WakeWatchers>(); }

  // True while the key has an entry whose thread runs; a finished entry is
  // dropped.
  bool is_watching(std::string_view owner, std::string_view shell);
  // Puts the entry under the key; an entry already there is dropped (see
  // `WatcherEntry`).
  void insert(std::string owner, std::string shell, WatcherEntry entry);
  // Removes the key's watcher and stops it: flag set, wake child ended
  // through `waker.pid`, thread joined. Nothing for an absent key.
  void stop(const fs::path& zezava, std::string_view owner, std::string_view shell);
  // Stops every watcher, one after another.
  void stop_all(const fs::path& zezava);
  // The watchers whose threads still run (finished entries are dropped).
  std::size_t count();
  // The keys of the entries still running, finished ones dropped.
  std::vector<Key> running_keys();

 private:
  std::mutex lock_;  // guards `entries_` only
  std::map<Key, WatcherEntry> entries_;
};

// ---- the sweep and what a wake does -------------------------------------------------------------

// One sweep over the instances of `zezava` (see the top of this file):
// watchers of instances no longer "offline" (or gone) are stopped; every
// "offline" instance whose adapter section (profile applied) has a
// `wake_command` and whose latch is not set gets a watcher, after a leftover
// wake child is ended. Never fails: what does not qualify is skipped, a
// template that does not render gives the `WAKER_TEMPLATE` line.
void reconcile(const fs::path& zezava, std::span<const runtime::RegisteredAdapter> adapters,
               const fs::path& registry_root, WakeWatchers& table, const WakerPolicy& policy);

inline constexpr std::string_view kWakeNoReachableTag = "WAKE_NO_REACHABLE_INSTANCE";
inline constexpr std::string_view kWakeForwardedTag = "WAKE_FORWARDED";
inline constexpr std::string_view kWakeForwardFailTag = "WAKE_FORWARD_FAIL";

// The wake of one instance (see the top of this file). Successes: "{note}
// relaunched pid={p} (online at bind)", "{note}already relaunched pid={p}
// (online at bind)", the `WAKE_FORWARDED` text. Failures: "revive owner: {e}",
// the launch's text, the `WAKE_NO_REACHABLE_INSTANCE` refusal, the
// `WAKE_FORWARD_FAIL` text.
[[nodiscard]] std::expected<std::string, std::string> resolve_wake(
    const fs::path& zezava, std::string_view owner, std::string_view shell,
    std::string_view adapter_name, const runtime::Shell& section);

// The node to forward the owner's wake to: of the owner's rows in the
// snapshots (subnets in ascending order), skipping this node's rows and
// "Offline" ones, the first with the greatest last-active time (0 when
// absent). None when no row qualifies.
std::optional<std::string> owner_node_in(const lifecycle::RegistrySnapshots& snapshots,
                                         std::string_view own_node, std::string_view owner);

// `owner_node_in` over this home's gossiped registry snapshots and node id.
std::optional<std::string> find_owner_node(std::string_view owner);

// Sends the owner's "wake" to `node` as a rest operation, through a broker
// connection of its own; the reply is awaited at most the rest client's
// bound. Successes: "woke ({detail})", "already awake". Failures: "no
// dialable address for {node}", "broker connect: {e}", "dial: {e}",
// "rest op: {e}", another outcome's detail, "refused or dropped (no reply)".
[[nodiscard]] std::expected<std::string, std::string> forward_wake(std::string_view owner,
                                                                   std::string_view node);

// ---- the brain's sweeper ------------------------------------------------------------------------

// Sweeps this home every pulse period (the settings' `pulse_period`, 5 s when
// it reads 0) with the service policy until `stop` is set, then stops every
// watcher it started. The first sweep runs at once; the wait between sweeps
// is cut into 50 ms slices that look at `stop`.
void run_wake_sweeper(const std::atomic<bool>& stop);

// `run_wake_sweeper` on a thread of its own from construction to
// destruction. A thread the system refuses is logged ("WAKE_SWEEPER: …") and
// the brain runs without a sweeper.
class WakeSweeper {
 public:
  WakeSweeper();
  ~WakeSweeper();
  WakeSweeper(const WakeSweeper&) = delete;
  WakeSweeper& operator=(const WakeSweeper&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kiv::shell
