/*
 * Connects the supervision loop to real processes and to the files in the home folder.
 * `run_supervisor` builds a `FileSupervisorEnv` and a spawn operation from one config and hands
 * both to `supervise_brain`, which calls back into them until the stop flag ends it. The
 * environment reads the ready stamp and settles the applied-state record of the stage folder; a
 * rollback is announced only after its record was settled. The spawn operation picks the
 * executable, checks a rollback binary before using it, enrolls the child in the reap job and
 * returns it as a `BrainChild`.
 */
#include "kiv/brain/brainproc.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <thread>

#include "kiv/base/log.hpp"
#include "kiv/brain/ready.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/job.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/store/epoch.hpp"
#include "kiv/store/jsonfile.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/notif.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/subnet.hpp"

namespace kiv::brain {
namespace {

constexpr std::string_view kEnvTag = "BRAIN_ENV";
constexpr std::string_view kRollbackKind = "rollback";
constexpr std::string_view kUpdateIssuer = "kiv-update";

// A brain child held through the platform's child handle. Releasing it gives
// the process to the background reaper: no kill, and no zombie left behind.
// Killing it reaps its job, which ends the brain and all it started.
class ProcessBrainChild final : public BrainChild {
 public:
  // `job` may be null; `kill` then ends the brain process alone.
  ProcessBrainChild(platform::Child child, std::shared_ptr<const brain::ReapJob> job)
      : child_(std::move(child)), job_(std::move(job)) {}
  ProcessBrainChild(const ProcessBrainChild&) = delete;
  ProcessBrainChild& operator=(const ProcessBrainChild&) = delete;
  ~ProcessBrainChild() override { (void)std::move(child_).detach(); }

  // Keeps three answers apart: a failed query is the error, an empty optional means the child
  // still runs, and a `BrainExit` means it ended. The cast keeps the low 32 bits of the exit code,
  // so -1 becomes 4294967295, which `exit_status_text` prints in hex because its top bit is set.
  std::expected<std::optional<BrainExit>, std::string> poll() override {
    auto status = child_.try_wait();
    if (!status) return std::unexpected(status.error().message);
    if (!*status) return std::optional<BrainExit>{};
    BrainExit exit;
    if ((*status)->code) exit.code = static_cast<std::uint32_t>(*(*status)->code);
    exit.signal = (*status)->signal;
    return exit;
  }
  void kill() override {
    // Ends every current member of the shared job, not just this child's process. The direct kill
    // that follows is what ends a brain that has no job.
    if (job_) brain::reap_job_terminate(*job_);
    (void)child_.kill();
  }
  void wait() override { (void)child_.wait(); }

