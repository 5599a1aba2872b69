// The cross-node notification feed: every member of a subnet keeps a copy of
// every notification of that subnet, and a dismissal or sighting made on any
// node reaches the others.
//
// `notif_feed` turns all rows of one subnet into newline-delimited
// `NotifRecord` lines (no cursor: a feed always carries every row). The
// ingest takes the records a peer sent and merges each admitted one into the
// store by or, union and maximum (kiv/store/notif.hpp), so copies converge
// whatever the order and repetition of the exchanges.
//
// Who may carry what. A record is judged on the sending peer alone, never on
// a node named inside it, in this order:
// - a record of a subnet this node is not a member of: `DroppedNonMember`;
// - a sender that is not a live (untombstoned) roster member of the
//   record's subnet, or whose connection the seed proof did not admit for
//   that subnet: `DroppedUntrusted`;
// - a row the store does not hold whose minting node (the `notif_id`
//   before its last ':') is not the sender: `DroppedUntrusted`. A merge
//   never changes a stored row's content, so the first copy of an id stays:
//   a row planted under another node's id (this node's included) would keep
//   that id's real notification from ever being stored here, and a row
//   planted under this node's id would make its next mint fail. So a
//   notification enters a store only from the node that raised it; the
//   marks of a held row (dismissed, seen, last surfaced) still come from
//   any trusted member, and this node's rows coming back still merge.
// No peer can therefore raise a notification as another node or rewrite
// one; it can only add the monotone marks.
//
// The receiving side of a stream (`NotifFeedReceiver`) takes the bytes as
// they arrive and ingests each completed line. What a peer can make it hold
// is bounded: one line of at most `max_line_bytes`, and at most
// `max_records` records per stream, after which the stream is refused (the
// caller stops reading it). A record whose texts are longer than a row of
// this system can be, or with more `seen` entries than `kMaxSeenEntries`,
// is skipped like a line that is no record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/net/ndjson.hpp"
#include "kiv/net/notif.hpp"
#include "kiv/store/notif.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::feeds {

// The receiving node's own membership against which feed records are
// gated, built for each stream.
struct FeedView {
  std::vector<std::string> subnets;  // the subnets this node belongs to
  store::RosterStore roster;
  std::vector<std::string> admitted;  // subnets the sender's connection was admitted for
};

// The node's subnet names and roster, read now, with the
// connection's admitted subnets.
FeedView load_feed_view(std::vector<std::string> admitted);

class IngestOutcome {
 public:
  enum class Kind { Applied, DroppedNonMember, DroppedUntrusted };

  static IngestOutcome applied(store::NotifMerge merge) { return {Kind::Applied, merge}; }
  static IngestOutcome dropped_non_member() { return {Kind::DroppedNonMember, {}}; }
  static IngestOutcome dropped_untrusted() { return {Kind::DroppedUntrusted, {}}; }

  Kind kind() const { return kind_; }
  // The merge's result; meaningful for `Applied` only.
  store::NotifMerge merge() const { return merge_; }

  friend bool operator==(const IngestOutcome& a, const IngestOutcome& b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::Applied || a.merge_ == b.merge_);
  }

 private:
  IngestOutcome(Kind kind, store::NotifMerge merge) : kind_(kind), merge_(merge) {}
  Kind kind_;
  store::NotifMerge merge_;
};

// "Applied(Inserted)", "DroppedNonMember", "DroppedUntrusted".
std::string debug_text(const IngestOutcome& outcome);
std::ostream& operator<<(std::ostream& out, const IngestOutcome& outcome);

// Every row of the subnet, dismissed ones included, by creation then id,
// one line each; "notif list: …" on a store error.
[[nodiscard]] std::expected<std::string, std::string> notif_feed(store::NotifStore& store,
                                                                std::string_view subnet);

// One record: the gates above, then the merge ("notif join <id>: …" on a
// store error, the record's transaction rolled back).
[[nodiscard]] std::expected<IngestOutcome, std::string> ingest_feed_record(store::NotifStore& store,
                                                                          std::string_view origin,
                                                                          const net::NotifRecord& record,
                                                                          const FeedView& view);

// Each record in order; the first error ends the ingest (records before it
// stay merged, later ones are not looked at).
[[nodiscard]] std::expected<std::vector<IngestOutcome>, std::string> ingest_feed(
    store::NotifStore& store, std::string_view origin, const std::vector<net::NotifRecord>& records,
    const FeedView& view);

// ---- the receiving side of a stream -----------------------------------------------------------

// Bounds of one row as a feed may carry it.
inline constexpr std::size_t kMaxNotifIdBytes = 256;
inline constexpr std::size_t kMaxNotifNameBytes = 256;  // subnet, kind, from_id, each seen entry
inline constexpr std::size_t kMaxNotifBodyBytes = 65'536;
inline constexpr std::size_t kMaxSeenEntries = 1024;

// Whether a received row stays within those bounds.
bool within_feed_bounds(const store::NotifRow& row);

struct NotifFeedLimits {
  // A whole row within the bounds above, escaped, fits.
  std::size_t max_line_bytes = 1024 * 1024;
  std::size_t max_records = 100'000;
};

// What one stream delivered.
struct NotifFeedTally {
  std::size_t inserted = 0;
  std::size_t joined = 0;
  std::size_t unchanged = 0;
  std::size_t dropped_non_member = 0;
  std::size_t dropped_untrusted = 0;
  std::size_t skipped = 0;  // lines that are no record, or a row over the bounds
  std::size_t records() const {
    return inserted + joined + unchanged + dropped_non_member + dropped_untrusted + skipped;
  }
  friend bool operator==(const NotifFeedTally&, const NotifFeedTally&) = default;
};

inline constexpr std::string_view kNotifFeedTooLong = "notif feed over its record bound";

// One inbound notification stream from the peer `origin` (its proven key),
// judged against `view`. Not shared between threads.
class NotifFeedReceiver {
 public:
  NotifFeedReceiver(store::NotifStore& store, std::string origin, FeedView view,
                    NotifFeedLimits limits = {});

  // Ingests the records the chunk completes. An error (a store failure, or
  // the record bound passed: `kNotifFeedTooLong`) ends the stream: nothing
  // more is ingested and every later call gives the same error.
  [[nodiscard]] std::expected<void, std::string> receive(std::string_view chunk);

  const NotifFeedTally& tally() const { return tally_; }
  const std::string& origin() const { return origin_; }

 private:
  store::NotifStore& store_;
  std::string origin_;
  FeedView view_;
  NotifFeedLimits limits_;
  net::LineBuffer buffer_;
  NotifFeedTally tally_;
  std::string failed_;
};

}  // namespace kiv::feeds
