#include "kiv/shell/shellwake.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/brain/client.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/lifecycle/config.hpp"
#include "kiv/lifecycle/resthost.hpp"
#include "kiv/lifecycle/resting.hpp"
#include "kiv/shell/instance.hpp"
#include "kiv/shell/linktoken.hpp"
#include "kiv/shell/shellhost.hpp"
#include "kiv/net/endpoint.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/platform/thread.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/runtime/template.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/shellinfo.hpp"
#include "kiv/shell/rest_effects.hpp"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The longest a watcher or the sweeper sleeps before it looks at its stop
// flag again.
constexpr std::chrono::milliseconds kStopSlice{50};
// How often a watcher whose child runs looks at its stop flag (the stop's
// kill through `waker.pid` normally ends the wait long before).
constexpr std::chrono::milliseconds kRunningStopSlice{500};
// The back-off exponent stops growing here.
constexpr std::uint32_t kMaxBackoffExponent = 20;
// The sweep period when the settings give none.
constexpr std::uint64_t kDefaultSweepPeriodMs = 5'000;

bool file_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// "{tag}:{owner}/{shell}: {text}".
void log_instance(std::string_view tag, std::string_view owner, std::string_view shell,
                  std::string_view text) {
  log::raw(fmt::format("{}:{}/{}: {}", tag, owner, shell, text));
}

// Sets the give-up latch; a failure is ignored (the watcher ends either way).
void set_latch(const fs::path& folder) {
  (void)platform::write_file_in_place(folder / kWakerGaveUpFile, "", store::kPrivateFileMode);
}

