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

std::atomic<std::size_t> running_readers{0};

// The decoder's message without the text it last read, which is the line's.
std::string without_content(std::string message) {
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
bool take_line(std::string_view raw, const KeyCmdSender& commands) {
  if (!text::is_valid_utf8(raw)) return false;  // a read error: the reader stops
  const std::string_view line = text::trim_unicode_whitespace(raw);
  if (line.empty()) return true;
  auto command = term::decode_key_cmd(line);
  if (!command) {
    report_bad_line(command.error(), line);
    return true;
  }
  return commands.send(std::move(*command));  // the worker has gone: stop
}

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

void read_translation_commands(platform::ByteReader& output, const KeyCmdSender& commands) {
  std::string pending;
  bool overlong = false;  // inside a line too long to be a command
  std::array<char, 8192> buffer;
  for (;;) {
    auto n = output.read(buffer);
    if (!n || *n == 0) return;
    std::string_view chunk(buffer.data(), *n);
    while (!chunk.empty()) {
      const auto end = chunk.find('\n');
      const std::string_view part = chunk.substr(0, end);
      if (!overlong) pending.append(part);
      if (!overlong && pending.size() > MAX_COMMAND_LINE) {
        report_bad_line("line too long", pending);
        pending.clear();
        overlong = true;
      }
      if (end == std::string_view::npos) break;
      chunk.remove_prefix(end + 1);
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
    const std::string& path, KeyCmdSender commands) {
  platform::Command command;
  command.program = path;
  command.stdin_mode = platform::Stdio::pipe;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::inherit;
  auto child = platform::Child::spawn(command);
  if (!child) return std::unexpected(std::move(child.error()));

  auto output = child->take_stdout();
  auto input = child->take_stdin();
  const bool reading =
      start_detached(running_readers, [output = std::move(output), commands = std::move(commands)]() mutable {
        read_translation_commands(*output, commands);
      });
  if (!reading) {
    // Dropping the child kills and reaps it.
    return std::unexpected(platform::ProcessError{platform::ProcessErrorKind::other, 0,
                                                  "no thread for the translation reader"});
  }
  return std::shared_ptr<TranslationChild>(new TranslationChild(std::move(*child), std::move(input)));
}

TranslationChild::~TranslationChild() { shutdown(); }

std::expected<void, platform::IoError> TranslationChild::send(const ToBinary& message) {
  const std::string line = to_binary_line(message);
  std::lock_guard guard(input_lock_);
  if (!input_) return {};
  if (auto written = platform::write_all(*input_, line); !written) return written;
  return input_->flush();
}

void TranslationChild::close_stdin() {
  std::unique_ptr<platform::ByteWriter> closing;
  std::lock_guard guard(input_lock_);
  closing = std::move(input_);
}

void TranslationChild::shutdown() {
  close_stdin();
  std::lock_guard guard(child_lock_);
  if (!child_) return;
  const auto deadline = std::chrono::steady_clock::now() + SHUTDOWN_GRACE;
  for (;;) {
    auto status = child_->try_wait();
    if (status && *status) {
      child_.reset();  // reaps it
      return;
    }
    if (!status || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(SHUTDOWN_POLL);
  }
  // Dropping the child kills what is left of its tree and reaps it.
  child_.reset();
}

}  // namespace kiv::broker
