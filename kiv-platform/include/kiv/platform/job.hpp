// Kill-on-close jobs: a set of processes that end together, at once on
// request or when the process that owns the job ends, however it ends.
//
// A job is a random id. Its members carry the environment entry
// "KIV_REAP_JOB=<id>": a command is assigned before it starts, and every
// process it starts inherits the entry, unless it clears its environment or
// is started away from the job on purpose (a breakaway start, see
// kiv/platform/detach.hpp). Terminating the job finds the members through
// /proc, stops them all (a stopped process cannot start another), then kills
// them, so nothing forks away meanwhile; every process is signalled through a
// pidfd after checking again that it is still a member.
//
// Kill-on-close: `set_kill_on_close` starts a guardian process that holds the
// reading end of a pipe whose writing end only the job's owner holds (the
// job's handle). When that end closes (the owner drops the job, exits or is
// killed), the guardian terminates every member and exits. A guardian lives in
// a process group of its own, so a signal to the owner's group does not take
// it along.
//
// Two more pieces stand in for what the kernel does for a Windows job:
//   - `become_child_subreaper`: the orphans of this process's descendants are
//     handed to this process instead of to init, so a subtree stays below its
//     owner; adopted children are reaped when they end (the children this
//     process started itself are left to their owners);
//   - `end_with_parent`: the calling process is killed when the thread that
//     started it ends (for a child whose parent holds its job).
//
// Where this process has a control group (cgroup v2) it may make groups
// below (a delegated subtree, e.g. a user service's), each job is also a
// group of its own, "kiv-job-<id>" below this process's group:
// an assigned command, and every child of a process that made the job the
// default for its children (`make_default_for_children`), is moved into it as
// it starts, and whatever a member starts stays in it whatever it does to
// its environment, session or group. Terminating such a job kills the whole
// group at once (`cgroup.kill`); the guardian does the same and removes the
// group. The move is made by the parent as soon as the start returns: a
// program that starts another in that first instant leaves that one outside,
// to the marker, group and session below. Where no such group can be made
// (no cgroup v2, no write access, or `KIV_JOB_CGROUP=off`), jobs are kept by
// those alone.
//
// Members are found by what /proc shows of them: a process of another user
// whose environment cannot be read is not found. A member that clears its
// environment is still found while it stays in a member's process group or
// session, or in a session recorded with `add_session`; one that also leaves
// those (a new session and a cleared environment) is found only by
// `terminate_descendants`, which its owner runs on an orderly stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/platform/process.hpp"

namespace kiv::platform {

// The environment variable that marks the members of a job.
inline constexpr std::string_view kJobMarkerEnv = "KIV_REAP_JOB";
// "off" in this variable: jobs are made without a control group.
inline constexpr std::string_view kJobCgroupEnv = "KIV_JOB_CGROUP";

class KillOnCloseJob {
 public:
  // A new job with a fresh id and no member, not yet killing on close. Fails
  // only when no random id can be drawn.
  [[nodiscard]] static std::expected<std::unique_ptr<KillOnCloseJob>, ProcessError> create();

  KillOnCloseJob(const KillOnCloseJob&) = delete;
  KillOnCloseJob& operator=(const KillOnCloseJob&) = delete;
  // Closes the job's handle: a guardian, if there is one, ends every member.
  // Waits up to 5 s for the guardian to be done, then leaves it to finish.
  ~KillOnCloseJob();

  const std::string& id() const { return id_; }
  // The job's control group, when it has one.
  const std::optional<std::filesystem::path>& cgroup() const { return cgroup_; }

  // Starts the guardian: `guardian` names a program that runs
  // `run_job_guardian` (its standard input is the job's pipe; its other
  // streams are as the command says). Once this succeeded the job kills its
  // members when it is closed. A second call does nothing.
  [[nodiscard]] std::expected<void, ProcessError> set_kill_on_close(const Command& guardian);
  bool kills_on_close() const { return guardian_.has_value(); }
  // The guardian's process id, or 0 without one.
  std::uint32_t guardian_pid() const;

  // Makes `command` start as a member. Cannot fail. The job must live until
  // the command has started.
  void assign(Command& command) const;

  // Makes every child this process starts from now on a member, unless it
  // is assigned to another job or started away from the job on purpose: its
  // marker goes into this process's environment, and its group becomes the
  // one children are moved into. For the process that owns the job, once;
  // the job must live as long as this process starts children.
  void make_default_for_children() const;

  // Makes the session that the running process `member` is in (a member
  // started in a session of its own, on a terminal) part of the job: each of
  // its processes ends with the job, also one that cleared its environment.
  // The guardian is told at once. Our own session is never added. Any thread.
  void add_session(std::uint32_t member) const;

  // Ends every member now and waits, at most 2 s, until they have ended.
  // The job stays usable. Returns how many processes were ended.
  std::size_t terminate() const;

 private:
  explicit KillOnCloseJob(std::string id) : id_(std::move(id)) {}
  std::vector<std::uint32_t> recorded_sessions() const;
  std::string id_;
  std::optional<std::filesystem::path> cgroup_;
  int procs_fd_ = -1;  // the group's `cgroup.procs`, open while the job lives
  // Its standard input is the job's handle; written to by `add_session`.
  mutable std::optional<Child> guardian_;
  // Orders the writes to the guardian and guards the sessions.
  mutable std::mutex sessions_lock_;
  mutable std::vector<std::uint32_t> sessions_;
};

// Ends every member of job `id` (except this process), as
// `KillOnCloseJob::terminate` does: the processes that carry its marker,
// those of the recorded `sessions`, and those of every group and session a
// member is found in, except this process's own group and session. Returns
// how many.
std::size_t terminate_job_members(std::string_view id, std::span<const std::uint32_t> sessions = {});

// Ends every descendant of this process (the orphans a subreaper adopted
// included) except the `spared` ones and their own subtrees, as a job is
// ended. Returns how many.
std::size_t terminate_descendants(std::span<const std::uint32_t> spared);

// Kills every process of the job group at `group` (and of the groups below
// it) and waits up to `wait` until none is left; how many were in it. 0 for
// a path that is no such group.
std::size_t kill_job_cgroup(const std::filesystem::path& group, std::chrono::milliseconds wait);

// The guardian's body: reads the job id (one line) from standard input, waits
// until that input ends, ends every member, and returns the exit status (0;
// 2 when no well-formed id came first, and then nothing is ended). The
// owner may also name the job's control group ("cgroup <path>", a group
// named for the job): that group is killed and removed too.
int run_job_guardian();

// Makes this process the reaper of its descendants' orphans and starts
// reaping the adopted ones that end. Idempotent.
[[nodiscard]] std::expected<void, ProcessError> become_child_subreaper();

// Asks for SIGKILL when the thread that started this process ends.
[[nodiscard]] std::expected<void, ProcessError> end_with_parent();

}  // namespace kiv::platform
