// Reading /proc for the process module: one process's stat line, and a scan
// of all of them.
#pragma once

#include <sys/types.h>

// glibc 2.36 declares the pidfd calls without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/platform/process.hpp"

namespace kiv::platform::detail {

struct ProcStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  // Clock ticks from boot to the start of the process (0 when the line is
  // cut short before it).
  std::uint64_t start_time = 0;
};

// Parses the text of /proc/<pid>/stat (the name in parentheses may itself
// hold blanks and parentheses).
std::optional<ProcStat> parse_proc_stat(const std::string& text);

std::optional<ProcStat> read_proc_stat(pid_t pid);

// Every process /proc lists now.
std::vector<ProcStat> scan_processes();
// The ids alone, without reading anything of each process.
std::vector<pid_t> list_pids();

// The whole content of a /proc file (these report a size of 0, so read to
// the end), or none when it cannot be opened.
std::optional<std::string> read_proc_file(const std::string& path);

// The error of a failed OS call from its error number.
ProcessError os_error(int err);

// Waits until every process held by `fds` has ended (gone or a zombie: a
// pidfd turns readable then), at most `limit`.
void await_exit(const std::vector<int>& fds, std::chrono::milliseconds limit);

// Waits until `pid` is seen stopped or ended, at most about a second. A stop
// signal only takes effect when the process next returns from the kernel: it
// may still be in a fork, and the child of that fork exists once the parent
// shows stopped. One in an uninterruptible wait may not stop soon; a sweep
// then goes on without waiting longer.
void await_stopped(pid_t pid);

// The environment a child of `command` gets: ours without the removed
// names, then the overrides in order (see `Command`).
std::vector<std::string> child_environment(const Command& command);

// The SIGKILL sweep of a tree rooted at `root`, held through `root_fd`: its
// descendants, and every process of a group or session that the root or a
// descendant created. When `root_is_our_child` the root is our unreaped
// child, so its pid is also a group id no stranger can hold and the group is
// signalled by number too. With a `settle` above zero, waits that long at
// most until every process signalled has ended (gone or a zombie). Returns
// the error of signalling the root itself (0 when it was signalled).
int kill_tree_from(int root_fd, pid_t root, bool root_is_our_child,
                   std::chrono::milliseconds settle = std::chrono::milliseconds::zero());

}  // namespace kiv::platform::detail
