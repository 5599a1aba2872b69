/*
 * Keeps one JSON value for each peer in a file, where peer_addrs_put runs the load, change and
 * save through update_json_store while set_peer_addrs makes the change in memory and reports
 * whether there was one.
 */
#include "kiv/store/peeraddrs.hpp"

#include "kiv/store/jsonfile.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {

json::Result<PeerAddrStore> PeerAddrStore::from_json(const json::Json& value) { return json::decode<PeerAddrStore>(value); }

json::Json PeerAddrStore::to_json() const { return json::encode(*this); }

fs::path peer_addrs_path() { return identity_dir() / "peer-addrs.json"; }

PeerAddrStore load_peer_addrs(const fs::path& path) { return load_json_store<PeerAddrStore>(path); }

// The pointer leads into the store's own map, so it must not outlive the store or the entry; an
// unknown peer gives null.
const json::Json* peer_addr_for(const PeerAddrStore& store, std::string_view peer) {
  auto it = store.addrs.find(peer);
  return it == store.addrs.end() ? nullptr : &it->second;
}

bool set_peer_addrs(PeerAddrStore& store, std::string_view peer, json::Json value) {
  auto it = store.addrs.find(peer);
  if (it == store.addrs.end()) {
    store.addrs.emplace(std::string(peer), std::move(value));
    return true;
  }
  // Member order does not count: {"a":1,"b":2} against {"b":2,"a":1} is no change, and the stored
  // value stays.
  if (json::equal_ignoring_order(it->second, value)) return false;
  it->second = std::move(value);
  return true;
}

platform::FsResult<> save_peer_addrs_at(const PeerAddrStore& store, const fs::path& path) {
  return save_json_store(path, store, JsonLayout::pretty);
}

platform::FsResult<> peer_addrs_put(const fs::path& path, std::string_view peer, json::Json value) {
  auto put = update_json_store<PeerAddrStore>(
      path, JsonLayout::pretty, [&](StoreLoad<PeerAddrStore>& loaded) {
        return set_peer_addrs(loaded.store, peer, std::move(value));
      });
  if (!put) return std::unexpected(std::move(put.error()));
  return {};
}

}  // namespace kiv::store
