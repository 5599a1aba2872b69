// Newline-delimited JSON: the framing of every record that nodes exchange on
// mesh streams and in feeds. A line is one compact JSON document followed by
// a single line feed.
//
// `encode_line` writes one record. `decode_lines` is incremental: it takes the
// stream's `LineBuffer` and each chunk as it arrives, returns the records the
// chunk completes in line order and keeps the incomplete tail. A line that
// does not read as the record type is dropped on its own; the lines around it
// still decode. The work is linear in the bytes fed, whatever the chunk sizes.
//
// A line can be at most `kMaxLineBytes` long (without its line feed). A longer
// one cannot be a valid record: it is dropped as soon as the buffer would
// exceed the bound, together with the rest of the stream's bytes up to the
// next line feed, so a peer cannot make the buffer grow without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/base/json.hpp"

namespace kiv::net {

inline constexpr std::size_t kMaxLineBytes = 16u * 1024 * 1024;

// One stream's decode buffer: the bytes of at most one incomplete line.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  // Appends `chunk` and calls `on_line(std::string_view)` for every line it
  // completes, in order, without the line feed. A line over the bound is not
  // passed on. The view is valid only during the call.
  template <class F>
  void feed(std::string_view chunk, F&& on_line) {
    feed_raw(chunk, &LineBuffer::call<F>, static_cast<void*>(&on_line));
  }

  // The bytes held: the start of a line whose line feed has not arrived.
  std::string_view pending() const { return pending_; }
  // True while the rest of an over-long line is being skipped.
  bool discarding() const { return discarding_; }

 private:
  using Sink = void (*)(void*, std::string_view);
  template <class F>
  static void call(void* f, std::string_view line) {
    (*static_cast<std::remove_reference_t<F>*>(f))(line);
  }
  void feed_raw(std::string_view chunk, Sink sink, void* ctx);

  std::string pending_;
  std::size_t max_line_;
  bool discarding_ = false;
};

// The line of a record: its compact JSON and one line feed.
template <class T>
std::string encode_line(const T& record) {
  std::string line = json::to_compact(json::encode(record));
  line += '\n';
  return line;
}

// Reads one line (without its line feed) as a record: strict JSON, a repeated
// member refused, then the record type's own reading rules.
template <class T>
[[nodiscard]] json::Result<T> decode_line(std::string_view line) {
  auto value = json::parse(line, json::Duplicates::refuse);
  if (!value) return std::unexpected(value.error());
  return json::decode<T>(*value);
}

// The records completed by `chunk`, in the order of their lines.
template <class T>
std::vector<T> decode_lines(LineBuffer& buffer, std::string_view chunk) {
  std::vector<T> out;
  buffer.feed(chunk, [&out](std::string_view line) {
    if (auto record = decode_line<T>(line)) out.push_back(std::move(*record));
  });
  return out;
}

template <class T>
std::vector<T> decode_lines(LineBuffer& buffer, std::span<const std::uint8_t> chunk) {
  return decode_lines<T>(buffer,
                         std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
}

}  // namespace kiv::net
