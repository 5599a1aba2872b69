/*
 * Turns roster members and tombstones into one gossip frame and back, and fills missing peer
 * addresses from received rows. The frame is a member count, the members, a tombstone count and
 * the tombstones, with no field tags, so the encoder, the decoder and the two size functions must
 * change together. Decoding is all or nothing: one bad field refuses the whole frame.
 */
#include "kiv/net/mesh/gossip.hpp"

#include <string>

#include "frame_cursor.hpp"

namespace kiv::net::mesh {

using detail::FrameCursor;

namespace {

// No address becomes empty text, which take_member reads back as no address.
std::string address_text(const store::RosterEntry& entry) {
  return entry.address ? json::to_compact(*entry.address) : std::string();
}

// Each take runs only if the one before it succeeded, so testing the last result of a chain covers
// all the earlier ones.
std::optional<store::RosterEntry> take_member(FrameCursor& c) {
  store::RosterEntry e;
  auto pubkey = c.take_text();
  auto subnet = pubkey ? c.take_text() : std::nullopt;
  auto label = subnet ? c.take_text() : std::nullopt;
  auto machine = label ? c.take_text() : std::nullopt;
  auto address = machine ? c.take_bytes() : std::nullopt;
  // This tests that the field could be read; an address of length zero passes and means none.
  if (!address) return std::nullopt;
  if (!address->empty()) {
    std::string_view text(reinterpret_cast<const char*>(address->data()), address->size());
    auto value = json::parse(text);
    if (!value) return std::nullopt;
    // A row keeps no JSON null as its address: null reads as none.
    if (!value->is_null()) e.address = std::move(*value);
  }
  auto last_seen = c.take_text();
  auto lease = last_seen ? c.take_u64() : std::nullopt;
  if (!lease) return std::nullopt;
  e.pubkey_hex = std::move(*pubkey);
  e.subnet = std::move(*subnet);
  e.label = std::move(*label);
  e.machine_id = std::move(*machine);
  e.last_seen = std::move(*last_seen);
  e.lease_epoch = *lease;
  return e;
}

std::optional<store::Tombstone> take_tombstone(FrameCursor& c) {
  auto pubkey = c.take_text();
  auto subnet = pubkey ? c.take_text() : std::nullopt;
  auto stamp = subnet ? c.take_text() : std::nullopt;
  if (!stamp) return std::nullopt;
  return store::Tombstone{std::move(*pubkey), std::move(*subnet), std::move(*stamp)};
}

}  // namespace

crypto::Bytes encode_roster_frame(const std::vector<store::RosterEntry>& members,
                                  const std::vector<store::Tombstone>& tombstones) {
  crypto::Bytes out;
  detail::put_u32(out, static_cast<std::uint32_t>(members.size()));
  for (const auto& e : members) {
    detail::put_text(out, e.pubkey_hex);
    detail::put_text(out, e.subnet);
    detail::put_text(out, e.label);
    detail::put_text(out, e.machine_id);
    detail::put_text(out, address_text(e));
    detail::put_text(out, e.last_seen);
    detail::put_u64(out, e.lease_epoch);
  }
  detail::put_u32(out, static_cast<std::uint32_t>(tombstones.size()));
  for (const auto& t : tombstones) {
    detail::put_text(out, t.pubkey_hex);
    detail::put_text(out, t.subnet);
    detail::put_text(out, t.stamp);
  }
  return out;
}

std::optional<RosterFrame> decode_roster_frame(crypto::ByteView body) {
  FrameCursor c(body);
  RosterFrame frame;
  auto members = c.take_u32();
  if (!members) return std::nullopt;
  // The count comes from the peer, so nothing is reserved for it. A member takes at least 32 bytes
  // (six lengths and the epoch), so an inflated count soon fails on a short read.
  for (std::uint32_t i = 0; i < *members; ++i) {
    auto e = take_member(c);
    if (!e) return std::nullopt;
    frame.members.push_back(std::move(*e));
  }
  auto tombstones = c.take_u32();
  if (!tombstones) return std::nullopt;
  for (std::uint32_t i = 0; i < *tombstones; ++i) {
    auto t = take_tombstone(c);
    if (!t) return std::nullopt;
    frame.tombstones.push_back(std::move(*t));
  }
  // Bytes left over after the last tombstone refuse the frame.
  if (!c.at_end()) return std::nullopt;
  return frame;
}

// Must match what encode_roster_frame writes for one member: six length-prefixed texts and an
// 8-byte epoch. Texts of 64, 4, 3, 8, 0 and 20 bytes give 24 + 99 + 8 = 131.
std::size_t roster_row_size(const store::RosterEntry& e) {
  return 6 * 4 + e.pubkey_hex.size() + e.subnet.size() + e.label.size() + e.machine_id.size() +
         address_text(e).size() + e.last_seen.size() + 8;
}

// Three length-prefixed texts: 64, 4 and 20 bytes give 12 + 88 = 100.
std::size_t tombstone_size(const store::Tombstone& t) {
  return 3 * 4 + t.pubkey_hex.size() + t.subnet.size() + t.stamp.size();
}

// Gossip fills gaps only: our own row, rows without an address and peers the store already has an
// address for are passed over. Returns true when at least one row got through.
bool gapfill(store::PeerAddrStore& store, std::string_view own_id, const std::vector<store::RosterEntry>& rows) {
  bool stored = false;
  for (const auto& row : rows) {
    if (row.pubkey_hex == own_id || !row.address) continue;
    if (store::peer_addr_for(store, row.pubkey_hex) != nullptr) continue;
    store.addrs.emplace(row.pubkey_hex, *row.address);
    stored = true;
  }
  return stored;
}

}  // namespace kiv::net::mesh
