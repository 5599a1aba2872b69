// Jobs as control groups (see kiv/platform/job.hpp): what the starts of
// child processes need of them.
#pragma once

#include <sys/types.h>

namespace kiv::platform::detail {

// The open `cgroup.procs` of the job this process made the default for its
// children, or -1. Once set it stays open for the life of the process, so a
// start that read it never writes to a descriptor reused meanwhile.
int default_job_cgroup();
void set_default_job_cgroup(int procs_fd);

// Moves the started child `pid` into the group that `job_cgroup` names (a
// `Command::job_cgroup`); nothing for a child that stays in ours. A move
// that fails leaves it to the job's other ways of finding its members.
void enter_job_cgroup(int job_cgroup, pid_t pid);

// The same for the calling process, between fork and exec: only
// async-signal-safe calls. -1: nothing.
void enter_job_cgroup_self(int procs_fd);

}  // namespace kiv::platform::detail
