// The registry feed on a mesh stream: what one node sends another, one
// record per line.
//
// A registry stream carries newline-delimited JSON, one advertised item per
// line, the record's fields as the line's keys:
//
//   {"subnet":"home","endpoint_id":"e1","instance":{"node":"…","status":"Active","epoch":7}}
//   {"subnet":"home","node":"…","label":"BOX","epoch":8}
//
// These are the shapes the stream classifier takes for a registry stream. The
// sender writes every item with `encode_registry_line`; the receiver reads
// each line with `decode_registry_line` (strict JSON: a repeated member, an
// integer out of its unsigned width or a missing required member refuses the
// line) and drops a line that does not read. A line with an "instance"
// member is an endpoint row; any other is a node label.
//
// One stream is one batch: the receiver gathers the lines with a
// `RegistryBatch` and applies them when the stream ends, rows first, then
// labels. A stream of more than `kMaxRegistryBatchRecords` lines or
// `kMaxRegistryBatchBytes` bytes is over its bound and is closed without
// applying anything, so a sender cannot make the receiver hold unbounded
// memory.
//
// Plain codec: no I/O, no locks, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/json.hpp"
#include "kiv/feeds/advert.hpp"
#include "kiv/net/ndjson.hpp"

namespace kiv::feeds {

// At most this many lines in one registry stream.
inline constexpr std::size_t kMaxRegistryBatchRecords = 65'536;
// At most this many bytes in one registry stream, line feeds included.
inline constexpr std::size_t kMaxRegistryBatchBytes = 64u * 1024 * 1024;

// The compact JSON of one item followed by one line feed.
std::string encode_registry_line(const RegistryAdvert& advert);

// One line, without its line feed, read as an item.
[[nodiscard]] json::Result<RegistryAdvert> decode_registry_line(std::string_view line);

// The lines of one registry stream, gathered until the stream ends. Feed it
// every chunk in order; a bad line is dropped and counted, the lines around
// it still count. Once over a bound it takes nothing more and keeps nothing.
class RegistryBatch {
 public:
  RegistryBatch(std::size_t max_records = kMaxRegistryBatchRecords,
                std::size_t max_bytes = kMaxRegistryBatchBytes);

  // Takes the next bytes of the stream. False once the stream is over a
  // bound (this call or an earlier one): the caller closes it unapplied.
  bool feed(std::string_view chunk);
  bool feed(std::span<const std::uint8_t> chunk);

  // Whether the stream went over a bound.
  bool overflowed() const { return overflowed_; }
  // Lines that did not read as an item, a last line without its line feed
  // counted at `finish`.
  std::size_t dropped() const { return dropped_; }

  // Ends the stream: a last line without a line feed is read too. Call once.
  void finish();

  // What the lines held, rows and labels each in line order; empty after an
  // overflow.
  const std::vector<RegistryUpdate>& rows() const { return rows_; }
  const std::vector<NodeLabelUpdate>& labels() const { return labels_; }
  std::vector<RegistryUpdate> take_rows() { return std::move(rows_); }
  std::vector<NodeLabelUpdate> take_labels() { return std::move(labels_); }

 private:
  void take_line(std::string_view line);
  void overflow();

  std::size_t max_records_;
  std::size_t max_bytes_;
  net::LineBuffer buffer_;
  std::size_t bytes_ = 0;
  std::size_t lines_ = 0;
  std::size_t dropped_ = 0;
  bool overflowed_ = false;
  std::vector<RegistryUpdate> rows_;
  std::vector<NodeLabelUpdate> labels_;
};

}  // namespace kiv::feeds
