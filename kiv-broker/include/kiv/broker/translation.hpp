// A session's translation program: the adapter's child process that is told
// of each message for the agent and answers with the key commands that type
// it (kiv/term/keys.hpp).
//
// The daemon writes one compact JSON line per message to the child's
// standard input: {"type":"init","endpoint_id":…,"node":…} once at the
// start, {"type":"event","envelope":…} per message, and {"type":"input"} each
// time the operator types (never what was typed). No thread waits long on a
// program that stops reading: the "input" line is written only when the
// input is free and the pipe takes the whole line at once, else it is
// dropped; an init or event line that is not written by its deadline fails
// with timed out (the caller then faults the translation).
//
// The child writes one command per line on its standard output; a reader
// thread decodes each line (trimmed; blank lines skipped) into the session's
// `KeyCmdQueue` and reports a line that is no command, by its length and a
// short prefix only, since it may carry message text. The reader stops at
// the end of the output, at a read error, at a line that is not UTF-8 and
// when the worker has gone; a worker waiting for a command learns at once
// that none will come.
//
// The child starts from its path with no arguments and no shell; its standard
// error is the daemon's. Dropping the last handle shuts it down: its input is
// closed, it has 500 ms to exit, then it is killed with everything it started
// and reaped. A shutdown never waits for a line being written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kiv/platform/process.hpp"
#include "kiv/platform/stream.hpp"
#include "kiv/term/keys.hpp"

namespace kiv::broker {

// ---- what the daemon writes ---------------------------------------------------------

struct ToBinaryInit {
  std::string endpoint_id;
  std::string node;  // the machine name, empty when it has none
};
struct ToBinaryEvent {
  std::string envelope;
};
struct ToBinaryInput {};

using ToBinary = std::variant<ToBinaryInit, ToBinaryEvent, ToBinaryInput>;

// The record as its line: compact JSON with `type` first, and a line feed.
std::string to_binary_line(const ToBinary& message);

// ---- the child ------------------------------------------------------------------------

inline constexpr std::string_view BAD_LINE_TAG = "TRANSLATION_BIN_BAD_LINE";
// How much of a bad line is shown.
inline constexpr std::size_t BAD_LINE_PREFIX = 16;
// A line longer than this is no command: it is reported and skipped.
inline constexpr std::size_t MAX_COMMAND_LINE = 64 * 1024;

// How long an init or event line may take to reach the program.
inline constexpr std::chrono::milliseconds STDIN_WRITE_DEADLINE{2000};
// Key commands that wait for the worker during an injection; the reader
// waits for room beyond them.
inline constexpr std::size_t KEY_COMMAND_QUEUE_DEPTH = 1024;

// The key commands of one session, from the reader to the inject worker.
// Commands count only during an injection: the worker opens the queue when
// it hands the program a message and closes it when the injection ends, and
// what the reader reads while it is closed is discarded at once (it could
// never take effect). While open, at most `depth` commands wait; the reader
// then waits for room, so a program that floods holds itself up, not the
// daemon's memory.
class KeyCmdQueue {
 public:
  explicit KeyCmdQueue(std::size_t depth = KEY_COMMAND_QUEUE_DEPTH) : depth_(depth) {}

  // ---- the reader ----
  // Queues the command (waiting for room while the queue is open and full)
  // or discards it (closed). False once the worker has gone: stop reading.
  bool push(term::KeyCmd command);
  // The reader has ended: no command will come.
  void reader_ended();

  // ---- the worker ----
  // Discards what waits and takes commands from now on.
  void open();
  // Discards what waits, takes none from now on, and frees a waiting reader.
  void close();
  // The worker has gone: the reader's next push answers false.
  void worker_gone();
  // The next command, waiting at most `limit`; nothing on time-out and once
  // the reader has ended with nothing queued (`disconnected` tells which).
  std::optional<term::KeyCmd> recv_for(std::chrono::milliseconds limit);
  bool disconnected() const;
  std::size_t size() const;

  KeyCmdQueue(const KeyCmdQueue&) = delete;
  KeyCmdQueue& operator=(const KeyCmdQueue&) = delete;

 private:
  const std::size_t depth_;
  mutable std::mutex lock_;  // guards everything below
  std::condition_variable ready_;  // a command came, or the reader ended
  std::condition_variable room_;   // a command was taken, or the queue closed
  std::deque<term::KeyCmd> commands_;
  bool open_ = false;
  bool reader_ended_ = false;
  bool worker_gone_ = false;
};

class TranslationChild {
 public:
  // Starts the program at `path` (searched on PATH when it holds no "/")
  // and its reader thread, which feeds `commands`.
  [[nodiscard]] static std::expected<std::shared_ptr<TranslationChild>, platform::ProcessError> spawn(
      const std::string& path, std::shared_ptr<KeyCmdQueue> commands);

  // Writes one line, waiting for room in the pipe until `deadline`, and
  // between waits (every 50 ms at most) asking `give_up`: timed out when the
  // deadline passes or `give_up` says so first (part of the line may have
  // been written). Lines never interleave. Succeeds without writing once the
  // input is closed.
  [[nodiscard]] std::expected<void, platform::IoError> send(const ToBinary& message,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            const std::function<bool()>& give_up = {});
  // The "input" line, only when the input is free and the pipe takes the
  // whole line at once, and only once the init line is written; false when
  // it was dropped. Never waits.
  bool ping();
  // Closes the child's standard input, at once when no line is being written,
  // else as soon as that write lets go of the input; never waits for it.
  void close_stdin();
  // Closes the input, gives the child 500 ms (looking every 20 ms), then
  // kills its tree; reaps it. Nothing once it has been shut down.
  void shutdown();

  std::uint32_t pid() const { return pid_; }

  ~TranslationChild();
  TranslationChild(const TranslationChild&) = delete;
  TranslationChild& operator=(const TranslationChild&) = delete;

 private:
  TranslationChild(platform::Child child, std::unique_ptr<platform::ByteWriter> input)
      : pid_(child.pid()), child_(std::move(child)), input_(std::move(input)) {}
  // With `input_lock_` held: closes the input when a close was asked for.
  void close_if_asked();
  // After letting go of `input_lock_`: a close asked for meanwhile is done.
  void after_unlock();

  const std::uint32_t pid_;
  std::mutex child_lock_;  // held for a whole shutdown
  std::optional<platform::Child> child_;
  std::mutex input_lock_;  // orders the lines: held for a whole line, at most its deadline
  std::unique_ptr<platform::ByteWriter> input_;
  std::atomic<bool> closing_{false};      // a close of the input was asked for
  std::atomic<bool> init_written_{false};  // pings wait for the init line
};

// The body of the reader thread: lines of `output` into `commands`; tells the
// queue when it ends.
void read_translation_commands(platform::ByteReader& output, KeyCmdQueue& commands);

// Translation readers still running, process-wide (for tests).
std::size_t running_translation_readers();

}  // namespace kiv::broker
