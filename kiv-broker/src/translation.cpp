/*
 * Runs a translation program as a child process and exchanges JSON lines with it. TranslationChild
 * writes messages to its stdin, while a detached thread cuts its stdout into lines, decodes them
 * and pushes the key commands into a KeyCmdQueue, from which a worker takes them with recv_for.
 * The queue is bounded, so a slow worker holds the reader back, and it keeps commands only between
 * open() and close(). Shutdown closes stdin first, gives the program a short time to exit, then
 * kills it.
 */
#include "kiv/broker/translation.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kiv/base/json.hpp"
#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "detached.hpp"

namespace kiv::broker {
namespace {

using namespace std::chrono_literals;

constexpr auto SHUTDOWN_GRACE = 500ms;
constexpr auto SHUTDOWN_POLL = 20ms;
// How often a line that waits for room asks whether to give up.
constexpr auto GIVE_UP_POLL = 50ms;

std::atomic<std::size_t> running_readers{0};

// The decoder's message without the text it last read, which is the line's.
std::string without_content(std::string message) {
  // For example "bad value; last read: 'ab'" becomes "bad value"; a message without the marker
  // stays whole.
  if (auto cut = message.find("; last read"); cut != std::string::npos) message.resize(cut);
  return message;
}

// A line that is no command: its length and first bytes, never all of it.
void report_bad_line(std::string_view error, std::string_view line) {
  std::string_view prefix = line.substr(0, BAD_LINE_PREFIX);
  log::raw(fmt::format("{}: {}: {} bytes starting {}", BAD_LINE_TAG, without_content(std::string(error)), line.size(),
                       text::debug_quote(prefix)));
}

// Handles one complete line; false when reading must stop.
bool take_line(std::string_view raw, KeyCmdQueue& commands) {
  if (!text::is_valid_utf8(raw)) return false;  // a read error: the reader stops
  const std::string_view line = text::trim_unicode_whitespace(raw);
  // Blank lines are skipped without a report.
  if (line.empty()) return true;
  auto command = term::decode_key_cmd(line);
  if (!command) {
    report_bad_line(command.error(), line);
    return true;
  }
  return commands.push(std::move(*command));  // the worker has gone: stop
}

// Tells the queue that the reader has ended, however it ends.
struct ReaderEnd {
  KeyCmdQueue& commands;
  ~ReaderEnd() { commands.reader_ended(); }
};

}  // namespace

std::string to_binary_line(const ToBinary& message) {
  json::Json out = json::Json::object();
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ToBinaryInit>) {
          out["type"] = "init";
          out["endpoint_id"] = m.endpoint_id;
          out["node"] = m.node;
        } else if constexpr (std::is_same_v<T, ToBinaryEvent>) {
          out["type"] = "event";
          out["envelope"] = m.envelope;
        } else {
          out["type"] = "input";
        }
      },
      message);
  return json::to_compact(out) + "\n";
}

// ---- the key-command queue ----------------------------------------------------------

bool KeyCmdQueue::push(term::KeyCmd command) {
  std::unique_lock guard(lock_);
  // Waits just while the queue is open and full. False tells the reader to stop, so a command
  // dropped by a closed queue still returns true.
  room_.wait(guard, [&] { return worker_gone_ || !open_ || commands_.size() < depth_; });
  if (worker_gone_) return false;
  if (!open_) return true;  // between injections: it could never take effect
  commands_.push_back(std::move(command));
  guard.unlock();
  ready_.notify_one();
  return true;
}

void KeyCmdQueue::reader_ended() {
  {
    std::lock_guard guard(lock_);
    // Commands already queued can still be received; disconnected() turns true once they are gone.
    reader_ended_ = true;
  }
  ready_.notify_all();
}

void KeyCmdQueue::open() {
  std::lock_guard guard(lock_);
  commands_.clear();
  open_ = true;
}

