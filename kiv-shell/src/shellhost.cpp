/*
 * Starts, binds and closes the programs behind shell instances, keeping the pid file, link token
 * and status record in step. A launch clears away the previous program, parks a fresh token and
 * starts the new one directly or through the broker; the record turns online only when that
 * program comes back with its token. A close retires the token and turns the record offline, or
 * removes an ephemeral instance altogether. These steps run under the instance's lock, taken here
 * or already held by the caller of a "held" variant. The rest cascade and settle_ended_shells
 * apply the same rules to many instances.
 */
#include "kiv/shell/shellhost.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "kiv/brain/client.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/lifecycle/driver_stop.hpp"
#include "kiv/shell/instance.hpp"
#include "kiv/shell/linktoken.hpp"
#include "kiv/shell/shellchan.hpp"
#include "kiv/shell/shellspool.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/runtime/template.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/shellinfo.hpp"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a launch waits for the broker's "spawned".
constexpr std::chrono::milliseconds kBrokerSpawnDeadline{10'000};
// How long launch and close wait for an ended program to be gone, and how
// often they look.
constexpr int kGoneChecks = 40;
// With 40 checks this bounds a wait for an ended program at about 2 seconds.
constexpr std::chrono::milliseconds kGonePoll{50};
// The longest grace a close gives a program, whatever its manifest asks:
// the closing thread (an agent's pulse driver, on a rest edge) waits it out.
constexpr std::uint64_t kGraceCapMs = 60'000;

// ---- one operation per instance at a time --------------------------------------------------

// The instance lock for an operation on `folder`; none when there is no such
// folder (the operation then fails as it would without one, and no lock file
// is made for an instance that does not exist).
std::expected<std::optional<InstanceLock>, std::string> lock_existing(const fs::path& folder) {
  // The result has three forms: an error when the lock cannot be had, an empty optional when there
  // is no folder, and a held lock. Callers test only for the error and must keep the value alive
  // until the operation is done.
  std::error_code error;
  if (!fs::is_directory(folder, error)) return std::optional<InstanceLock>{};
  auto lock = InstanceLock::take(folder);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return std::optional<InstanceLock>(std::move(*lock));
}

// ---- the recorded program ---------------------------------------------------------------------

// True while the process that `shell.pid` named is alive and still that
// process (not a stranger that took its id since).
bool still_runs(const KnownProcess& known) {
  // A live pid is not enough, since the system may have given it to another process. The identity
  // taken when the file was read has to match as well.
  return platform::pid_alive(known.pid) && platform::process_identity(known.pid) == known.identity;
}

// Waits up to 40 looks, 50 ms apart, for the process to be gone; true when it is.
bool wait_gone(const KnownProcess& known) {
  for (int i = 0; i < kGoneChecks; ++i) {
    if (!still_runs(known)) return true;
    platform::sleep_for(kGonePoll);
  }
  // One more look after the last sleep, so a process that ended during it still counts as gone.
  return !still_runs(known);
}

// Ends the program an earlier launch recorded, so a launch never leaves a
// second copy running that no close could reach any more.
void end_recorded_program(const fs::path& folder) {
  // The process is noted before the kill, so the wait below watches that very process. With no
  // running program on record there is nothing to end, and a leftover pid file is not touched
  // here.
  const auto known = known_process(folder, kShellPidFile);
  if (!known) return;
  kill_shell_pid(folder);
  // The file goes only once the process is seen to be gone.
  if (wait_gone(*known)) remove_pid_file(folder, kShellPidFile);
}

// ---- launch steps, under the instance's lock -------------------------------------------------

std::expected<ShellSpawn, std::string> prepare_locked(const fs::path& folder,
                                                      std::string_view instance,
                                                      std::string_view adapter_name,
                                                      const runtime::Shell& shell) {
  // Common first half of every launch, and the order matters. The old waker and the old program
  // are dealt with before a new token is parked, because the new token takes the place of the one
  // the old program was started with.
  kill_waker(folder);
  rearm_waker(folder);
  end_recorded_program(folder);

  // Parked before anything is started: a program may bind as soon as it runs, and the lookup by
  // token must find it then. Since each launch mints its own token, one from an earlier launch no
  // longer verifies.
  auto token = proto::mint_link_token();
  if (auto parked = park_link_token(folder, token); !parked) {
    return std::unexpected(fmt::format("park token: {}", parked.error().message));
  }
  // The token is offered to the spawn template too, so a manifest can place it among the
  // arguments.
  auto argv =
      runtime::render_argv(shell.spawn, shell_template_variables(instance, adapter_name, token));
  if (!argv) return std::unexpected(argv.error().message());
  // Both launch paths take the first element as the program without a further test, so an empty
  // command has to stop here.
  if (argv->empty()) return std::unexpected(std::string(kEmptySpawnCommand));
  return ShellSpawn{std::move(*argv), std::move(token)};
}

// Last step of both launch paths. The pid is passed through on success, so its result can be
// returned as the launch's own. Later closes and launches find the program through this file.
std::expected<std::uint32_t, std::string> record_pid(const fs::path& folder, std::uint32_t pid) {
  if (auto written = write_pid_file(folder, kShellPidFile, pid); !written) {
    return std::unexpected(fmt::format("record pid: {}", written.error().message));
  }
  return pid;
}

// Starts the program as a detached process of its own, with no broker in between. A command of
// "lamp", "--id", "a1" runs "lamp" with the arguments "--id" and "a1". The token is also passed in
// the environment, whether or not the template uses it.
std::expected<std::uint32_t, std::string> launch_direct_locked(const fs::path& folder,
                                                               std::string_view instance,
                                                               std::string_view adapter_name,
                                                               const runtime::Shell& shell) {
  auto prepared = prepare_locked(folder, instance, adapter_name, shell);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  platform::Command command;
  command.program = prepared->argv.front();
  command.args.assign(prepared->argv.begin() + 1, prepared->argv.end());
  command.env.push_back(proto::link_token_env(prepared->link_token));
  auto pid = lifecycle::spawn_detached_no_inherit(command);
  if (!pid) {
    return std::unexpected(fmt::format("spawn {}: {}", command.program, pid.error().message));
  }
  return record_pid(folder, *pid);
}

// Same preparation as the direct launch, but the broker starts the program in a terminal session.
// The session is named after owner and instance.
std::expected<std::uint32_t, std::string> launch_via_broker_locked(
    std::string_view socket, const fs::path& folder, std::string_view owner,
    std::string_view instance, std::string_view adapter_name, const runtime::Shell& shell) {
  auto prepared = prepare_locked(folder, instance, adapter_name, shell);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto client = brain::BrainClient::connect(socket, brain::now_ms());
  if (!client) return std::unexpected(fmt::format("broker connect: {}", client.error().message));
  // Set once the connection stands, so it limits the wait for the broker's answer to 10 seconds.
  client->set_read_deadline(kBrokerSpawnDeadline);

  ipc::SpawnReq request;
  request.program = prepared->argv.front();
  request.args.assign(prepared->argv.begin() + 1, prepared->argv.end());
  request.rows = kShellSessionRows;
  request.cols = kShellSessionCols;
  request.endpoint = shell_session_name(owner, instance);
  request.env.insert(proto::link_token_env(prepared->link_token));
  auto spawned = client->spawn(request);
  if (!spawned) return std::unexpected(fmt::format("broker spawn: {}", spawned.error().message));
  return record_pid(folder, spawned->pid.value_or(0));
}

// The folder of a launch, or the refusal of a reference that names none.
std::expected<fs::path, std::string> launch_folder(const fs::path& zezava, std::string_view owner,
                                                   std::string_view instance) {
  // Every launch entry point gets its folder here, which checks the reference before a lock is
  // taken or a token written.
  auto folder = instance_folder(zezava, owner, instance);
  if (!folder) return std::unexpected(fmt::format("park token: {}", folder.error()));
  return folder;
}

// Queues the close notice stamped for the running generation, and hands it
// to a "stdin" shell at once. Best effort: nothing here stops the close.
void send_close_frame(const fs::path& zezava, const fs::path& folder, std::string_view owner,
                      std::string_view instance, const runtime::Shell& section,
                      const lifecycle::LauncherOptions& launcher) {
  // A shell whose manifest sets no closing text gets no notice.
  if (!section.pre_close) return;
  // The notice is stamped with the token of the program now running, so this has to happen before
  // the close deletes the token file.
  const auto token = parked_link_token(folder);
  if (!token) return;
  const auto frame = proto::stamp_frame(proto::link_key(*token), shell_close_frame(owner, *section.pre_close));
  (void)enqueue_shell_frame(zezava, owner, instance, frame);
  // For other shells the frame is left in the spool.
  if (section.command_receipt == runtime::CommandReceipt::Stdin) {
    (void)flush_shell_spool(zezava, owner, instance, launcher);
  }
}

}  // namespace