// Sleeps `total` in slices, returning early once `stop` is set.
void sleep_unless_stopped(std::chrono::milliseconds total, const std::atomic<bool>& stop) {
  const auto deadline = Clock::now() + total;
  for (auto now = Clock::now(); now < deadline && !stop.load(); now = Clock::now()) {
    platform::sleep_for(
        std::min(kStopSlice, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
  }
}

enum class ChildEnd { Wake, Crash, Stopped };

// Runs one start of the wake command to its end; nothing when it could not
// be started (the error is in `spawn_error`).
std::optional<ChildEnd> run_once(const fs::path& folder, const platform::Command& command,
                                 const std::atomic<bool>& stop, std::string& spawn_error) {
  auto child = platform::Child::spawn(command);
  if (!child) {
    spawn_error = child.error().message;
    return std::nullopt;
  }
  (void)write_pid_file(folder, kWakerPidFile, child->pid());
  // A stop ends the child through `waker.pid` at once. A stop that found no
  // such file (it came before the file was written, the write failed, or the
  // folder is gone) is seen here within a slice, and the child is ended
  // through its own handle: the stop never waits on a child left running.
  std::optional<platform::ExitStatus> status;
  for (;;) {
    if (stop.load()) {
      child->kill_tree();
      (void)child->wait();
      break;
    }
    auto ended = child->wait_for(kRunningStopSlice);
    if (!ended) break;  // a failed wait is a crash exit
    if (*ended) {
      status = **ended;
      break;
    }
  }
  remove_pid_file(folder, kWakerPidFile);
  if (stop.load()) return ChildEnd::Stopped;
  if (status && status->code == kWakeExitCode) return ChildEnd::Wake;
  return ChildEnd::Crash;
  // Leaving the scope ends what the command left of its process group and
  // reaps it.
}

}  // namespace

// ---- the watcher ------------------------------------------------------------------------------

std::uint64_t WakerPolicy::backoff(std::uint32_t n) const {
  if (n == 0) return 0;
  const std::uint32_t exponent = std::min(n - 1, kMaxBackoffExponent);
  const std::uint64_t factor = std::uint64_t{1} << exponent;
  const std::uint64_t product = base_ms > std::numeric_limits<std::uint64_t>::max() / factor
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : base_ms * factor;
  return std::min(product, cap_ms);
}

std::expected<WakeCommand, std::string> render_wake_argv(std::string_view shell,
                                                         std::string_view adapter_name,
                                                         std::string_view wake_command) {
  auto token = proto::mint_link_token();
  auto argv = runtime::render_argv(wake_command, shell_template_variables(shell, adapter_name, token));
  if (!argv) return std::unexpected(argv.error().message());
  if (argv->empty()) return std::unexpected(std::string(kEmptyWakeCommand));
  return WakeCommand{std::move(*argv), std::move(token)};
}

void run_watcher(const fs::path& zezava, std::string_view owner, std::string_view shell,
                 const WakeCommand& command, const WakerPolicy& policy,
                 const std::atomic<bool>& stop, const WakeResolver& resolver) {
  const fs::path folder = store::shell_path(zezava, owner, shell);
  if (command.argv.empty()) {
    log_instance(kWakerEmptyTag, owner, shell, kEmptyWakeCommand);
    return;
  }
  // Started directly, never through a command interpreter; the streams stay
  // on the null device.
  platform::Command start;
  start.program = command.argv.front();
  start.args.assign(command.argv.begin() + 1, command.argv.end());
  start.env.push_back(proto::link_token_env(command.link_token));

  const std::uint32_t budget = std::max<std::uint32_t>(policy.give_up_budget, 1);
  std::uint32_t crashes = 0;
  for (;;) {
    if (stop.load()) return;
    std::string spawn_error;
    const auto end = run_once(folder, start, stop, spawn_error);
    if (!end) {
      log_instance(kWakerSpawnFailTag, owner, shell, fmt::format("{} (giving up)", spawn_error));
      set_latch(folder);
      return;
    }
    switch (*end) {
      case ChildEnd::Stopped:
        return;
      case ChildEnd::Wake: {
        // Never the command again after a wake, whatever the resolver says.
        auto woke = resolver();
        if (woke) {
          log_instance(kShellWakeTag, owner, shell, *woke);
        } else {
          log_instance(kShellWakeFailTag, owner, shell, woke.error());
        }
        return;
      }
      case ChildEnd::Crash:
        break;
    }
    ++crashes;
    if (crashes >= budget) {
      log_instance(kWakerGaveUpTag, owner, shell,
                   fmt::format("{} consecutive crash-exits (cleared by the next relink/launch)",
                               crashes));
      set_latch(folder);
      return;
    }
    sleep_unless_stopped(std::chrono::milliseconds(policy.backoff(crashes)), stop);
  }
}

// ---- the table of watchers --------------------------------------------------------------------

WatcherEntry& WatcherEntry::operator=(WatcherEntry&& other) noexcept {
  if (this != &other) {
    release();
    stop = std::move(other.stop);
    finished = std::move(other.finished);
    thread = std::move(other.thread);
  }
  return *this;
}

WatcherEntry::~WatcherEntry() { release(); }

void WatcherEntry::release() {
  if (!thread.joinable()) return;
  if (done()) {
    thread.join();
  } else {
    thread.detach();
  }
}

bool WakeWatchers::is_watching(std::string_view owner, std::string_view shell) {
  std::optional<WatcherEntry> dropped;  // joined after the lock is released
  std::lock_guard lock(lock_);
  auto it = entries_.find(Key{owner, shell});
  if (it == entries_.end()) return false;
  if (!it->second.done()) return true;
  dropped.emplace(std::move(it->second));
  entries_.erase(it);
  return false;
}

void WakeWatchers::insert(std::string owner, std::string shell, WatcherEntry entry) {
  std::optional<WatcherEntry> dropped;
  std::lock_guard lock(lock_);
  auto [it, inserted] = entries_.try_emplace(Key{std::move(owner), std::move(shell)});
  if (!inserted) dropped.emplace(std::move(it->second));
  it->second = std::move(entry);
}

void WakeWatchers::stop(const fs::path& zezava, std::string_view owner, std::string_view shell) {
  std::optional<WatcherEntry> entry;
  {
    std::lock_guard lock(lock_);
    auto it = entries_.find(Key{owner, shell});
    if (it == entries_.end()) return;
    entry.emplace(std::move(it->second));
    entries_.erase(it);
  }
  entry->stop->store(true);
  kill_waker(store::shell_path(zezava, owner, shell));
  if (entry->thread.joinable()) entry->thread.join();
}

void WakeWatchers::stop_all(const fs::path& zezava) {
  std::vector<Key> keys;
  {
    std::lock_guard lock(lock_);
    for (const auto& [key, entry] : entries_) keys.push_back(key);
  }
  for (const auto& [owner, shell] : keys) stop(zezava, owner, shell);
}

std::vector<WakeWatchers::Key> WakeWatchers::running_keys() {
  std::vector<WatcherEntry> dropped;
  std::vector<Key> keys;
  std::lock_guard lock(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.done()) {
      dropped.push_back(std::move(it->second));
      it = entries_.erase(it);
    } else {
      keys.push_back(it->first);
      ++it;
    }
  }
  return keys;
}

std::size_t WakeWatchers::count() { return running_keys().size(); }

// ---- the sweep --------------------------------------------------------------------------------

