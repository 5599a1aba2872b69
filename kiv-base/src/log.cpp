#include "kiv/base/log.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kiv/base/log_testing.hpp"
#include "kiv/platform/probes.hpp"

namespace kiv::log {
namespace {

using Sink = std::function<void(std::string_view)>;

// The logger's state lives for the whole process (it is never destroyed), so
// lines logged while static objects are torn down still have somewhere to go.
struct Logger {
  std::mutex lock;
  std::condition_variable wake;     // the writer waits here for lines
  std::condition_variable written;  // `flush` and the exit handler wait here

  // Each entry one line: its text with its line feed, or a deferred line's
  // maker and arguments (made by the writer).
  struct Entry {
    std::string text;
    LineMaker make = nullptr;
    std::array<std::uint64_t, 3> args{};
  };
  std::deque<Entry> queue;
  std::size_t queued_bytes = 0;
  std::uint64_t dropped_unreported = 0;
  std::uint64_t dropped_total = 0;
  std::uint64_t enqueued = 0;  // lines ever queued
  std::uint64_t done = 0;      // lines ever taken and written

  bool background = false;  // the writer thread runs
  bool stopping = false;    // the process is exiting: write out and end
  bool finished = false;    // the writer thread has ended
  std::uint32_t owner_pid = 0;
  std::thread writer;
  std::shared_ptr<const Sink> sink;
};

Logger& logger() {
  static Logger* state = new Logger;
  return *state;
}

// The text with every control character made visible: a line break becomes
// a space (a line stays one line), any other C0 byte and DEL become "\xNN",
// and a C1 control (U+0080 to U+009F) becomes "\u00NN", so that nothing a
// logged value carries (an escape sequence, a NUL) reaches a terminal or a
// log reader as a command.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "TAG: text" or the raw text, on one line, bounded, with its line feed.
std::string format_line(std::string_view tag, std::string_view raw_text) {
  const std::string escaped = escape_controls(raw_text);
  std::string_view text = escaped;
  std::string out;
  const std::size_t room = MAX_LINE_BYTES;
  std::size_t cut = 0;
  if (text.size() + tag.size() + 2 > room) {
    const std::size_t keep = room > tag.size() + 2 ? room - tag.size() - 2 : 0;
    cut = text.size() - std::min(keep, text.size());
    text = text.substr(0, text.size() - cut);
  }
  out.reserve(tag.size() + text.size() + 40);
  if (!tag.empty()) out.append(escape_controls(tag)).append(": ");
  out.append(text);
  if (cut > 0) out += fmt::format(" ...[{} bytes cut]", cut);
  out += '\n';
  return out;
}

void write_out(const std::shared_ptr<const Sink>& sink, std::string_view lines) {
  if (!sink) {
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
    return;
  }
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    (*sink)(lines.substr(0, end));
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
  }
}

constexpr std::chrono::milliseconds kBatchRest{1};

void writer_loop(Logger& l) {
  std::unique_lock guard(l.lock);
  for (;;) {
    l.wake.wait(guard, [&] { return !l.queue.empty() || l.dropped_unreported > 0 || l.stopping; });
    if (l.queue.empty() && l.dropped_unreported == 0) break;  // stopping, and all is out
    std::string batch;
    batch.reserve(l.queued_bytes + 64);
    const std::uint64_t taken = l.queue.size();
    for (auto& entry : l.queue) {
      if (entry.make) {
        batch += entry.make(entry.args);
        batch += '\n';
      } else {
        batch += entry.text;
      }
    }
    l.queue.clear();
    l.queued_bytes = 0;
    if (const auto dropped = std::exchange(l.dropped_unreported, 0); dropped > 0) {
      batch += fmt::format("LOG: {} lines dropped (log queue full)\n", dropped);
    }
    auto sink = l.sink;
    guard.unlock();
    write_out(sink, batch);
    guard.lock();
    l.done += taken;
    l.written.notify_all();
    if (l.stopping) continue;
    // A short rest lets a busy stream of lines gather into one batch: the
    // callers find the writer awake and need not wake it for each line.
    guard.unlock();
    std::this_thread::sleep_for(kBatchRest);
    guard.lock();
  }
  l.finished = true;
  l.written.notify_all();
}

// Lets the writer empty the queue and end, waiting at most `limit` for a
// standard error that takes nothing (then the writer is left to itself).
void stop_writer(std::chrono::milliseconds limit) {
  Logger& l = logger();
  std::unique_lock guard(l.lock);
  if (!l.background || l.finished || l.owner_pid != platform::current_pid()) return;
  l.stopping = true;
  l.wake.notify_all();
  const bool ended = l.written.wait_for(guard, limit, [&] { return l.finished; });
  guard.unlock();
  if (ended) {
    l.writer.join();
  } else {
    l.writer.detach();
  }
}

void stop_at_exit() { stop_writer(std::chrono::seconds(2)); }

// Room a deferred line is counted for before it is made.
constexpr std::size_t kDeferredBytes = 128;

// `text` (a whole line with its line feed), or a deferred line when `make`
// is given.
void submit(std::string text, LineMaker make = nullptr, const std::array<std::uint64_t, 3>& args = {}) {
  Logger& l = logger();
  std::unique_lock guard(l.lock);
  // Written at once: before the background writer runs, after it has ended,
  // and in a forked child, where the writer thread does not exist.
  if (!l.background || l.finished || l.owner_pid != platform::current_pid()) {
    auto sink = l.sink;
    guard.unlock();
    write_out(sink, make ? format_line({}, make(args)) : text);
    return;
  }
  const std::size_t size = make ? kDeferredBytes : text.size();
  if (l.queue.size() >= QUEUE_LINES || l.queued_bytes + size > QUEUE_BYTES) {
    ++l.dropped_unreported;
    ++l.dropped_total;
    return;
  }
  // The writer waits only while the queue is empty: it needs a signal for
  // the first line after that, not for every line (a wake-up per line costs
  // the caller more than the line itself).
  const bool was_empty = l.queue.empty();
  l.queued_bytes += size;
  l.queue.push_back(Logger::Entry{std::move(text), make, args});
  ++l.enqueued;
  guard.unlock();
  if (was_empty) l.wake.notify_one();
}

}  // namespace

void line(std::string_view tag, std::string_view text) { submit(format_line(tag, text)); }

void raw(std::string_view text) { submit(format_line({}, text)); }

void deferred(LineMaker make, const std::array<std::uint64_t, 3>& args) { submit({}, make, args); }

void start_background() {
  Logger& l = logger();
  std::lock_guard guard(l.lock);
  if (l.background && !l.finished) return;
  const bool first = !l.background;
  l.owner_pid = platform::current_pid();
  l.stopping = false;
  l.finished = false;
  l.writer = std::thread([&l] { writer_loop(l); });
  l.background = true;
  if (first) std::atexit(stop_at_exit);
}

void stop_background() {
  stop_writer(std::chrono::seconds(60));
  Logger& l = logger();
  std::lock_guard guard(l.lock);
  if (l.finished) l.background = false;
}

bool flush(std::chrono::milliseconds limit) {
  Logger& l = logger();
  std::unique_lock guard(l.lock);
  if (!l.background || l.finished) return true;
  const std::uint64_t target = l.enqueued;
  return l.written.wait_for(guard, limit, [&] { return l.done >= target || l.finished; });
}

std::uint64_t dropped_count() {
  Logger& l = logger();
  std::lock_guard guard(l.lock);
  return l.dropped_total;
}

void set_sink(std::function<void(std::string_view)> sink) {
  Logger& l = logger();
  std::lock_guard guard(l.lock);
  l.sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

}  // namespace kiv::log