void KeyCmdQueue::close() {
  {
    std::lock_guard guard(lock_);
    commands_.clear();
    open_ = false;
  }
  // Wakes every blocked push, not one: each of them must see the closed queue and drop its
  // command.
  room_.notify_all();
}

void KeyCmdQueue::worker_gone() {
  {
    std::lock_guard guard(lock_);
    // Nothing resets this, so later pushes fail at once, open or not.
    worker_gone_ = true;
    commands_.clear();
  }
  room_.notify_all();
}

std::optional<term::KeyCmd> KeyCmdQueue::recv_for(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  ready_.wait_for(guard, limit, [&] { return !commands_.empty() || reader_ended_; });
  // Empty means time ran out or the reader ended; disconnected() tells the two apart.
  if (commands_.empty()) return std::nullopt;
  std::optional<term::KeyCmd> out(std::move(commands_.front()));
  commands_.pop_front();
  guard.unlock();
  // One command taken frees one place, so one waiting push is enough.
  room_.notify_one();
  return out;
}

bool KeyCmdQueue::disconnected() const {
  std::lock_guard guard(lock_);
  return reader_ended_ && commands_.empty();
}

std::size_t KeyCmdQueue::size() const {
  std::lock_guard guard(lock_);
  return commands_.size();
}

// ---- the reader --------------------------------------------------------------------

void read_translation_commands(platform::ByteReader& output, KeyCmdQueue& commands) {
  const ReaderEnd end{commands};
  std::string pending;
  bool overlong = false;  // inside a line too long to be a command
  std::array<char, 8192> buffer;
  for (;;) {
    auto n = output.read(buffer);
    // An unfinished last line is dropped here, since a newline is what completes a command.
    if (!n || *n == 0) return;
    std::string_view chunk(buffer.data(), *n);
    while (!chunk.empty()) {
      // With "ab\ncd" in the chunk, "ab" is handled now and "cd" stays in pending until a later
      // read brings its newline.
      const auto end = chunk.find('\n');
      const std::string_view part = chunk.substr(0, end);
      if (!overlong) pending.append(part);
      // Checked after each piece, so pending outgrows the limit by at most one buffer. The line is
      // reported once, with the length collected so far, and the rest is skipped.
      if (!overlong && pending.size() > MAX_COMMAND_LINE) {
        report_bad_line("line too long", pending);
        pending.clear();
        overlong = true;
      }
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
      // This newline ends the overlong line; the next line is read normally.
      if (overlong) {
        overlong = false;
        continue;
      }
      if (!take_line(pending, commands)) return;
      pending.clear();
    }
  }
}

std::size_t running_translation_readers() { return running_readers.load(std::memory_order_relaxed); }

std::expected<std::shared_ptr<TranslationChild>, platform::ProcessError> TranslationChild::spawn(
    const std::string& path, std::shared_ptr<KeyCmdQueue> commands) {
  platform::Command command;
  command.program = path;
  command.stdin_mode = platform::Stdio::pipe;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::inherit;
  auto child = platform::Child::spawn(command);
  if (!child) return std::unexpected(std::move(child.error()));

  auto output = child->take_stdout();
  auto input = child->take_stdin();
  // The thread owns the pipe and a share of the queue, so it can outlive the TranslationChild and
  // ends when the pipe does.
  const bool reading =
      start_detached(running_readers, [output = std::move(output), commands = std::move(commands)]() mutable {
        read_translation_commands(*output, *commands);
      });
  if (!reading) {
    // Dropping the child kills and reaps it.
    return std::unexpected(platform::ProcessError{platform::ProcessErrorKind::other, 0,
                                                  "no thread for the translation reader"});
  }
  return std::shared_ptr<TranslationChild>(new TranslationChild(std::move(*child), std::move(input)));
}

TranslationChild::~TranslationChild() { shutdown(); }

