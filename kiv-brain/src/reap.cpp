/*
 * Puts child processes in a kill-on-close job and builds the command for the guardian process that
 * the job's limit is set with. create_reap_job runs first; a holder without a job turns enrolling
 * and terminating into no-ops.
 */
#include "kiv/brain/reap.hpp"

#include "kiv/base/log.hpp"

namespace kiv::brain {

std::shared_ptr<ReapJob> create_reap_job(const platform::Command& guardian) {
  auto job = platform::KillOnCloseJob::create();
  if (!job) {
    log::line(kReapJobCreateFailTag, kReapJobCreateFailText);
    return std::make_shared<ReapJob>(nullptr);
  }
  // A job whose limit could not be set is still handed out, so children can be enrolled and
  // terminated through it.
  if (auto limited = (*job)->set_kill_on_close(guardian); !limited) {
    log::line(kReapJobLimitFailTag, kReapJobLimitFailText);
  }
  return std::make_shared<ReapJob>(std::move(*job));
}

void enroll_in_reap_job(const ReapJob& holder, platform::Command& child) {
  if (const auto* job = holder.job()) job->assign(child);
}

void reap_job_terminate(const ReapJob& holder) {
  if (const auto* job = holder.job()) (void)job->terminate();
}

platform::Command reap_guardian_command(const std::filesystem::path& exe) {
  return platform::Command{
      .program = exe.string(),
      .args = {"daemon", "reap-guard"},
      .stderr_mode = platform::Stdio::inherit,
  };
}

int run_reap_guardian() { return platform::run_job_guardian(); }

}  // namespace kiv::brain
