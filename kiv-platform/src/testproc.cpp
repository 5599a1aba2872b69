/*
 * Starts a child program with posix_spawn and owns its pid until the child is reaped. The pid
 * links the calls: spawn sets it, kill_hard signals it, wait reaps it and resets it to -1, and the
 * destructor kills and reaps whatever is still held.
 */
#include "kiv/platform/testproc.hpp"

#include <cerrno>
#include <csignal>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kiv::platform {

std::expected<TestProcess, FsError> TestProcess::spawn(const std::filesystem::path& program,
                                                       const std::vector<std::string>& args) {
  std::vector<std::string> storage;
  storage.push_back(program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of storage, so storage must be complete before this loop
  // and outlive the spawn call.
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, storage[0].c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(fs_error_from_os(rc));
  return TestProcess(pid);
}

TestProcess::TestProcess(TestProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

TestProcess::~TestProcess() {
  if (pid_ > 0) {
    kill_hard();
    wait();
  }
}

void TestProcess::kill_hard() {
  // The pid stays ours until wait() reaps it, so it cannot name another process.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int TestProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  if (r < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by SIGKILL gives -9, which stays apart from exit codes 0 to 255.
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace kiv::platform
