/*
 * Turns a subnet's notifications into lines for a peer and takes such lines in from one. Sending,
 * notif_feed encodes the rows the store lists for a subnet. Receiving, chunks go to
 * NotifFeedReceiver::receive, which decodes each line, checks its size and hands it to
 * ingest_feed_record; there it is checked against a FeedView and the sending node before it is
 * merged into the store. A refused record is an outcome that gets counted, while a store failure
 * or too many lines ends the feed for good.
 */
#include "kiv/feeds/notifsync.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kiv/store/subnet.hpp"

namespace kiv::feeds {

namespace {

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The minting node's part of a notification id: the text before its last ':'.
std::string_view id_prefix(std::string_view notif_id) {
  // The last ':' counts, so "ab:cd:7" gives "ab:cd". An id without ':' gives an empty prefix,
  // which equals no non-empty origin, so such a row can only join one already held.
  const auto colon = notif_id.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : notif_id.substr(0, colon);
}

}  // namespace

// Reads the subnets and the roster as they stand at this call; a later change to either is seen
// only by a new view.
FeedView load_feed_view(std::vector<std::string> admitted) {
  FeedView view;
  for (const auto& subnet : store::load_subnets().subnets) view.subnets.push_back(subnet.name);
  view.roster = store::load_roster();
  view.admitted = std::move(admitted);
  return view;
}

std::string debug_text(const IngestOutcome& outcome) {
  switch (outcome.kind()) {
    case IngestOutcome::Kind::Applied:
      return fmt::format("Applied({})", store::to_string(outcome.merge()));
    case IngestOutcome::Kind::DroppedNonMember:
      return "DroppedNonMember";
    case IngestOutcome::Kind::DroppedUntrusted:
      break;
  }
  return "DroppedUntrusted";
}

std::ostream& operator<<(std::ostream& out, const IngestOutcome& outcome) {
  return out << debug_text(outcome);
}

std::expected<std::string, std::string> notif_feed(store::NotifStore& store, std::string_view subnet) {
  auto rows = store::list(store, subnet);
  if (!rows) return std::unexpected(fmt::format("notif list: {}", rows.error().message));
  std::string out;
  for (auto& row : *rows) out += net::encode_line(net::NotifRecord{std::move(row)});
  return out;
}

std::expected<IngestOutcome, std::string> ingest_feed_record(store::NotifStore& store, std::string_view origin,
                                                             const net::NotifRecord& record,
                                                             const FeedView& view) {
  const store::NotifRow& row = record.row;
  if (!contains(view.subnets, row.subnet)) return IngestOutcome::dropped_non_member();
  if (!store::is_member(view.roster, row.subnet, origin) || !contains(view.admitted, row.subnet)) {
    return IngestOutcome::dropped_untrusted();
  }
  // A row new to this store is taken only from the node that minted it: an
  // id planted first by another peer would hold the id's content here for
  // good, and the real notification, arriving later, would only join it.
  if (id_prefix(row.notif_id) != origin) {
    // A record relayed by another member: if origin n2 sends id n1:5, the prefix n1 differs, so
    // the row must already be held to be merged. The lookup result has two layers, failure outside
    // and absence inside, and only failure is an error.
    auto held = store::get_notif(store, row.notif_id);
    if (!held) return std::unexpected(fmt::format("notif join {}: {}", row.notif_id, held.error().message));
    if (!*held) return IngestOutcome::dropped_untrusted();
  }
  auto merged = store::merge_notif_row(store, row);
  if (!merged) return std::unexpected(fmt::format("notif join {}: {}", row.notif_id, merged.error().message));
  return IngestOutcome::applied(*merged);
}

std::expected<std::vector<IngestOutcome>, std::string> ingest_feed(store::NotifStore& store,
                                                                   std::string_view origin,
                                                                   const std::vector<net::NotifRecord>& records,
                                                                   const FeedView& view) {
  std::vector<IngestOutcome> outcomes;
  outcomes.reserve(records.size());
  for (const auto& record : records) {
    auto outcome = ingest_feed_record(store, origin, record, view);
    // The first store failure gives up the outcomes gathered so far, though rows merged before it
    // are not undone here.
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    outcomes.push_back(*outcome);
  }
  return outcomes;
}

// ---- the receiving side of a stream -----------------------------------------------------------

bool within_feed_bounds(const store::NotifRow& row) {
  // Sizes are in bytes, and a value exactly at its limit passes. The number of seen entries is
  // checked before their lengths, so the scan at the end never covers more than kMaxSeenEntries.
  if (row.notif_id.size() > kMaxNotifIdBytes || row.body.size() > kMaxNotifBodyBytes) return false;
  for (const std::string* name : {&row.subnet, &row.kind, &row.from_id}) {
    if (name->size() > kMaxNotifNameBytes) return false;
  }
  if (row.seen.size() > kMaxSeenEntries) return false;
  return std::all_of(row.seen.begin(), row.seen.end(),
                     [](const std::string& id) { return id.size() <= kMaxNotifNameBytes; });
}

NotifFeedReceiver::NotifFeedReceiver(store::NotifStore& store, std::string origin, FeedView view,
                                     NotifFeedLimits limits)
    : store_(store),
      origin_(std::move(origin)),
      view_(std::move(view)),
      limits_(limits),
      buffer_(limits.max_line_bytes) {}

std::expected<void, std::string> NotifFeedReceiver::receive(std::string_view chunk) {
  // failed_ is both the message and the flag, so every text put into it has to be non-empty. Once
  // it is set, later chunks are refused with the same error.
  if (!failed_.empty()) return std::unexpected(failed_);
  // Resumes from the tally of earlier chunks; below, each line that does not fail raises exactly
  // one tally counter.
  std::size_t lines = tally_.records();
  buffer_.feed(chunk, [&](std::string_view line) {
    // Lines of this chunk can still arrive after one has failed; they must not be merged or
    // replace the first error.
    if (!failed_.empty()) return;
    // Every line counts against the bound, records or not: a peer cannot
    // keep the ingest busy without end.
    if (++lines > limits_.max_records) {
      failed_ = std::string(kNotifFeedTooLong);
      return;
    }
    auto record = net::decode_line<net::NotifRecord>(line);
    if (!record) {
      ++tally_.skipped;
      return;
    }
    if (!within_feed_bounds(record->row)) {
      ++tally_.skipped;
      return;
    }
    auto outcome = ingest_feed_record(store_, origin_, *record, view_);
    if (!outcome) {
      failed_ = std::move(outcome.error());
      return;
    }
    switch (outcome->kind()) {
      case IngestOutcome::Kind::Applied:
        switch (outcome->merge()) {
          case store::NotifMerge::Inserted: ++tally_.inserted; break;
          case store::NotifMerge::Joined: ++tally_.joined; break;
          case store::NotifMerge::Unchanged: ++tally_.unchanged; break;
        }
        break;
      case IngestOutcome::Kind::DroppedNonMember: ++tally_.dropped_non_member; break;
      case IngestOutcome::Kind::DroppedUntrusted: ++tally_.dropped_untrusted; break;
    }
  });
  if (!failed_.empty()) return std::unexpected(failed_);
  return {};
}

}  // namespace kiv::feeds
