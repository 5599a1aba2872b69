// Roster gossip: the roster frame two nodes trade after their seed proof,
// and the address gap fill that takes what the frame teaches into the
// peer-address store.
//
// The frame carries member rows (with their addresses) and tombstones, never
// seed material:
//   u32 member count, then per member: pubkey_hex, subnet, label, machine_id
//   (texts), address (bytes: its compact JSON, 0 bytes for none), last_seen
//   (text), lease_epoch (u64); u32 tombstone count, then per tombstone:
//   pubkey_hex, subnet, stamp (texts).
// Integers are big-endian; texts and byte strings carry a u32 length and
// texts must be UTF-8. An empty roster is 8 zero bytes.
//
// `decode_roster_frame` is strict: a short take, text that is not UTF-8, an
// address that is not one JSON value (strict reader: no repeated keys), or
// any byte after the last tombstone refuses the whole frame. It grows its
// lists as entries arrive and reserves nothing on the word of a count.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "kiv/base/crypto.hpp"
#include "kiv/base/record.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::net::mesh {

// The most bytes one frame body of the seed-proof stream may hold.
inline constexpr std::size_t kGossipFrameMax = 65536;

struct RosterFrame {
  std::vector<store::RosterEntry> members;
  std::vector<store::Tombstone> tombstones;
  friend bool operator==(const RosterFrame&, const RosterFrame&) = default;
};

crypto::Bytes encode_roster_frame(const std::vector<store::RosterEntry>& members,
                                  const std::vector<store::Tombstone>& tombstones);
std::optional<RosterFrame> decode_roster_frame(crypto::ByteView body);

// The bytes one row or tombstone adds to an encoded frame, so a sender can
// stop before its frame would pass the limit. The two counts take 8 bytes.
std::size_t roster_row_size(const store::RosterEntry& entry);
std::size_t tombstone_size(const store::Tombstone& tombstone);
inline constexpr std::size_t kRosterFrameEmptySize = 8;

// Stores the address of every gossiped row whose node has none stored yet,
// in row order; skips the local node's own rows and rows without an address.
// A stored address is never replaced. Changes `store` in memory only: true
// when it stored at least one address (the caller then saves the file).
bool gapfill(store::PeerAddrStore& store, std::string_view own_id, const std::vector<store::RosterEntry>& rows);

}  // namespace kiv::net::mesh

namespace kiv::record {

template <>
struct Record<net::mesh::RosterFrame> {
  using R = net::mesh::RosterFrame;
  static constexpr std::string_view name = "RosterFrame";
  static constexpr auto fields = std::tuple{defaulted("members", &R::members), defaulted("tombstones", &R::tombstones)};
};

}  // namespace kiv::record
