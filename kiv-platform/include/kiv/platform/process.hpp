// Child processes: start them, talk to them over their standard streams, wait
// for them with a time-out, and end them together with everything they
// started.
//
// Every child is started with posix_spawn in a process group of its own (or,
// when detached or on a terminal, in a session of its own). It receives exactly three open
// descriptors, its standard streams, each of them a pipe to us, the null
// device, or ours; every other descriptor is closed in the child whatever
// its close-on-exec flag says. Signals we ignore are reset to their default.
//
// A child is held through a pidfd, and its exit is observed without reaping
// it: as long as a `Child` owns the process, its pid (and so its process
// group id) cannot be given to another process, so waiting and killing never
// reach a stranger. The group is killed before the child is reaped.
//
// Callers may rely on:
// - a `Child` that goes out of scope leaves no process of its group and no
//   zombie behind: it kills its tree and reaps it (a child that cannot be
//   reaped at once goes to the background reaper, so the destructor never
//   hangs);
// - `run` and `Child::communicate` return within their deadline plus a small
//   margin whatever the child or its descendants do with their streams, use
//   no thread, and leave nothing of the child's group running;
// - a detached child is reaped by a background reaper when it ends, unless
//   its owner waits for it first; dropping its handle never stops it.
//
// A child started on a terminal leads a session whose controlling terminal
// that is; killing its tree reaches every process of that session, also
// after the child itself has ended.
//
// Nothing here reaps by bare pid (no waitpid(-1)): every child created here
// is recorded until its owner or the background reaper has reaped it, and a
// subreaper's orphan collector (kiv/platform/job.hpp) reaps only the adopted
// children that are not recorded. Callers must not set SIGCHLD to SIG_IGN,
// which would make children vanish before we see them.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/platform/probes.hpp"
#include "kiv/platform/stream.hpp"

namespace kiv::platform {

enum class ProcessErrorKind {
  not_found,          // no such program, folder or process
  access_denied,      // not executable, or a process we may not signal
  invalid_input,      // an argument that cannot be passed (a NUL inside it)
  timed_out,          // the time-out of `run` passed
  other,              // any other operating-system failure
};

// A failure: callers decide on the kind, never on the operating-system
// number, which is only carried for the message.
struct ProcessError {
  ProcessErrorKind kind = ProcessErrorKind::other;
  int os_code = 0;          // 0 when the failure has no OS number
  std::string message{};    // e.g. "No such file or directory (os error 2)"

  const std::string& to_string() const { return message; }
};

// Where a child's standard stream goes.
enum class Stdio {
  null,     // the null device
  pipe,     // a pipe to this process
  inherit,  // the same stream as this process's
};

// What to start. The environment is a snapshot of this process's own, taken
// at the start, without the variables named in `env_remove`, plus `env`,
// applied in order (a later entry replaces an earlier one of the same name,
// and an entry of `env` is set even when `env_remove` names it).
struct Command {
  std::string program{};  // searched on PATH when it holds no "/"
  std::vector<std::string> args{};
  std::optional<std::filesystem::path> cwd{};  // else this process's folder
  std::vector<std::pair<std::string, std::string>> env{};
  std::vector<std::string> env_remove{};
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::null;
  Stdio stderr_mode = Stdio::null;
  // A descriptor of this process that the child receives as its descriptor
  // 3 (a lock shared with it, see HolderLock::share_with); -1: none. Only
  // `Child::spawn` passes it.
  int shared_descriptor = -1;
  // The control group the child is moved into as it starts, as an open
  // `cgroup.procs` file of a job's group (see kiv/platform/job.hpp):
  // `kDefaultJobGroup` for the job this process made the default for its
  // children (none: it stays in this process's group), `kOwnGroup` for this
  // process's group whatever the default.
  int job_cgroup = kDefaultJobGroup;
  static constexpr int kDefaultJobGroup = -1;
  static constexpr int kOwnGroup = -2;
};

// How a child ended: an exit code, or the signal that killed it (then there
// is no exit code).
struct ExitStatus {
  std::optional<int> code{};
  std::optional<int> signal{};
  bool success() const { return code == 0; }
};

// How much of one output stream a run keeps: a stream of at most
// `kOutputKeep` bytes is kept whole; a longer one keeps its first and its
// last `kOutputKeep / 2` bytes, each cut at a UTF-8 character boundary, and
// the bytes in between are read and dropped (so the child never blocks on a
// full pipe and never makes us hold more than this).
inline constexpr std::size_t kOutputKeep = 4u << 20;

// The outcome of `run` and `Child::communicate`.
struct RunOutput {
  std::string out{};  // standard output, raw bytes (see kOutputKeep)
  std::string err{};  // standard error, raw bytes (see kOutputKeep)
  std::uint64_t out_cut = 0;  // bytes of standard output dropped from the middle
  std::uint64_t err_cut = 0;  // the same for standard error
  ExitStatus status{};
};

// Declared early so Child can let it reach its streams; described below.
[[nodiscard]] std::expected<RunOutput, ProcessError> run(const Command& command,
                                                         std::optional<std::string_view> input,
                                                         std::chrono::milliseconds timeout);

class ChildKiller;

class Child {
 public:
  // Starts the command. A program that is missing or not executable and a
  // working folder that does not exist come back as errors, not as a child
  // that exits with 127.
  [[nodiscard]] static std::expected<Child, ProcessError> spawn(const Command& command);