// ---- launch ---------------------------------------------------------------------------------

runtime::Variables shell_template_variables(std::string_view instance,
                                            std::string_view adapter_name, std::string_view token) {
  // These keys are the names a manifest's spawn template can refer to; renaming one would break
  // the templates that use it.
  return {{"id", std::string(instance)},
          {"adapter_name", std::string(adapter_name)},
          {"link_token", std::string(token)}};
}

namespace {

// Launch once the instance's lock is held (or the instance has no folder).
std::expected<std::uint32_t, std::string> launch_locked(const fs::path& folder, std::string_view owner,
                                                        std::string_view instance,
                                                        std::string_view adapter_name,
                                                        const runtime::Shell& shell,
                                                        const ShellHostOptions& options) {
  // Only a shell that reads commands on stdin goes through the broker, and the daemon is brought
  // up first for it. All others are started directly. Receipt over http never gets here from
  // launch_shell or launch_shell_held, which turn it down beforehand.
  if (shell.command_receipt == runtime::CommandReceipt::Stdin) {
    if (auto running = lifecycle::ensure_daemon_running(options.launcher); !running) {
      return std::unexpected(fmt::format("daemon start: {}", running.error().message));
    }
    return launch_via_broker_locked(ipc::broker_socket_name(), folder, owner, instance, adapter_name,
                                    shell);
  }
  return launch_direct_locked(folder, instance, adapter_name, shell);
}

// Close once the instance's lock is held (or the instance has no folder).
std::expected<CloseOutcome, std::string> close_locked(const fs::path& zezava, const fs::path& folder,
                                                      std::string_view owner, std::string_view instance,
                                                      const std::optional<runtime::Shell>& section,
                                                      const ShellHostOptions& options) {
  // Read before anything is ended, because the later wait needs the pid and identity from the
  // file.
  const auto known = known_process(folder, kShellPidFile);
  // A program that has already ended gets neither notice nor grace; the close goes straight to the
  // cleanup.
  if (known && still_runs(*known)) {
    if (section) send_close_frame(zezava, folder, owner, instance, *section, options.launcher);
    // The clock is looked at first, then the program: one that has already
    // ended never waits out the grace.
    const auto grace_ms =
        section ? std::min(section->close_timeout_ms.value_or(0), kGraceCapMs) : 0;
    // A manifest that asks for 90000 ms gets 60000. One that sets no timeout, or an adapter that
    // no longer resolves, gets 0, and the loop below does not run.
    const auto deadline = Clock::now() + std::chrono::milliseconds(grace_ms);
    // A driver being stopped (its agent un-hosted) gives up the grace.
    for (auto now = Clock::now(); now < deadline && still_runs(*known) && !lifecycle::driver_stop_requested();
         now = Clock::now()) {
      // Sleeps 50 ms or whatever is left, so a grace of 120 ms is waited out in steps of about 50,
      // 50 and 20. Rounding up keeps a remainder below one millisecond from becoming a sleep of
      // zero that would spin.
      platform::sleep_for(std::min<std::chrono::milliseconds>(
          kGonePoll, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    }
  }

  // Runs whether or not the program left by itself during the grace. The waker goes too, so that
  // it does not act for a closed instance.
  kill_shell_pid(folder);
  kill_waker(folder);
  if (known) (void)wait_gone(*known);
  // Removing the pid file and the token ends this generation: verify_link fails from here on, so a
  // late bind by the old program finds nothing.
  remove_pid_file(folder, kShellPidFile);
  (void)platform::remove_file(folder / kLinkTokenFile);
  // Hubs are optional. A caller that passes none leaves pending drives and tunnels alone.
  if (options.hubs) {
    options.hubs->drive_clear(owner, instance);
    options.hubs->tunnel_clear(owner, instance);
  }

  // An ephemeral instance is removed as a whole, so there is no record left to turn offline.
  // Without a section the instance counts as lasting and keeps its record.
  if (section && section->ephemeral) {
    if (auto removed = store::remove_shell(zezava, owner, instance); !removed) {
      return std::unexpected(fmt::format("ephemeral teardown: {}", removed.error().to_string()));
    }
    return CloseOutcome::TornDown;
  }
  auto record = store::read_shell_info(folder);
  if (!record) {
    return std::unexpected(fmt::format("{}: shell record unreadable at close", instance));
  }
  // Written last. Whoever reads offline under the lock can rely on the steps above having been
  // carried out.
  record->status = std::string(store::kShellOffline);
  if (auto saved = store::save_shell_info(folder, *record); !saved) {
    return std::unexpected(fmt::format("flip offline: {}", saved.error().message));
  }
  return CloseOutcome::Offline;
}

}  // namespace

// Refuses http receipt before touching the instance, then takes the lock and launches. Returns the
// pid of the started program; it may not have bound yet, so the record can still say offline.
std::expected<std::uint32_t, std::string> launch_shell(
    const fs::path& zezava, std::string_view owner, std::string_view instance,
    std::string_view adapter_name, const runtime::Shell& shell, const ShellHostOptions& options) {
  if (shell.command_receipt == runtime::CommandReceipt::Http) {
    return std::unexpected(std::string(kHttpRefused));
  }
  auto folder = launch_folder(zezava, owner, instance);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto lock = lock_existing(*folder);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return launch_locked(*folder, owner, instance, adapter_name, shell, options);
}

// For callers that had to decide something under the lock before launching. The lock parameter is
// not used; it only makes the caller show one. It has to belong to this same instance, which is
// not checked here.
std::expected<std::uint32_t, std::string> launch_shell_held(
    const InstanceLock& /*held*/, const fs::path& zezava, std::string_view owner,
    std::string_view instance, std::string_view adapter_name, const runtime::Shell& shell,
    const ShellHostOptions& options) {
  if (shell.command_receipt == runtime::CommandReceipt::Http) {
    return std::unexpected(std::string(kHttpRefused));
  }
  auto folder = launch_folder(zezava, owner, instance);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return launch_locked(*folder, owner, instance, adapter_name, shell, options);
}

// Does all of a launch except the start: the recorded program is ended, the token is replaced, and
// the caller gets the command line and token to start the program itself. No pid is recorded, and
// the lock is released on return.
std::expected<ShellSpawn, std::string> prepare_shell_spawn(const fs::path& zezava,
                                                           std::string_view owner,
                                                           std::string_view instance,
                                                           std::string_view adapter_name,
                                                           const runtime::Shell& shell) {
  auto folder = launch_folder(zezava, owner, instance);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto lock = lock_existing(*folder);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return prepare_locked(*folder, instance, adapter_name, shell);
}

// Launches through the broker at a given socket, whatever the shell's receipt. Unlike launch_shell
// it neither starts the daemon nor turns down http receipt, so both are up to the caller.
std::expected<std::uint32_t, std::string> launch_via_broker(
    std::string_view socket, const fs::path& zezava, std::string_view owner,
    std::string_view instance, std::string_view adapter_name, const runtime::Shell& shell) {
  auto folder = launch_folder(zezava, owner, instance);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto lock = lock_existing(*folder);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return launch_via_broker_locked(socket, *folder, owner, instance, adapter_name, shell);
}

// Finds which owner and instance a token belongs to by trying it against every instance of every
// perch, so the cost grows with their number. Takes no lock, so the answer may be out of date by
// the time it is used.
std::optional<std::pair<std::string, std::string>> find_by_token(const fs::path& zezava,
                                                                 std::string_view token) {
  if (token.empty()) return std::nullopt;
  for (auto& owner : store::list_perches(zezava)) {
    for (auto& instance : store::list_shells(zezava, owner)) {
      if (verify_link(zezava, owner, instance.name, token)) {
        return std::pair{std::move(owner), std::move(instance.name)};
      }
    }
  }
  return std::nullopt;
}

// Turns an instance online for the program that presents its token. The search runs without a
// lock; the token is then verified a second time under it, before the record changes. Without
// that, a close between the two steps could be followed by a bind that marks the closed shell
// online.
std::optional<std::pair<std::string, std::string>> bind_by_token(const fs::path& zezava,
                                                                 std::string_view token,
                                                                 std::chrono::milliseconds wait) {
  auto found = find_by_token(zezava, token);
  if (!found) return std::nullopt;
  const auto folder = store::shell_path(zezava, found->first, found->second);
  // A close in another process holds the lock from its first step to the
  // record's "offline"; a bind that does not get it in time binds nothing,
  // and the shell asks again.
  auto lock = InstanceLock::take(folder, wait);
  if (!lock) return std::nullopt;
  // A close that ran since the lookup has retired the token.
  if (!verify_link(zezava, found->first, found->second, token)) return std::nullopt;
  auto record = store::read_shell_info(folder);
  if (!record) return std::nullopt;
  record->status = std::string(store::kShellOnline);
  // A pair is returned only after the record was saved, so a caller that gets one knows that it
  // says online.
  if (!store::save_shell_info(folder, *record)) return std::nullopt;
  return found;
}

// ---- close ------------------------------------------------------------------------------------

std::expected<CloseOutcome, std::string> close_shell(const fs::path& zezava, std::string_view owner,
                                                     std::string_view instance,
                                                     const std::optional<runtime::Shell>& section,
                                                     const ShellHostOptions& options) {
  // Checks the reference, takes the lock if the folder exists and leaves the rest to close_locked.
  auto checked = instance_folder(zezava, owner, instance);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto lock = lock_existing(*checked);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return close_locked(zezava, *checked, owner, instance, section, options);
}

// For callers already under the instance's lock, such as the rest cascade; close_shell would try
// to take it again.
std::expected<CloseOutcome, std::string> close_shell_held(
    const InstanceLock& /*held*/, const fs::path& zezava, std::string_view owner,
    std::string_view instance, const std::optional<runtime::Shell>& section,
    const ShellHostOptions& options) {
  auto checked = instance_folder(zezava, owner, instance);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return close_locked(zezava, *checked, owner, instance, section, options);
}

// Turns offline the shells whose record still says online although their program ended without a
// close. Returns how many records were changed. The token stays parked, so a later command can
// still pass its check and wake a persistent shell.
std::size_t settle_ended_shells(const fs::path& zezava) {
  std::size_t turned = 0;
  for (const auto& owner : store::list_perches(zezava)) {
    for (const auto& [instance, info] : store::list_shells(zezava, owner)) {
      // A first filter on the listing, which saves taking a lock for shells that are not online.
      if (info.status != store::kShellOnline) continue;
      const fs::path folder = store::shell_path(zezava, owner, instance);
      // An instance in another operation is left to it: that operation
      // settles the record itself.
      auto lock = InstanceLock::take(folder, kBindLockWait);
      if (!lock) continue;
      // A shell with no pid file is left as it is, since there is no recorded program to judge by.
      if (!platform::file_status(folder / kShellPidFile)) continue;
      // The recorded program still runs, so online is right.
      if (known_process(folder, kShellPidFile)) continue;
      auto record = store::read_shell_info(folder);
      // Repeated on a fresh record, because a close may have finished between the listing and the
      // lock.
      if (!record || record->status != store::kShellOnline) continue;
      remove_pid_file(folder, kShellPidFile);
      record->status = std::string(store::kShellOffline);
      if (store::save_shell_info(folder, *record)) ++turned;
    }
  }
  return turned;
}

// ---- the rest cascade -------------------------------------------------------------------------

std::optional<runtime::Shell> resolve_shell_section(
    std::span<const runtime::RegisteredAdapter> records, const fs::path& adapters_root,
    std::string_view adapter_name) {
  // An adapter that is gone or not a shell gives no section. A close still works without one, with
  // no notice and no grace, while a relaunch needs it.
  auto manifest = runtime::resolve_in(records, adapters_root, adapter_name);
  if (!manifest || manifest->adapter.kind != runtime::AdapterKind::Shell) return std::nullopt;
  return std::move(manifest->shell);
}

std::vector<std::string> rest_cascade_shell(const fs::path& zezava, std::string_view owner,
                                            std::span<const runtime::RegisteredAdapter> records,
                                            const fs::path& adapters_root, bool close,
                                            bool relaunch, const ShellHostOptions& options) {
  // Collects one line per failure and carries on with the next instance, so an empty result means
  // that nothing failed, not that nothing was done.
  std::vector<std::string> lines;
  if (!close && !relaunch) return lines;
  for (const auto& [instance, listed] : store::list_shells(zezava, owner)) {
    const auto section = resolve_shell_section(records, adapters_root, listed.adapter_name);
    const bool may_close = close && listed.status == store::kShellOnline;
    // Only persistent shells come back. An adapter that no longer resolves has no section and so
    // cannot be relaunched.
    const bool may_launch = relaunch && listed.status == store::kShellOffline && section && section->persistent;
    // Skips the lock for instances the edge does not concern.
    if (!may_close && !may_launch) continue;
    const char* step = may_close ? "close" : "relaunch";
    auto folder = instance_folder(zezava, owner, instance);
    if (!folder) {
      lines.push_back(fmt::format("{}: {}: {}", instance, step, folder.error()));
      continue;
    }
    // The decision is taken again on the record as it stands under the
    // lock: a bind or a close in between changes what the edge asks for.
    auto lock = InstanceLock::take(*folder);
    if (!lock) {
      lines.push_back(fmt::format("{}: {}: {}", instance, step, lock.error()));
      continue;
    }
    const auto info = store::read_shell_info(*folder);
    if (!info) continue;  // torn down meanwhile
    // The two branches exclude each other: with both flags set, an online shell is closed and an
    // offline persistent one is launched, but a shell closed here is not started again in the same
    // call.
    if (close && info->status == store::kShellOnline) {
      if (auto closed = close_shell_held(*lock, zezava, owner, instance, section, options); !closed) {
        lines.push_back(fmt::format("{}: close: {}", instance, closed.error()));
      }
    } else if (relaunch && info->status == store::kShellOffline && section && section->persistent) {
      if (auto launched =
              launch_shell_held(*lock, zezava, owner, instance, info->adapter_name, *section, options);
          !launched) {
        lines.push_back(fmt::format("{}: relaunch: {}", instance, launched.error()));
      }
    }
  }
  return lines;
}

// Runs the cascade on this home's own store. The active adapters are listed once and used for all
// of the owner's instances.
std::vector<std::string> rest_cascade_in_home(std::string_view owner, bool close, bool relaunch,
                                              const ShellHostOptions& options) {
  const fs::path root = store::adapters_dir();
  const auto records = runtime::list_active(root);
  return rest_cascade_shell(store::zezava_dir(), owner, records, root, close, relaunch, options);
}

}  // namespace kiv::shell
