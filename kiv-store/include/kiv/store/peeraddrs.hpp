// The peer address store: the last known mesh address of each peer node, in
// `identity/peer-addrs.json`, so a peer can be dialled directly.
//
// An address is an opaque JSON value (the mesh endpoint's serialised address)
// kept exactly as given, object members in their order. Two values are equal
// when they are equal as JSON with object members compared regardless of
// order; storing an equal value changes nothing, and `peer_addrs_put` then
// does not write the file. Entries are only added or replaced.
//
// File: `{"addrs": {peer: value, ...}}`, pretty, peers in byte order. Loading
// never fails: a missing or unreadable file reads as the empty store; a
// damaged one (also `addrs` that is not an object) reads as the empty store
// after it was moved aside as `peer-addrs.json.corrupt-<unix ms>` (logged
// "STORE_CORRUPT: <path>"). `peer_addrs_put` holds the file's write lock
// from before its read until after its save, so concurrent puts, in threads
// or processes, all keep their peer. Saving refuses text that is not valid
// UTF-8 (a peer id or a string in an address).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "kiv/base/record.hpp"
#include "kiv/platform/fs.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

struct PeerAddrStore {
  std::map<std::string, json::Json, std::less<>> addrs;  // peer node id -> address

  [[nodiscard]] static json::Result<PeerAddrStore> from_json(const json::Json& value);
  json::Json to_json() const;
};

// <home>/identity/peer-addrs.json
fs::path peer_addrs_path();

PeerAddrStore load_peer_addrs(const fs::path& path);

// The stored value of the peer (which may be JSON null), or nullptr.
const json::Json* peer_addr_for(const PeerAddrStore& store, std::string_view peer);

// Stores the value for the peer; false when an equal value was already
// stored (nothing changes), true when it was added or replaced.
bool set_peer_addrs(PeerAddrStore& store, std::string_view peer, json::Json value);

// Creates the folder chain (0700) and writes the file (0600) atomically.
[[nodiscard]] platform::FsResult<> save_peer_addrs_at(const PeerAddrStore& store,
                                                      const fs::path& path);

// Under the file's write lock: loads the file, records the peer's value and
// saves only when it changed.
[[nodiscard]] platform::FsResult<> peer_addrs_put(const fs::path& path, std::string_view peer,
                                                  json::Json value);

}  // namespace kiv::store

// The stored form of each record: its fields in written order.
namespace kiv::record {

template <>
struct Record<store::PeerAddrStore> {
  using R = store::PeerAddrStore;
  static constexpr std::string_view name = "PeerAddrStore";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{defaulted("addrs", &R::addrs)};
};

}  // namespace kiv::record