  // Starts the command as the leader of a new session whose controlling
  // terminal is the terminal device at `terminal` (a pseudo-terminal's
  // slave side), with all three standard streams on it (the command's modes
  // are not used). Errors as for `spawn`.
  [[nodiscard]] static std::expected<Child, ProcessError> spawn_on_terminal(
      const Command& command, const std::filesystem::path& terminal);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the tree and reaps the child (see the top of this file).
  ~Child();

  std::uint32_t pid() const { return pid_; }

  // The standard streams, when their mode was `Stdio::pipe`. Writing to a
  // child that has closed its input gives an error, never SIGPIPE.
  [[nodiscard]] std::expected<void, ProcessError> write_stdin(std::string_view bytes);
  void close_stdin();
  // Reads up to buffer.size() bytes, blocking; 0 means end of stream.
  [[nodiscard]] std::expected<std::size_t, ProcessError> read_stdout(std::span<char> buffer);
  // Hands the standard input or output pipe out as a stream of its own
  // (null when that stream is no pipe, or was handed out before), so another
  // thread can read or write it while this object waits for, kills and reaps
  // the child. The child stays ours: the stream only owns the descriptor.
  // Writes to a child that has closed its input fail with broken pipe. The
  // input can also be written without waiting (`write_now`) or waited on
  // with a deadline (`wait_writable`).
  [[nodiscard]] std::unique_ptr<ByteWriter> take_stdin();
  [[nodiscard]] std::unique_ptr<ByteReader> take_stdout();
  [[nodiscard]] std::expected<std::size_t, ProcessError> read_stderr(std::span<char> buffer);

  // The exit status when the child has ended, without waiting.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, ProcessError> try_wait();
  // Waits at most `timeout` for the child to end.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, ProcessError> wait_for(
      std::chrono::milliseconds timeout);
  // Waits for the child to end.
  [[nodiscard]] std::expected<ExitStatus, ProcessError> wait();

  // Talks to the child until it is done or `deadline` passes, on the
  // calling thread: feeds `input` to its standard input and then closes it
  // (no input: the input pipe, if any, is closed at once; a child that stops
  // reading is its own business), and reads its standard output and error
  // (those that are pipes) while it runs, so it never blocks on a full pipe;
  // each stream keeps at most `kOutputKeep` bytes. Reads go in bounded
  // slices with the deadline looked at between them, so a child that writes
  // without pause never holds the run past its deadline.
  // - It ends and both streams reach their end: its status and output.
  // - It is still running at `deadline`: its tree is killed and the result is
  //   `timed_out` (the output is dropped).
  // - It has ended but something it started still holds a stream open at
  //   `deadline`: the rest of its process group is killed, what the streams
  //   hold is read, and the result is its status and that output.
  // - The exit query fails: its tree is killed and the error returned.
  // Whatever is left of its group is killed before this returns; the streams
  // are closed. Dropping the child afterwards reaps it.
  [[nodiscard]] std::expected<RunOutput, ProcessError> communicate(
      std::optional<std::string_view> input, std::chrono::steady_clock::time_point deadline);

