// Requests from outside to end this process: the stand-in of a console
// control handler (Ctrl+C, the console closing, a service stop).
//
// While a `TerminationWatch` exists, SIGTERM and SIGINT no longer end the
// process: each arrival is noted, and `wait` returns with it. `wake` makes
// `wait` return too, so a process that can also be asked to stop from inside
// (a stop request on a socket) waits for both in one place and then takes
// one shutdown path. When the watch goes, the dispositions it replaced come
// back.
//
// Callers may rely on:
//   - a signal or a wake that comes before `wait` is not lost: `wait`
//     returns at once;
//   - the handler only writes one byte to a pipe, so a signal never
//     interrupts the process in an unsafe state; interrupted system calls
//     elsewhere are restarted;
//   - children started through kiv/platform/process.hpp get the default
//     dispositions back, so a signal meant for the daemon is not swallowed by
//     them;
//   - at most one watch exists at a time in a process; a second `install`
//     fails with already_exists.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "kiv/platform/stream.hpp"

namespace kiv::platform {

// Why `wait` returned: a termination signal (its number), or a wake.
struct TerminationCause {
  int signal = 0;  // 0: woken from inside the process

  bool woken() const { return signal == 0; }
  // "SIGTERM", "SIGINT", "signal N", or "stop request".
  std::string name() const;
};

class TerminationWatch {
 public:
  // Starts catching SIGTERM and SIGINT.
  [[nodiscard]] static std::expected<std::unique_ptr<TerminationWatch>, IoError> install();

  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;
  // Puts the previous dispositions back and closes the pipe.
  ~TerminationWatch();

  // Blocks until a termination signal arrives or `wake` is called, and says
  // which came first. Each call takes one event.
  TerminationCause wait();

  // Makes one `wait` return as woken. Any thread may call it, at any time.
  void wake();

 private:
  TerminationWatch() = default;
  struct Saved;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::unique_ptr<Saved> saved_;
};

}  // namespace kiv::platform
