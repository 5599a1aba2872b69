// A session's translation program: the adapter's child process that is told
// of each message for the agent and answers with the key commands that type
// it (kiv/term/keys.hpp).
//
// The daemon writes one compact JSON line per message to the child's
// standard input: {"type":"init","endpoint_id":…,"node":…} once at the
// start, {"type":"event","envelope":…} per message, and {"type":"input"} each
// time the operator types (never what was typed). The child writes one
// command per line on its standard output; a reader thread decodes each line
// (trimmed; blank lines skipped) into the session's command channel and
// reports a line that is no command, by its length and a short prefix only,
// since it may carry message text. The reader stops at the end of the output,
// at a read error and at a line that is not UTF-8; the channel's sending end
// goes with it, so a worker waiting for a command learns at once that none
// will come.
//
// The child starts from its path with no arguments and no shell; its standard
// error is the daemon's. Dropping the last handle shuts it down: its input is
// closed, it has 500 ms to exit, then it is killed with everything it started
// and reaped.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "kiv/base/channel.hpp"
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

using KeyCmdSender = channel::Sender<term::KeyCmd>;
using KeyCmdReceiver = channel::Receiver<term::KeyCmd>;

class TranslationChild {
 public:
  // Starts the program at `path` (searched on PATH when it holds no "/")
  // and its reader thread, which feeds `commands`.
  [[nodiscard]] static std::expected<std::shared_ptr<TranslationChild>, platform::ProcessError> spawn(
      const std::string& path, KeyCmdSender commands);

  // Writes the line under the input's lock, so lines never interleave.
  // Succeeds without writing once the input is closed.
  [[nodiscard]] std::expected<void, platform::IoError> send(const ToBinary& message);
  // Closes the child's standard input; nothing when it is closed already.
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

  const std::uint32_t pid_;
  std::mutex child_lock_;  // held for a whole shutdown
  std::optional<platform::Child> child_;
  std::mutex input_lock_;  // held for a whole line
  std::unique_ptr<platform::ByteWriter> input_;
};

// The body of the reader thread: lines of `output` into `commands`.
void read_translation_commands(platform::ByteReader& output, const KeyCmdSender& commands);

// Translation readers still running, process-wide (for tests).
std::size_t running_translation_readers();

}  // namespace kiv::broker