namespace {

// Starts the instance's watcher on a thread of its own; nothing (after the
// `WAKER_THREAD_FAIL` line) when the system refuses the thread.
std::optional<WatcherEntry> start_watcher(const fs::path& zezava, const std::string& owner,
                                          const std::string& shell, std::string adapter_name,
                                          runtime::Shell section, WakeCommand command,
                                          const WakerPolicy& policy) {
  WatcherEntry entry;
  entry.stop = std::make_shared<std::atomic<bool>>(false);
  entry.finished = std::make_shared<std::atomic<bool>>(false);
  try {
    entry.thread = std::thread([zezava, owner, shell, adapter_name = std::move(adapter_name),
                                section = std::move(section), command = std::move(command), policy,
                                stop = entry.stop, finished = entry.finished] {
      platform::set_current_thread_name("kiv-waker");
      // What throws ends this watcher only (logged); the brain goes on and
      // the next sweep starts a new one.
      try {
        run_watcher(zezava, owner, shell, command, policy, *stop, [&] {
          return resolve_wake(zezava, owner, shell, adapter_name, section);
        });
      } catch (const std::exception& error) {
        log_instance(kWakerThreadFailTag, owner, shell, error.what());
      }
      finished->store(true);
    });
  } catch (const std::system_error& error) {
    log_instance(kWakerThreadFailTag, owner, shell, error.what());
    return std::nullopt;
  }
  return entry;
}

}  // namespace

void reconcile(const fs::path& zezava, std::span<const runtime::RegisteredAdapter> adapters,
               const fs::path& registry_root, WakeWatchers& table, const WakerPolicy& policy) {
  // Stop what is no longer offline.
  for (const auto& [owner, shell] : table.running_keys()) {
    const auto record = store::read_shell_info(store::shell_path(zezava, owner, shell));
    if (!record || record->status != store::kShellOffline) table.stop(zezava, owner, shell);
  }
  // Start what is missing.
  for (const auto& owner : store::list_perches(zezava)) {
    for (auto& [shell, info] : store::list_shells(zezava, owner)) {
      if (info.status != store::kShellOffline) continue;
      if (table.is_watching(owner, shell)) continue;
      auto section = resolve_shell_section(adapters, registry_root, info.adapter_name);
      if (!section || !section->wake_command) continue;
      const fs::path folder = store::shell_path(zezava, owner, shell);
      if (file_exists(folder / kWakerGaveUpFile)) continue;
      kill_waker(folder);
      auto command = render_wake_argv(shell, info.adapter_name, *section->wake_command);
      if (!command) {
        log_instance(kWakerTemplateTag, owner, shell, command.error());
        continue;
      }
      auto entry = start_watcher(zezava, owner, shell, info.adapter_name, std::move(*section),
                                 std::move(*command), policy);
      if (entry) table.insert(owner, shell, std::move(*entry));
    }
  }
}

// ---- what a wake does -------------------------------------------------------------------------

namespace {

std::expected<std::string, std::string> wake_here(const fs::path& zezava, std::string_view owner,
                                                  std::string_view shell,
                                                  std::string_view adapter_name,
                                                  const runtime::Shell& section) {
  std::string note;
  const auto record = lifecycle::read_rest_record(zezava / owner);
  if (record && record->state == lifecycle::RestState::Suspended) {
    // The wake edge's cascade relaunches the owner's persistent shells,
    // this one among them when it is persistent.
    auto revived = lifecycle::on_rest_event(owner, lifecycle::RestEvent::wake(), std::nullopt,
                                            shell::home_rest_effects());
    if (!revived) return std::unexpected(fmt::format("revive owner: {}", revived.error()));
    note = "revived owner; ";
  } else if (record && record->state == lifecycle::RestState::Dormant) {
    note = "owner dormant (left in place); ";
  }
  // The check and the launch hold the instance lock (after the revive,
  // whose cascade takes it itself): two wakes of one instance at once, in
  // one process or two, launch it once.
  const fs::path folder = store::shell_path(zezava, owner, shell);
  auto lock = InstanceLock::take(folder);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto known = known_process(folder, kShellPidFile); known && platform::pid_alive(known->pid)) {
    return fmt::format("{}already relaunched pid={} (online at bind)", note, known->pid);
  }
  auto launched = launch_shell_held(*lock, zezava, owner, shell, adapter_name, section);
  if (!launched) return std::unexpected(std::move(launched.error()));
  return fmt::format("{}relaunched pid={} (online at bind)", note, *launched);
}

}  // namespace

