// The inbound access gate: may a message that node N sends to the local
// endpoint E reach E?
//
// An endpoint without an entry in the access store is open to every node;
// an entry lists the nodes that may message it unsolicited. Two kinds of
// message pass even a restrictive entry: one from the local node itself,
// and a reply, that is a message from a node to which E itself sent a
// message during the last 15 minutes (the reply window, bound inclusive).
// The outbound side notes each send in the recent-outbound rows
// (`record_outbound`); the inbound side asks `classify_origin` and then
// `gate_inbound` for the same (endpoint, node) and delivers only on `Allow`.
// Rows are keyed by the pair: a send from E1 to N makes nothing from N to
// E2 a reply.
//
// Callers may rely on:
// - the sender is always the id the caller proved (the mesh connection's
//   peer id); nothing here reads a sender out of a message, and a caller
//   must never pass one taken from a line, since the local node's own id
//   passes every entry;
// - every call reads its files afresh and keeps no state between calls,
//   except the note of whether the access store was last seen damaged,
//   kept only to log each change into the damaged state once;
// - a damaged access store fails closed: while the store reports damaged
//   (kiv/store/access.hpp keeps it so until a save replaces the file),
//   every endpoint counts as having an entry with no nodes, so the local
//   node and replies pass and other messages are denied; entering that
//   state logs one "ACCESS_STORE_DAMAGED: <path>" line;
// - `record_outbound` is the store's locked read-modify-write, so
//   concurrent sends from any thread or process all keep their rows; a
//   failed write is ignored (later replies then classify as unsolicited,
//   the conservative side);
// - `classify_origin` and `gate_inbound` never write a row, and nothing
//   here creates the node key.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/enumeration.hpp"

namespace kiv::trust {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kReplyWindowMs = 900'000;
inline constexpr std::string_view kAccessStoreDamagedTag = "ACCESS_STORE_DAMAGED";

// How an inbound message relates to the endpoint's own traffic.
enum class InboundOrigin {
  Unsolicited,  // the endpoint sent nothing to the sender within the reply window
  Reply,        // the endpoint sent to the sender within the reply window
};

// The gate's verdict.
enum class GateDecision { Allow, Deny };

// The files the gate reads and writes.
struct AccessFiles {
  fs::path access;           // <home>/identity/trust/access.json
  fs::path recent_outbound;  // <home>/identity/trust/recent-outbound.json
  fs::path node_key;         // <home>/identity/node.key

  // The files of the home folder, resolved now.
  static AccessFiles of_home();
  friend bool operator==(const AccessFiles&, const AccessFiles&) = default;
};

// Notes that local endpoint `endpoint` has sent to node `node` at `now_ms`:
// under the file's lock, drops the rows older than the window, refreshes the
// pair's row or appends one, keeps the newest 512, and saves.
void record_outbound(const AccessFiles& files, std::string_view endpoint, std::string_view node,
                     std::uint64_t now_ms);
// `Reply` when the pair has a row no older than the window at `now_ms` (a row
// stamped later than `now_ms` has age 0); else `Unsolicited`.
InboundOrigin classify_origin(const AccessFiles& files, std::string_view endpoint,
                              std::string_view node, std::uint64_t now_ms);
// The verdict for a message from the proven node `sender` to `endpoint`,
// `origin` being `classify_origin` for the same pair. First rule that
// applies: the local node's own id → Allow; no entry → Allow; a reply →
// Allow; `sender` listed → Allow; else Deny.
GateDecision gate_inbound(const AccessFiles& files, std::string_view endpoint,
                          std::string_view sender, InboundOrigin origin);

// The local node's id (64 lower-case hex) from the key at `node_key`, or
// nothing when there is no readable key. Never creates the key.
std::optional<std::string> local_node_hex(const fs::path& node_key);

// The same on the home folder's files.
void record_outbound(std::string_view endpoint, std::string_view node, std::uint64_t now_ms);
InboundOrigin classify_origin(std::string_view endpoint, std::string_view node,
                              std::uint64_t now_ms);
GateDecision gate_inbound(std::string_view endpoint, std::string_view sender,
                          InboundOrigin origin);
std::optional<std::string> local_node_hex();

}  // namespace kiv::trust

namespace kiv::record {

// The text forms are the values' printed (debug) forms.
template <>
struct EnumNames<trust::InboundOrigin> {
  static constexpr std::array<std::string_view, 2> text{"Unsolicited", "Reply"};
  static constexpr std::array<std::string_view, 2> display = text;
};

template <>
struct EnumNames<trust::GateDecision> {
  static constexpr std::array<std::string_view, 2> text{"Allow", "Deny"};
  static constexpr std::array<std::string_view, 2> display = text;
};

}  // namespace kiv::record
