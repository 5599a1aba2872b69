// A minimal child process for tests that must kill a writer at a random
// moment: start a program, end it with the hardest kill there is, wait.
//
// Only tests use this; the daemon's own child processes go through the
// process facility. The child is never left behind: the destructor kills and
// reaps it when the test did not.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "kiv/platform/fs.hpp"

namespace kiv::platform {

class TestProcess {
 public:
  // Starts `program` with `args` (not including the program name), with the
  // caller's environment and standard streams.
  [[nodiscard]] static std::expected<TestProcess, FsError> spawn(
      const std::filesystem::path& program, const std::vector<std::string>& args);

  TestProcess(TestProcess&& other) noexcept;
  TestProcess& operator=(TestProcess&&) = delete;
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;
  ~TestProcess();

  // Ends the process at once (TerminateProcess on Windows, SIGKILL here).
  void kill_hard();
  // Waits for the end; the exit status, or -N when signal N ended it.
  int wait();

 private:
  explicit TestProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
};

}  // namespace kiv::platform