  // Sends SIGKILL to the child's group and to every descendant still linked
  // to it (see `kill_process_tree`), and to every process of its session
  // when it was started on a terminal. Does not reap.
  void kill_tree();

  // Ends the child itself, and nothing it started (the stand-in of
  // terminating one process through its handle): SIGKILL through the pidfd.
  // No effect once the child has ended. Does not reap.
  [[nodiscard]] std::expected<void, ProcessError> kill();

  // A second handle that kills the tree from another thread while this one
  // waits (see `ChildKiller`).
  [[nodiscard]] std::expected<ChildKiller, ProcessError> clone_killer() const;

  // Gives the child up to the background reaper (its group is left alone)
  // and returns its pid. The object is empty afterwards.
  std::uint32_t detach() &&;

 private:
  friend std::expected<RunOutput, ProcessError> run(const Command&, std::optional<std::string_view>,
                                                    std::chrono::milliseconds);
  Child() = default;
  void release_all();
  // `communicate`, and `run` when `streams_bound_the_run` (open output
  // streams at the deadline then count as a time-out).
  std::expected<RunOutput, ProcessError> pump(std::optional<std::string_view> input,
                                              std::chrono::steady_clock::time_point deadline,
                                              bool streams_bound_the_run);

  std::uint32_t pid_ = 0;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool leads_session_ = false;  // started on a terminal
  std::optional<ExitStatus> status_;
};

// Kills a child's tree like `Child::kill_tree`, through a pidfd of its own,
// so that a kill never waits for a thread blocked in `Child::wait`. It must
// not outlive the `Child` it was cloned from: once that reaps the child, its
// ids may name other processes (a killer whose child was reaped does
// nothing).
class ChildKiller {
 public:
  ChildKiller(ChildKiller&& other) noexcept;
  ChildKiller& operator=(ChildKiller&& other) noexcept;
  ChildKiller(const ChildKiller&) = delete;
  ChildKiller& operator=(const ChildKiller&) = delete;
  ~ChildKiller();

  void kill_tree();

 private:
  friend class Child;
  ChildKiller(int pidfd, std::uint32_t pid, bool leads_session)
      : pidfd_(pidfd), pid_(pid), leads_session_(leads_session) {}
  int pidfd_ = -1;
  std::uint32_t pid_ = 0;
  bool leads_session_ = false;
};

// Runs a command to its end and collects its output. Standard output and
// error are pipes (the command's modes for them are not used); standard input
// is a pipe fed with `input` and then closed when `input` is given (also when
// it is empty), the null device otherwise; a child that stops reading its
// input does not make the run fail. The run is done when the child has ended
// and both output streams are closed. When it is not done after `timeout`,
// the child's tree is killed and reaped and the result is `timed_out`: a
// grandchild that holds the output streams open counts as part of the run.
// Whatever is left of the child's process group when the run is done is
// killed too, so a bounded run leaves nothing running.
[[nodiscard]] std::expected<RunOutput, ProcessError> run(const Command& command,
                                                         std::optional<std::string_view> input,
                                                         std::chrono::milliseconds timeout);

// A child started detached from us: the leader of a new session (no
// controlling terminal, outside our process group) with all three standard
// streams on the null device (the command's modes are not used).
//
// Unlike `Child`, the handle does not stop the child when it goes: dropping
// it hands the child to the background reaper, which reaps it when it ends.
// Until then its owner may end it and wait for it. The pidfd keeps the
// process ours, so a kill never reaches a stranger.
class DetachedChild {
 public:
  // Errors as for `Child::spawn`.
  [[nodiscard]] static std::expected<DetachedChild, ProcessError> spawn(const Command& command);