 private:
  platform::Child child_;
  // Shared ownership, because closing the job ends its members: the job must stay open at least as
  // long as this handle.
  std::shared_ptr<const brain::ReapJob> job_;
};

std::optional<std::string> read_stamp(const fs::path& stamp) {
  auto text = platform::read_file(stamp);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The notification context of the current home folder, read when needed.
std::optional<RollbackNotifContext> home_notif_context() {
  auto identity = store::read_node_identity();
  // A notification row needs the node id, so without an identity there is no context, and
  // `rollback` logs that instead.
  if (!identity) return std::nullopt;
  const auto subnets = store::load_json_store<store::SubnetStore>(store::subnet_json_path(), {},
                                                                   store::OnDamaged::keep);
  // The first listed subnet names the notification; with no subnets the name stays empty.
  return RollbackNotifContext{
      .notifs_db = store::notifs_db_path(),
      .epoch = store::epoch_path(),
      .node_id = proto::public_key_hex(identity->public_key()),
      .subnet = subnets.subnets.empty() ? std::string() : subnets.subnets.front().name,
  };
}

}  // namespace

// ---- the rollback notification ---------------------------------------------------------

std::string rollback_notif_text(std::uint64_t quarantine_version, std::uint64_t running_version) {
  // For versions 8 and 7 the first line reads "update v8 failed to come up — rolled back to v7,
  // quarantined".
  return fmt::format(
      "update v{} failed to come up \u2014 rolled back to v{}, quarantined\n"
      "the daemon is healthy on the previous version (auto-rollback)",
      quarantine_version, running_version);
}

std::expected<void, std::string> raise_rollback_notif(std::uint64_t quarantine_version,
                                                      std::uint64_t running_version,
                                                      const RollbackNotifContext& context) {
  auto notifs = store::open_notifs_db(context.notifs_db);
  if (!notifs) return std::unexpected(notifs.error().message);
  auto epoch = store::read_epoch(context.epoch);
  auto row = store::create_notif(*notifs, context.node_id, epoch, context.subnet, kRollbackKind,
                                 kUpdateIssuer,
                                 rollback_notif_text(quarantine_version, running_version));
  if (!row) return std::unexpected(row.error().message);
  return {};
}

// ---- the environment over files -------------------------------------------------------------

std::optional<store::AppliedRecord> FileSupervisorEnv::applied_record() {
  return store::applied_state(files_.stage_dir);
}

std::optional<std::uint64_t> FileSupervisorEnv::ready_generation() {
  return ready_generation_at(files_.ready_stamp);
}

// Generations start at 0 again with each supervisor, so a stamp left by an earlier daemon could
// carry the number of a new child and pass for its readiness. A stamp that is already absent
// counts as success; other failures are logged, since the interface reports none.
void FileSupervisorEnv::clear_ready() {
  auto removed = platform::remove_file(files_.ready_stamp);
  if (!removed && removed.error().kind != platform::FsErrorKind::not_found) {
    log::linef(kEnvTag, "cannot remove the ready stamp {}: {}", files_.ready_stamp.string(),
               removed.error().message);
  }
}

void FileSupervisorEnv::promote(std::uint64_t version) {
  // The settle has three results: an error, false when `version` is no longer the pending one, and
  // true when the record was changed. The applied version is noted only after true, so a candidate
  // that a newer apply replaced does not overwrite it.
  auto settled = store::settle_applied_state(files_.stage_dir, version, store::Applied{version});
  if (!settled) {
    log::linef(kEnvTag, "cannot record the promotion of v{}: {}", version,
               settled.error().message);
  } else if (!*settled) {
    log::linef(kEnvTag, "v{} is no longer pending; its promotion is not recorded", version);
  } else if (auto noted = store::record_applied_version(files_.stage_dir, version); !noted) {
    // The next apply then takes its prior version as its own minus 1.
    log::linef(kEnvTag, "cannot record v{} as the applied version: {}", version,
               noted.error().message);
  }
}

void FileSupervisorEnv::rollback(std::uint64_t quarantine_version, std::uint64_t running_version,
                                 const fs::path& rollback_binary) {
  // Settled before anything is announced: a failed write or a replaced record returns early, so no
  // notification tells of a rollback that was not recorded.
  auto settled = store::settle_applied_state(
      files_.stage_dir, quarantine_version,
      store::RolledBack{quarantine_version, running_version, rollback_binary.string()});
  if (!settled) {
    log::linef(kEnvTag, "cannot record the rollback of v{}: {}", quarantine_version,
               settled.error().message);
    return;
  }
  if (!*settled) {
    // A newer apply replaced the record: there is no rollback to announce.
    log::linef(kEnvTag, "v{} is no longer pending; its rollback is not recorded",
               quarantine_version);
    return;
  }
  // A configured `raise_rollback` replaces the built-in notification entirely; even when it fails,
  // the database path below is not tried.
  if (files_.raise_rollback) {
    if (auto raised = files_.raise_rollback(quarantine_version, running_version); !raised) {
      log::linef(kEnvTag, "cannot raise the rollback notification: {}", raised.error());
    }
    return;
  }
  // The context is asked for at this moment rather than at start-up, so it reflects the identity
  // and subnets as they are when the rollback happens.
  const auto context = files_.notif ? files_.notif() : std::nullopt;
  if (!context) {
    log::linef(kEnvTag, "no node identity: the rollback of v{} raises no notification",
               quarantine_version);
    return;
  }
  if (auto raised = raise_rollback_notif(quarantine_version, running_version, *context); !raised) {
    log::linef(kEnvTag, "cannot raise the rollback notification: {}", raised.error());
  }
}

std::optional<std::string> FileSupervisorEnv::ready_exe_hash() {
  auto text = read_stamp(files_.ready_stamp);
  if (!text) return std::nullopt;
  // Qualified because the member of the same name would otherwise hide the free function that
  // parses the text.
  return brain::ready_exe_hash(*text);
}

std::optional<std::string> FileSupervisorEnv::artifact_hash(std::uint64_t version) {
  // With no hash source the answer is none, which `bytes_gate` reports as Unverified, not as
  // Mismatch.
  if (!files_.artifact_hash) return std::nullopt;
  return files_.artifact_hash(version);
}

// ---- starting brain children -------------------------------------------------------------------

bool is_rollback_binary_of(const fs::path& candidate, const fs::path& exe) {
  const std::string name = candidate.filename().string();
  // Searches from the end, so an earlier ".old-" in the name does not matter. In "kiv.old-12" the
  // mark is at 3, and skipping its 5 characters leaves "12", giving version 12.
  const auto mark = name.rfind(".old-");
  if (mark == std::string::npos) return false;
  const std::string_view digits = std::string_view(name).substr(mark + 5);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  std::uint64_t version = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  // Catches numbers beyond 64 bits: 99999999999999999999 passes the digit test but is out of range
  // here.
  if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
  // Compared with the name the apply step gives, so "old-07" or another
  // folder never passes.
  return store::rollback_binary_path(exe, version).lexically_normal() ==
         candidate.lexically_normal();
}

// The returned operation owns its copy of the path and a share of the job, so it can outlive this
// call. Each failure comes back as error text before a process exists.
SpawnFn process_spawn(std::optional<fs::path> canonical,
                      std::shared_ptr<const brain::ReapJob> reap_job) {
  return [canonical = std::move(canonical), reap_job = std::move(reap_job)](
             std::uint64_t generation, StartReason reason, const std::optional<fs::path>& rollback_exe)
             -> std::expected<std::unique_ptr<BrainChild>, std::string> {
    if (rollback_exe) {
      // Passing no rollback binary yields the default brain executable, the one whose name and
      // folder the rollback path must fit.
      auto own = select_brain_exe(std::nullopt, canonical);
      if (!own) return std::unexpected(own.error());
      if (!is_rollback_binary_of(*rollback_exe, *own)) {
        return std::unexpected(fmt::format("refusing to run {}: not a rollback binary beside {}",
                                           rollback_exe->string(), own->string()));
      }
    }
    // A rollback binary starts from the very file checked: a regular file,
    // opened without following a link.
    std::optional<platform::OpenedExecutable> checked;
    // `checked` is declared outside this block so that the opened file is still held when the
    // child is spawned below.
    if (rollback_exe) {
      auto opened = platform::OpenedExecutable::open(*rollback_exe);
      if (!opened) {
        return std::unexpected(fmt::format("refusing to run {}: {}", rollback_exe->string(), opened.error().message));
      }
      checked.emplace(std::move(*opened));
    }
    auto exe = select_brain_exe(rollback_exe, canonical);
    if (!exe) return std::unexpected(exe.error());
    // A bare name would be looked up on PATH; the brain is always a file we name.
    if (!exe->has_parent_path()) *exe = fs::path(".") / *exe;
    platform::Command command{
        .program = exe->string(),
        .args = brain_child_args(generation, reason),
        .stdin_mode = platform::Stdio::pipe,
        .stdout_mode = platform::Stdio::inherit,
        .stderr_mode = platform::Stdio::inherit,
    };
    if (checked) checked->use_in(command);
    // Must come before the spawn: the brain's own children inherit the membership, so one started
    // before enrollment would escape the reap.
    if (reap_job) brain::enroll_in_reap_job(*reap_job, command);
    auto child = platform::Child::spawn(command);
    if (!child) return std::unexpected(child.error().message);
    return std::make_unique<ProcessBrainChild>(std::move(*child), reap_job);
  };
}

SupervisorConfig default_supervisor_config() {
  const auto home = store::home_dir();
  std::optional<fs::path> canonical;
  // When this lookup fails the path stays empty, and `select_brain_exe` looks up the running
  // executable at each start instead.
  if (auto exe = platform::current_exe()) canonical = std::move(*exe);
  return SupervisorConfig{
      .options = {.floor = kDefaultFloor, .trial_timeout = kDefaultTrialTimeout},
      .files =
          {
              .stage_dir = home / store::kUpdateStageDir,
              .ready_stamp = home / kReadyStampFile,
              .notif = home_notif_context,
              .artifact_hash = {},
          },
      .canonical_exe = std::move(canonical),
  };
}

void run_supervisor(const SupervisorConfig& config, const RestartHandle& restart,
                    const std::atomic<bool>& stop) {
  // Lives on this stack frame, which is enough because `supervise_brain` uses it by reference and
  // returns only once the loop has ended.
  FileSupervisorEnv env(config.files);
  supervise_brain(stop, restart, config.options, env, process_spawn(config.canonical_exe, config.reap_job),
                  SupervisorClock::real());
}

}  // namespace kiv::brain