std::expected<void, platform::IoError> TranslationChild::send(const ToBinary& message,
                                                              std::chrono::steady_clock::time_point deadline,
                                                              const std::function<bool()>& give_up) {
  const std::string line = to_binary_line(message);
  std::expected<void, platform::IoError> result;
  {
    // Held for the whole line, waits included, so lines from two senders cannot mix.
    std::lock_guard guard(input_lock_);
    std::span<const char> left(line);
    while (input_ && !left.empty()) {
      auto n = input_->write_now(left);
      if (!n) {
        result = std::unexpected(std::move(n.error()));
        break;
      }
      // If 60 of 100 bytes were taken, the next round offers the other 40.
      left = left.subspan(*n);
      if (left.empty()) break;
      const auto now = std::chrono::steady_clock::now();
      // Tested after a write attempt, so even a deadline already past gets one try.
      if (now >= deadline || (give_up && give_up())) {
        result = std::unexpected(
            platform::IoError::make(platform::IoErrorKind::timed_out, "the program did not read its input in time"));
        break;
      }
      // Sleeps until there is room, but for GIVE_UP_POLL at most, so that give_up is asked again;
      // a deadline 30 ms away shortens the wait to 30 ms.
      auto room = input_->wait_writable(std::min(deadline, now + GIVE_UP_POLL));
      if (!room) {
        result = std::unexpected(std::move(room.error()));
        break;
      }
    }
    if (std::holds_alternative<ToBinaryInit>(message)) init_written_.store(true, std::memory_order_release);
    close_if_asked();
  }
  // A close request can fail to get the lock after the check above and before the unlock; this
  // second check catches it.
  after_unlock();
  return result;
}

bool TranslationChild::ping() {
  static const std::string line = to_binary_line(ToBinaryInput{});
  // The line is 17 bytes, and sizeof adds one for the terminating null.
  static_assert(sizeof("{\"type\":\"input\"}\n") <= platform::ATOMIC_PIPE_WRITE);
  // Keeps a ping from reaching the program ahead of the init message.
  if (!init_written_.load(std::memory_order_acquire)) return false;
  bool written = false;
  {
    // A sender can hold the lock until its deadline; the ping gives up rather than wait for it.
    std::unique_lock guard(input_lock_, std::try_to_lock);
    if (!guard.owns_lock()) return false;
    // A pipe takes a line this short whole or not at all.
    if (input_) {
      auto n = input_->write_now(line);
      written = n && *n == line.size();
    }
    close_if_asked();
  }
  after_unlock();
  return written;
}

void TranslationChild::close_if_asked() {
  // The caller must hold input_lock_.
  if (closing_.load(std::memory_order_acquire)) input_.reset();
}

void TranslationChild::after_unlock() {
  // Call this with input_lock_ released, because close_stdin() tries to take it.
  if (closing_.load(std::memory_order_acquire)) close_stdin();
}

void TranslationChild::close_stdin() {
  // Set before trying the lock: if the try fails, the holder is sure to find the flag in one of
  // its two checks.
  closing_.store(true, std::memory_order_release);
  // Declared before the guard, so the pipe is closed after the lock is released.
  std::unique_ptr<platform::ByteWriter> closing;
  std::unique_lock guard(input_lock_, std::try_to_lock);
  // Held by a write: that writer closes the input as it lets go.
  if (guard.owns_lock()) closing = std::move(input_);
}

void TranslationChild::shutdown() {
  // End of input is the program's cue to exit by itself.
  close_stdin();
  std::lock_guard guard(child_lock_);
  // Already shut down, as when the destructor follows an explicit call.
  if (!child_) return;
  const auto deadline = std::chrono::steady_clock::now() + SHUTDOWN_GRACE;
  for (;;) {
    auto status = child_->try_wait();
    // The outer value says whether the query worked, the inner one whether the program has exited.
    if (status && *status) {
      child_.reset();  // reaps it
      return;
    }
    // A failed query ends the wait early, as polling again would tell nothing about the exit.
    if (!status || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(SHUTDOWN_POLL);
  }
  // Dropping the child kills what is left of its tree and reaps it.
  child_.reset();
}

}  // namespace kiv::broker
