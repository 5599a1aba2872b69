// The output reader pump (see reader.hpp).
#include "kiv/term/reader.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kiv::term {
namespace {

constexpr std::size_t kReadSize = 8192;
constexpr char kQuery[4] = {'\x1b', '[', '6', 'n'};
constexpr std::string_view kAnswer = "\x1b[1;1R";

}  // namespace

std::size_t CursorQueryScanner::scan(std::span<const char> chunk) {
  std::size_t found = 0;
  const char* at = chunk.data();
  const char* const end = at + chunk.size();
  while (at != end) {
    // Outside a partial match only an escape can start a query: skip to the
    // next one at memchr's speed, since most output holds few.
    if (matched_ == 0) {
      at = static_cast<const char*>(std::memchr(at, kQuery[0], static_cast<std::size_t>(end - at)));
      if (!at) break;
    }
    const char b = *at++;
    if (b == kQuery[matched_]) {
      if (++matched_ == 4) {
        ++found;
        matched_ = 0;
      }
    } else {
      // A mismatching escape may itself start the next query.
      matched_ = b == kQuery[0] ? 1 : 0;
    }
  }
  return found;
}

OutputPump& OutputPump::operator=(OutputPump&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

OutputPump::~OutputPump() {
  if (thread_.joinable()) thread_.detach();
}

void OutputPump::stop() { shared_->stop.store(true, std::memory_order_relaxed); }

void OutputPump::join() {
  if (thread_.joinable()) thread_.join();
}

std::uint64_t OutputPump::queries_answered() const {
  return shared_->queries_answered.load(std::memory_order_relaxed);
}

std::uint64_t OutputPump::bytes_read() const { return shared_->bytes_read.load(std::memory_order_relaxed); }

std::expected<OutputPump, PtyError> start_output_pump(PtySurface& surface, PtyOutputSink sink) {
  auto source = surface.take_reader();
  if (!source) return std::unexpected(std::move(source.error()));
  return start_output_pump(std::move(*source), surface.shared_writer(), std::move(sink));
}

std::expected<OutputPump, PtyError> start_output_pump(std::unique_ptr<platform::ByteReader> source,
                                                      std::shared_ptr<SurfaceWriter> writer,
                                                      PtyOutputSink sink) {
  auto shared = std::make_shared<OutputPump::Shared>();
  auto body = [source = std::move(source), writer = std::move(writer), sink = std::move(sink), shared]() {
    std::vector<char> buffer(kReadSize);
    std::string answers;  // reused: grows once, to the most queries one chunk held
    CursorQueryScanner scanner;
    while (!shared->stop.load(std::memory_order_relaxed)) {
      auto n = source->read(buffer);
      if (!n) {
        if (n.error().kind == platform::IoErrorKind::interrupted) continue;
        break;
      }
      if (*n == 0) break;
      const std::span<const char> chunk(buffer.data(), *n);
      if (const auto queries = scanner.scan(chunk); queries > 0) {
        answers.clear();
        for (std::size_t i = 0; i < queries; ++i) answers += kAnswer;
        // Never waits on the input side: answers the terminal cannot take
        // now are written by the next write. A program that is gone cannot
        // read them; its output still goes on.
        (void)writer->post_answers(answers);
        shared->queries_answered.fetch_add(queries, std::memory_order_relaxed);
      }
      sink(chunk);
      shared->bytes_read.fetch_add(*n, std::memory_order_relaxed);
    }
  };
  try {
    std::thread thread(std::move(body));
    return OutputPump(std::move(shared), std::move(thread));
  } catch (const std::system_error& e) {
    return std::unexpected(
        PtyError{PtyError::Io{platform::IoError::make(platform::IoErrorKind::other, e.what())}});
  }
}

}  // namespace kiv::term
