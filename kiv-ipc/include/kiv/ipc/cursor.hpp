// Sequence cursors of a client of the broker: the number it expects next for
// each session's output, each stream's data and the presence events.
//
// The three numbered families count from 0, one up per event. A reader's
// cursor takes an event numbered at it (and moves past it), drops one below
// it as a duplicate, and treats one above it as a gap: a strict cursor fails
// (and keeps its value, so the reader can resume), a skip-ahead cursor takes
// the event and moves past it. Stream and presence cursors are always
// strict; an output cursor is strict for a controller that must see every
// chunk and skip-ahead for a viewer or an attachment resumed at the live
// edge. Plain values: one thread owns them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "kiv/platform/stream.hpp"

namespace kiv::ipc {

enum class SeqMode { Strict, SkipAhead };

enum class SeqVerdict { Take, Duplicate };

struct SeqGap {
  std::uint64_t got = 0;
  std::uint64_t want = 0;
  friend bool operator==(const SeqGap&, const SeqGap&) = default;
};

// One cursor. Without a starting number the first event offered sets it.
class SeqCursor {
 public:
  explicit SeqCursor(SeqMode mode, std::optional<std::uint64_t> next = 0) : mode_(mode), next_(next) {}

  [[nodiscard]] std::expected<SeqVerdict, SeqGap> offer(std::uint64_t seq);

  std::optional<std::uint64_t> next() const { return next_; }
  SeqMode mode() const { return mode_; }

 private:
  SeqMode mode_;
  std::optional<std::uint64_t> next_;
};

// "output gap: got seq {} want {}", "stream {} gap: got seq {} want {}",
// "presence gap: got seq {} want {}": invalid data.
platform::IoError output_gap_error(SeqGap gap);
platform::IoError stream_gap_error(std::uint64_t stream_id, SeqGap gap);
platform::IoError presence_gap_error(SeqGap gap);

// The cursors of one client connection.
class SeqCursors {
 public:
  // Attaching to a session from `from_seq` (a strict attachment expects that
  // number next; a skip-ahead one drops what lies below it; from the live
  // edge, FROM_LIVE, the first chunk that arrives sets the cursor). A session the
  // client never attached to, such as the one its "spawn" just created, has
  // a strict cursor at 0.
  void attach_output(std::uint64_t session_id, std::uint64_t from_seq, SeqMode mode);
  // Subscribing to a stream from `from_seq`; a stream never subscribed is
  // taken from the first number it arrives with.
  void subscribe_stream(std::uint64_t stream_id, std::uint64_t from_seq);
  // Subscribing to presence from `from_seq`; before that the first presence
  // event sets the cursor.
  void subscribe_presence(std::uint64_t from_seq);

  [[nodiscard]] std::expected<SeqVerdict, platform::IoError> offer_output(std::uint64_t session_id,
                                                                          std::uint64_t seq);
  [[nodiscard]] std::expected<SeqVerdict, platform::IoError> offer_stream(std::uint64_t stream_id,
                                                                          std::uint64_t seq);
  [[nodiscard]] std::expected<SeqVerdict, platform::IoError> offer_presence(std::uint64_t seq);

  const SeqCursor* output(std::uint64_t session_id) const;
  const SeqCursor* stream(std::uint64_t stream_id) const;
  const std::optional<SeqCursor>& presence() const { return presence_; }

 private:
  std::map<std::uint64_t, SeqCursor> output_;
  std::map<std::uint64_t, SeqCursor> streams_;
  std::optional<SeqCursor> presence_;
};

}  // namespace kiv::ipc
