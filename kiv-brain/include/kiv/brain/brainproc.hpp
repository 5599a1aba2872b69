// The brain supervisor as the daemon runs it.
//
// `run_supervisor` runs `supervise_brain` with real processes: each spawn
// starts `<exe> daemon brain --generation N --start-reason R` through the
// platform's child facility, the executable chosen by `select_brain_exe`
// from the canonical path captured when the supervisor is set up. The update
// state lives in files (`FileSupervisorEnv`): the applied-state record in the
// update stage folder, the ready stamp in the home folder, and the rollback
// notification in the node's notification store.
//
// A rollback binary named by the applied-state record is run only when it is
// the `<exe>.old-N` file beside the canonical executable: a path read from a
// file is never run unchecked, so such a spawn fails instead.
//
// Each brain is enrolled in the daemon's reap job before it starts, and when
// the supervisor ends a brain (a stop, a planned restart, a failed trial) the
// job is reaped: the brain and everything it started end together. A brain
// that ends by itself leaves what it started to the next brain.
//
// The brain child keeps a pipe from the daemon as its standard input and
// watches it: its end means the daemon is gone, and the brain ends too. It
// also asks to be killed when the daemon's supervisor thread ends, so a
// daemon that dies takes its brain along at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kiv/brain/supervisor.hpp"
#include "kiv/brain/reap.hpp"

namespace kiv::brain {

// Where a rollback notification is stored and under which origin and target.
struct RollbackNotifContext {
  fs::path notifs_db{};   // the node's notification store
  fs::path epoch{};       // the node epoch counter that numbers notifications
  std::string node_id{};  // the origin: the node id that prefixes the notification id
  std::string subnet{};   // the target subnet
};

// The text of the rollback notification.
std::string rollback_notif_text(std::uint64_t quarantine_version, std::uint64_t running_version);

// Stores the rollback notification (kind "rollback", from "kiv-update") in
// the context's store. The error is the store's message.
[[nodiscard]] std::expected<void, std::string> raise_rollback_notif(
    std::uint64_t quarantine_version, std::uint64_t running_version,
    const RollbackNotifContext& context);

// The staged artifact's hash of a version, or none.
using ArtifactHashFn = std::function<std::optional<std::string>(std::uint64_t version)>;

// The notification context as it stands when a rollback happens (the node
// may get its identity or a subnet after the supervisor was set up); none
// when there is nowhere to raise it.
using NotifContextFn = std::function<std::optional<RollbackNotifContext>()>;

// Raises the rollback notification through the notification service (which
// sits above this package); the error is its text.
using RaiseRollbackFn =
    std::function<std::expected<void, std::string>(std::uint64_t quarantine_version, std::uint64_t running_version)>;

struct SupervisorFiles {
  fs::path stage_dir{};            // holds "applied-state.json"
  fs::path ready_stamp{};          // "brain.ready"
  NotifContextFn notif{};          // empty: a rollback raises no notification
  RaiseRollbackFn raise_rollback{};  // set: raises it in place of storing it through `notif`
  ArtifactHashFn artifact_hash{};  // empty: no hash at hand
};

// The production supervisor environment over files. Failed writes are
// logged ("BRAIN_ENV: ...") and otherwise ignored, as the loop expects.
class FileSupervisorEnv final : public SupervisorEnv {
 public:
  explicit FileSupervisorEnv(SupervisorFiles files) : files_(std::move(files)) {}

  std::optional<store::AppliedRecord> applied_record() override;
  std::optional<std::uint64_t> ready_generation() override;
  void clear_ready() override;
  void promote(std::uint64_t version) override;
  void rollback(std::uint64_t quarantine_version, std::uint64_t running_version,
                const fs::path& rollback_binary) override;
  std::optional<std::string> ready_exe_hash() override;
  std::optional<std::string> artifact_hash(std::uint64_t version) override;

 private:
  SupervisorFiles files_;
};

// True when `candidate` is `<exe>.old-<N>` beside `exe` for some decimal N
// (the name the apply step gives the executable it moves aside).
bool is_rollback_binary_of(const fs::path& candidate, const fs::path& exe);

// A spawn that starts `<exe> daemon brain ...` as a real child process, `exe`
// being `select_brain_exe` of the rollback binary (checked as above) and
// `canonical`. The child's input is a pipe held by this process; its output
// and error streams are this process's. With a `reap_job`, the child starts
// in it, and killing the child reaps the job.
SpawnFn process_spawn(std::optional<fs::path> canonical,
                      std::shared_ptr<const brain::ReapJob> reap_job = nullptr);

struct SupervisorConfig {
  SupervisorOptions options{};
  SupervisorFiles files{};
  std::optional<fs::path> canonical_exe{};  // the brain executable; none: the running one
  std::shared_ptr<const brain::ReapJob> reap_job{};  // none: brains start in no job
};

// The back-off floor and trial time-out the daemon runs with.
inline constexpr Duration kDefaultFloor = std::chrono::seconds(1);
inline constexpr Duration kDefaultTrialTimeout = std::chrono::seconds(60);

// The daemon's configuration for the current home folder: the stage folder
// `<home>/update`, the stamp `<home>/brain.ready`, notifications in the
// node's store under the node's id and its first subnet ("" when it has
// none; nowhere while the node has no identity), the running executable as
// the canonical path, and the default floor and trial time-out.
SupervisorConfig default_supervisor_config();

// What the daemon's run path calls on the thread it gives the supervisor:
// supervises real brain children until `stop` is set.
void run_supervisor(const SupervisorConfig& config, const RestartHandle& restart,
                    const std::atomic<bool>& stop);


}  // namespace kiv::brain
