// The reap job: the brain child and every process it starts end with the
// daemon, at once when the daemon reaps them and without any action when the
// daemon process ends, however it ends.
//
// The daemon creates one `ReapJob` at start, with kill-on-close (a guardian
// process, `kiv daemon reap-guard`, that ends the members once the daemon is
// gone), enrolls each brain before it starts (the brain's own children
// inherit the membership), and reaps the job whenever the supervisor ends a
// brain and once more when the daemon ends. A brain that crashes by itself is
// not reaped: what it started lives on until the next brain ends it.
//
// Having no job is a valid state (the job could not be created); every
// operation then does nothing. Every failure is one line on standard error
// and never stops the daemon. The holder is shared between the threads that
// enroll and reap; its operations take no lock.
#pragma once

#include <memory>
#include <string_view>

#include "kiv/platform/job.hpp"
#include "kiv/platform/process.hpp"

namespace kiv::brain {

inline constexpr std::string_view kReapJobCreateFailTag = "REAP_JOB_CREATE_FAIL";
inline constexpr std::string_view kReapJobCreateFailText = "brain subtree will not auto-reap on stop";
inline constexpr std::string_view kReapJobLimitFailTag = "REAP_JOB_LIMIT_FAIL";
inline constexpr std::string_view kReapJobLimitFailText = "kill-on-close not set; brain subtree may orphan";

class ReapJob {
 public:
  explicit ReapJob(std::unique_ptr<platform::KillOnCloseJob> job) : job_(std::move(job)) {}

  bool has_job() const { return job_ != nullptr; }
  // The job, or nullptr.
  const platform::KillOnCloseJob* job() const { return job_.get(); }

 private:
  // Never closed before the holder goes: closing it ends the members.
  std::unique_ptr<platform::KillOnCloseJob> job_;
};

// Creates the job and sets kill-on-close with `guardian` as its guardian
// (see `reap_guardian_command`). A job that cannot be created gives a holder
// without one, after "REAP_JOB_CREATE_FAIL: ..."; a guardian that cannot be
// started leaves the job without kill-on-close, after "REAP_JOB_LIMIT_FAIL:
// ..." (an explicit reap still ends the members).
std::shared_ptr<ReapJob> create_reap_job(const platform::Command& guardian);

// Makes `child` start inside the job (its process and everything it starts).
// Without a job nothing happens.
void enroll_in_reap_job(const ReapJob& holder, platform::Command& child);

// Ends every member of the job now; the job stays usable. Without a job
// nothing happens.
void reap_job_terminate(const ReapJob& holder);

// `<exe> daemon reap-guard`, its errors on ours.
platform::Command reap_guardian_command(const std::filesystem::path& exe);

// The guardian process (`kiv daemon reap-guard`): see kiv/platform/job.hpp.
int run_reap_guardian();

}  // namespace kiv::brain