std::expected<std::string, std::string> resolve_wake(const fs::path& zezava,
                                                     std::string_view owner,
                                                     std::string_view shell,
                                                     std::string_view adapter_name,
                                                     const runtime::Shell& section) {
  if (file_exists(store::info_path_in(zezava / owner))) {
    return wake_here(zezava, owner, shell, adapter_name, section);
  }
  const auto node = find_owner_node(owner);
  if (!node) {
    return std::unexpected(fmt::format(
        "{}:{}: no instance of the owner on any reachable node", kWakeNoReachableTag, owner));
  }
  auto forwarded = forward_wake(owner, *node);
  if (!forwarded) {
    return std::unexpected(
        fmt::format("{}:{}@{}: {}", kWakeForwardFailTag, owner, *node, forwarded.error()));
  }
  return fmt::format("{}:{}@{}: {}; this shell stays offline here", kWakeForwardedTag, owner,
                     *node, *forwarded);
}

std::optional<std::string> owner_node_in(const lifecycle::RegistrySnapshots& snapshots,
                                         std::string_view own_node, std::string_view owner) {
  const net::Instance* best = nullptr;
  for (const auto& [subnet, registry] : snapshots) {
    for (const net::Instance& row : registry.instances(owner)) {
      if (row.node == own_node || row.status == net::Status::Offline) continue;
      if (best == nullptr || row.last_active_ms.value_or(0) > best->last_active_ms.value_or(0)) {
        best = &row;
      }
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->node;
}

std::optional<std::string> find_owner_node(std::string_view owner) {
  const auto snapshots = lifecycle::load_registry_snapshots(lifecycle::registry_snapshot_dir());
  return owner_node_in(snapshots, lifecycle::own_node_id_if_present(), owner);
}

std::expected<std::string, std::string> forward_wake(std::string_view owner,
                                                     std::string_view node) {
  const auto addr = net::endpoint_addr_from_hex(node);
  if (!addr) return std::unexpected(fmt::format("no dialable address for {}", node));
  auto client = brain::BrainClient::connect(ipc::broker_socket_name(), brain::now_ms());
  if (!client) return std::unexpected(fmt::format("broker connect: {}", client.error().message));
  // The dial and the stream's opening wait no longer than the reply.
  client->set_read_deadline(lifecycle::kRestReplyBound);
  auto dialed = client->net_dial(net::endpoint_addr_to_json(*addr), std::nullopt);
  if (!dialed) return std::unexpected(fmt::format("dial: {}", dialed.error().message));

  // One id for the request and for the stream it opens, unique in this
  // process however fast forwards follow each other.
  const std::uint64_t op = brain::clock_op_id();
  const auto op_id = fmt::format("{}:wakefwd:{}", lifecycle::own_node_id_if_present(), op);
  auto reply = lifecycle::send_rest_event(*client, dialed->conn_id, owner, "wake", op_id, op);
  if (!reply) return std::unexpected(fmt::format("rest op: {}", reply.error().message));
  using Reply = lifecycle::RestReply;
  return std::visit(
      [](const auto& value) -> std::expected<std::string, std::string> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, Reply::Edge>) {
          return fmt::format("woke ({})", value.detail);
        } else if constexpr (std::is_same_v<T, Reply::NoEdge>) {
          return std::string("already awake");
        } else if constexpr (std::is_same_v<T, Reply::OtherOutcome>) {
          return std::unexpected(value.detail);
        } else {
          return std::unexpected(std::string("refused or dropped (no reply)"));
        }
      },
      reply->value);
}

// ---- the brain's sweeper ------------------------------------------------------------------------

void run_wake_sweeper(const std::atomic<bool>& stop) {
  const fs::path zezava = store::zezava_dir();
  const fs::path registry_root = store::adapters_dir();
  // Read without a word: the daemon has reported an invalid settings file.
  std::uint64_t period_ms = lifecycle::whole_ms(
      lifecycle::read_daemon_config(lifecycle::daemon_config_path()).config.pulse_period);
  if (period_ms == 0) period_ms = kDefaultSweepPeriodMs;
  auto table = WakeWatchers::create();
  while (!stop.load()) {
    // A sweep that throws (out of memory, say) is logged; the next one runs.
    try {
      const auto adapters = runtime::list_active(registry_root);
      reconcile(zezava, adapters, registry_root, *table, kServiceWakerPolicy);
    } catch (const std::exception& error) {
      log::linef("WAKE_SWEEPER", "sweep failed: {}", error.what());
    }
    sleep_unless_stopped(std::chrono::milliseconds(period_ms), stop);
  }
  table->stop_all(zezava);
}

WakeSweeper::WakeSweeper() {
  try {
    thread_ = std::thread([this] {
      platform::set_current_thread_name("kiv-wake-sweep");
      run_wake_sweeper(stop_);
    });
  } catch (const std::system_error& error) {
    log::linef("WAKE_SWEEPER", "cannot start the wake sweeper: {}", error.what());
  }
}

WakeSweeper::~WakeSweeper() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace kiv::shell
