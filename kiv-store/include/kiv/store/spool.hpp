// The message spool: messages for an endpoint or a shell that were not
// handed over live, kept until their addressee takes them.
//
// A spool is the SQLite database `spool.db` in a folder the caller names (a
// perch, or a shell's folder inside one), with the marker file `.has-messages`
// beside it, created or emptied after every successful enqueue. Every
// operation opens its own connection and closes it on return; nothing is
// cached. Spools shared by several processes meet only in SQLite's locking.
//
// Callers may rely on:
// - message ids ascend in order of arrival and are never reused;
// - taking a message marks it delivered; only expired rows (ttl_seconds above
//   0 and past created_at + ttl_seconds) are ever deleted;
// - a drain reads and marks its rows inside one BEGIN IMMEDIATE transaction,
//   so two drains of one spool never hand out the same message, and a drain
//   that fails hands out nothing and marks nothing;
// - an acknowledgement marks all its ids or none.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/store/db.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kSpoolFileName = "spool.db";
inline constexpr std::string_view kHasMessagesMarker = ".has-messages";

struct SpooledMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  friend bool operator==(const SpooledMessage&, const SpooledMessage&) = default;
};

struct PeekedMessage {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;  // whole seconds since the Unix epoch
  friend bool operator==(const PeekedMessage&, const PeekedMessage&) = default;
};

// An open, configured connection to `<folder>/spool.db` with the schema in
// place (the folder chain is created when missing; older files gain the
// `delivered` and `deferred` columns).
[[nodiscard]] DbResult<DbConnection> open_spool(const fs::path& folder);

// Appends one pending message from `from_id`, then creates or empties the
// marker (a marker failure is ignored).
[[nodiscard]] DbResult<> spool_enqueue(const fs::path& folder, std::string_view from_id,
                                       std::string_view body);

// Takes every pending message (deferred ones included), oldest first, and
// marks them delivered.
[[nodiscard]] DbResult<std::vector<SpooledMessage>> drain_spool(const fs::path& folder);
// The same for pending messages whose `deferred` is 0.
[[nodiscard]] DbResult<std::vector<SpooledMessage>> drain_spool_undeferred(const fs::path& folder);

// The pending messages (deferred ones included), oldest first; marks nothing.
[[nodiscard]] DbResult<std::vector<PeekedMessage>> peek_spool(const fs::path& folder);

// Marks the given ids delivered, all in one transaction. Unknown or already
// delivered ids change nothing; an empty list opens nothing.
[[nodiscard]] DbResult<> ack_spooled(const fs::path& folder, std::span<const std::int64_t> ids);

// Pending, undeferred, unexpired messages.
[[nodiscard]] DbResult<std::int64_t> pending_spool_count(const fs::path& folder);

// Whole seconds since the Unix epoch (0 for a clock set before it).
std::int64_t now_unix_secs();

}  // namespace kiv::store