  DetachedChild(DetachedChild&& other) noexcept;
  DetachedChild& operator=(DetachedChild&& other) noexcept;
  DetachedChild(const DetachedChild&) = delete;
  DetachedChild& operator=(const DetachedChild&) = delete;
  // Hands a child still unreaped to the background reaper.
  ~DetachedChild();

  std::uint32_t pid() const { return pid_; }

  // Ends the child itself (nothing it started): SIGKILL through the pidfd.
  // No effect once it has ended. Does not reap.
  [[nodiscard]] std::expected<void, ProcessError> kill();
  // Ends the child and its tree as `Child::kill_tree` does for a session
  // leader: its descendants and every process of its session or of a group
  // or session one of them made; waits up to 2 s for them to end. No effect
  // once the child has been reaped. Does not reap.
  void kill_tree();

  // The exit status once the child has ended, reaping it; without waiting.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, ProcessError> try_wait();
  // Waits at most `timeout` for the child to end, reaping it when it does.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, ProcessError> wait_for(
      std::chrono::milliseconds timeout);

  // Hands the child to the background reaper now and returns its pid. The
  // object is empty afterwards.
  std::uint32_t release() &&;

 private:
  DetachedChild() = default;
  void hand_to_reaper();

  std::uint32_t pid_ = 0;
  int pidfd_ = -1;  // closed once the child is reaped
  std::optional<ExitStatus> status_;
};

// Starts a command detached (see `DetachedChild`) and lets the background
// reaper have it at once. Returns its pid.
[[nodiscard]] std::expected<std::uint32_t, ProcessError> spawn_detached(const Command& command);

// Ends a process and its tree at once (the stand-in of a forced tree kill):
// SIGKILL to the process, to every descendant found through /proc, and to
// every process of a group or session that the process or a descendant
// created (a tree member that made a session of its own and handed its
// children away still takes them along). The tree is stopped before it is
// killed so nothing forks away meanwhile; every process is signalled through
// a pidfd after checking that it is still the one found. Then waits until
// every process signalled has ended (gone, or a zombie that its parent has
// yet to reap), at most 2 s. `not_found` when no process has that id,
// `access_denied` when it may not be signalled.
[[nodiscard]] std::expected<void, ProcessError> kill_process_tree(std::uint32_t pid);

// The same, only while the process with that id is still the one `identity`
// names: an id read from a file may have been given to another process
// since, which is then left alone (`not_found`). The check is made after the
// process is held, so no process that takes the id meanwhile is reached.
[[nodiscard]] std::expected<void, ProcessError> kill_process_tree(std::uint32_t pid,
                                                                  const ProcessIdentity& identity);

// An executable file opened without following a link, so that what starts
// is the file that was checked, whatever its path names by then. `open`
// refuses a symbolic link (`access_denied`) and anything but a regular file
// (`invalid_input`); `use_in` makes `command` start this very file (through
// its descriptor, given to the child as descriptor 3; the command's own
// program name is dropped). The object must live until the start.
class OpenedExecutable {
 public:
  [[nodiscard]] static std::expected<OpenedExecutable, ProcessError> open(const std::filesystem::path& path);
  OpenedExecutable(OpenedExecutable&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenedExecutable& operator=(OpenedExecutable&& other) noexcept;
  OpenedExecutable(const OpenedExecutable&) = delete;
  OpenedExecutable& operator=(const OpenedExecutable&) = delete;
  ~OpenedExecutable();
  void use_in(Command& command) const;

 private:
  explicit OpenedExecutable(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Asks the process with that id to stop (SIGTERM, the stand-in of a close
// request), only while it is still the one `identity` names; `not_found`
// otherwise, `access_denied` when it may not be signalled.
[[nodiscard]] std::expected<void, ProcessError> request_process_stop(std::uint32_t pid,
                                                                    const ProcessIdentity& identity);

// The path of the running executable (the executable's path as the system
// knows it now; a file renamed while it runs is named by its new path).
[[nodiscard]] std::expected<std::filesystem::path, ProcessError> current_exe();

// A path that reads the bytes of the running executable, also after the
// file at `current_exe()` has been replaced or removed.
std::filesystem::path current_exe_image();

// True when `path` names a regular file (links followed) that this process
// may execute.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace kiv::platform
