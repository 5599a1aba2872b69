/*
 * Follows sequence numbers for session output, streams and the presence feed, and decides whether
 * an event is new, already seen or past a gap. Attaching or subscribing sets the number expected
 * next; the offer calls then move it forward and create a cursor where none exists. A gap becomes
 * an invalid_data error that names the number received and the one wanted.
 */
#include "kiv/ipc/cursor.hpp"

#include <fmt/format.h>

#include "kiv/ipc/attach_msg.hpp"

namespace kiv::ipc {

// With 5 expected, 4 is a Duplicate and changes nothing, and 5 is taken and moves the cursor to 6.
// An 8 is a gap in Strict mode and leaves the cursor at 5; in the other mode it is taken and 9
// comes next.
std::expected<SeqVerdict, SeqGap> SeqCursor::offer(std::uint64_t seq) {
  // Without a floor the first number offered becomes the floor, so it is taken whatever it is.
  if (!next_) next_ = seq;
  if (seq < *next_) return SeqVerdict::Duplicate;
  if (seq > *next_ && mode_ == SeqMode::Strict) return std::unexpected(SeqGap{seq, *next_});
  // seq + 1 cannot wrap for a number a broker hands out; saturate all the same.
  next_ = seq == UINT64_MAX ? seq : seq + 1;
  return SeqVerdict::Take;
}

platform::IoError output_gap_error(SeqGap gap) {
  return platform::IoError::make(platform::IoErrorKind::invalid_data,
                                 fmt::format("output gap: got seq {} want {}", gap.got, gap.want));
}

platform::IoError stream_gap_error(std::uint64_t stream_id, SeqGap gap) {
  return platform::IoError::make(platform::IoErrorKind::invalid_data,
                                 fmt::format("stream {} gap: got seq {} want {}", stream_id, gap.got, gap.want));
}

platform::IoError presence_gap_error(SeqGap gap) {
  return platform::IoError::make(platform::IoErrorKind::invalid_data,
                                 fmt::format("presence gap: got seq {} want {}", gap.got, gap.want));
}

void SeqCursors::attach_output(std::uint64_t session_id, std::uint64_t from_seq, SeqMode mode) {
  // From the live edge there is no floor: the first chunk sets the cursor.
  const auto next = from_seq == FROM_LIVE ? std::nullopt : std::optional<std::uint64_t>(from_seq);
  // Replaces an existing cursor, so attaching again from a lower number lets the replayed chunks
  // through instead of calling them duplicates.
  output_.insert_or_assign(session_id, SeqCursor(mode, next));
}

void SeqCursors::subscribe_stream(std::uint64_t stream_id, std::uint64_t from_seq) {
  streams_.insert_or_assign(stream_id, SeqCursor(SeqMode::Strict, from_seq));
}

void SeqCursors::subscribe_presence(std::uint64_t from_seq) { presence_.emplace(SeqMode::Strict, from_seq); }

std::expected<SeqVerdict, platform::IoError> SeqCursors::offer_output(std::uint64_t session_id,
                                                                      std::uint64_t seq) {
  // A session that was not attached is expected to start at 0: a first chunk numbered 3 gives "got
  // seq 3 want 0". Streams and presence differ, as their missing cursors accept any first number.
  auto it = output_.try_emplace(session_id, SeqMode::Strict, 0).first;
  auto verdict = it->second.offer(seq);
  if (!verdict) return std::unexpected(output_gap_error(verdict.error()));
  return *verdict;
}

std::expected<SeqVerdict, platform::IoError> SeqCursors::offer_stream(std::uint64_t stream_id, std::uint64_t seq) {
  auto it = streams_.try_emplace(stream_id, SeqMode::Strict, std::nullopt).first;
  auto verdict = it->second.offer(seq);
  if (!verdict) return std::unexpected(stream_gap_error(stream_id, verdict.error()));
  return *verdict;
}

std::expected<SeqVerdict, platform::IoError> SeqCursors::offer_presence(std::uint64_t seq) {
  if (!presence_) presence_.emplace(SeqMode::Strict, std::nullopt);
  auto verdict = presence_->offer(seq);
  if (!verdict) return std::unexpected(presence_gap_error(verdict.error()));
  return *verdict;
}

const SeqCursor* SeqCursors::output(std::uint64_t session_id) const {
  auto it = output_.find(session_id);
  return it == output_.end() ? nullptr : &it->second;
}

const SeqCursor* SeqCursors::stream(std::uint64_t stream_id) const {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : &it->second;
}

}  // namespace kiv::ipc
