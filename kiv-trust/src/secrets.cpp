/*
 * Ties the seed proof exchange to the stores on disk. `secrets_of` turns subnet records into the
 * secrets to prove with, and `membership_hooks` bundles callbacks that look up a peer's standing,
 * build the roster frame to send and keep the rows and seeds that arrive. Each callback loads or
 * updates its files when it is called, so it works on their present content. The receiving
 * callbacks ignore the grades they are given: rows and seeds must already be filtered to the
 * admitted subnets, as `heard_rows` and `seed_heard` do.
 */
#include "kiv/trust/secrets.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/store/jsonfile.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::trust {

std::vector<SubnetSecret> secrets_of(const store::SubnetStore& store) {
  std::vector<SubnetSecret> out;
  for (const auto& record : store.subnets) {
    auto seed = record.seed_bytes();
    // A record without a usable seed is skipped, and the other subnets stay available.
    if (!seed) continue;
    SubnetSecret secret{record.name, crypto::Bytes(seed->begin(), seed->end()), record.epoch, std::nullopt};
    // At epoch 0 the subtraction below would wrap round to the largest 64-bit number. A previous
    // seed that is not valid hex or differs in length from the current one is left out, and the
    // subnet keeps its current seed.
    if (record.prev_seed_hex && record.epoch > 0) {
      if (auto prev = text::from_hex(*record.prev_seed_hex); prev && prev->size() == seed->size()) {
        secret.prev = PrevSeed{std::move(*prev), record.epoch - 1};
      }
    }
    out.push_back(std::move(secret));
  }
  return out;
}

std::vector<SubnetSecret> StoreSecretSource::secrets() { return secrets_of(store::load_subnets_at(path_)); }

MembershipFiles MembershipFiles::of_home() {
  return {store::roster_json_path(), store::peer_addrs_path(), store::subnet_json_path()};
}

namespace {

// `last_seen` is decimal seconds as written by this system; anything else
// sorts as oldest.
std::uint64_t seen_at(const store::RosterEntry& entry) {
  std::uint64_t value = 0;
  const auto* first = entry.last_seen.data();
  const auto* last = first + entry.last_seen.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // Requiring `end == last` refuses trailing text: "12" gives 12 and "12a" gives 0. Empty text and
  // overflow set `ec` and give 0 too.
  return ec == std::errc{} && end == last ? value : 0;
}

MemberStatus status_in(const store::RosterStore& roster, std::string_view subnet, std::string_view peer_hex) {
  // Tested first, so a tombstone outweighs a member row that is still in the roster.
  if (store::is_tombstoned(roster, subnet, peer_hex)) return MemberStatus::Revoked;
  if (store::is_member(roster, subnet, peer_hex)) return MemberStatus::Member;
  return MemberStatus::Unknown;
}

void take_rows(const MembershipFiles& files, std::string_view own_hex, std::string_view peer_hex,
               const net::mesh::RosterFrame& heard) {
  // An empty frame returns before either store is locked or rewritten.
  if (heard.members.empty() && heard.tombstones.empty()) return;
  auto roster = store::update_roster_at(files.roster_json, [&](store::StoreLoad<store::RosterStore>& loaded) {
    bool changed = false;
    for (const auto& row : heard.members) {
      // What this node is, it says itself.
      if (row.pubkey_hex == own_hex) continue;
      // `|=` always evaluates its right side, so each row is merged even after `changed` is true;
      // a short-circuiting `||` would skip the rest.
      changed |= store::merge_member(loaded.store, row) != store::RosterMerge::Stale;
    }
    for (const auto& t : heard.tombstones) {
      changed |= !store::tombstone_member(loaded.store, t.subnet, t.pubkey_hex, t.stamp);
    }
    return changed;
  });
  if (!roster) log::linef("NET_HOST", "roster from {} not kept: {}", peer_hex, roster.error().message());
  // A separate update from the roster's: if one of the two fails, that is logged and the other can
  // still succeed.
  auto addrs = store::update_json_store<store::PeerAddrStore>(
      files.peer_addrs_json, store::JsonLayout::pretty, [&](store::StoreLoad<store::PeerAddrStore>& loaded) {
        return net::mesh::gapfill(loaded.store, own_hex, heard.members);
      });
  if (!addrs) log::linef("NET_HOST", "peer addresses from {} not kept: {}", peer_hex, addrs.error().message);
}

void take_seed(const MembershipFiles& files, std::string_view peer_hex, const net::mesh::SeedTransferItem& item) {
  if (item.seed.size() != kSeedLength) return;
  auto saved = store::update_subnets_at(files.subnet_json, [&](store::StoreLoad<store::SubnetStore>& loaded) {
    auto* record = store::find_subnet(loaded.store, item.subnet);
    // Read again under the lock: another exchange may have installed it.
    if (record == nullptr || item.generation <= record->epoch) return false;
    // The old seed has to be copied before it is overwritten. Going from epoch 4 to 5 keeps the
    // seed of 4 as the previous one, which `secrets_of` then offers beside the new seed.
    record->prev_seed_hex = record->seed_hex;
    record->seed_hex = text::to_hex(item.seed);
    record->epoch = item.generation;
    return true;
  });
  if (!saved) {
    log::linef("NET_HOST", "seed of {} from {} not kept: {}", item.subnet, peer_hex, saved.error().message());
    return;
  }
  // False means the update installed nothing, so no reseed is reported.
  if (*saved) log::raw(fmt::format("{}:{} epoch={} from={}", kSeedReseededTag, item.subnet, item.generation, peer_hex));
}

}  // namespace

net::mesh::RosterFrame roster_out_of(const store::RosterStore& roster, const Admitted& admitted,
                                     std::string_view own_hex, const json::Json& own_address) {
  net::mesh::RosterFrame out;
  std::size_t size = net::mesh::kRosterFrameEmptySize;
  // Tests and books in one step: a row that fits is added to `size` at once, so each successful
  // call must be followed by adding that row.
  const auto fits = [&](std::size_t more) {
    if (size + more > net::mesh::kGossipFrameMax) return false;
    size += more;
    return true;
  };
  for (const auto& subnet : admitted) {
    for (const auto& t : roster.tombstones) {
      if (t.subnet != subnet) continue;
      // Tombstones go before the subnet's members, so revocations get the space first. The first
      // row that does not fit ends the whole frame, including the subnets still to come.
      if (!fits(net::mesh::tombstone_size(t))) return out;
      out.tombstones.push_back(t);
    }
    if (const auto* own = store::find_member(roster, subnet, own_hex)) {
      store::RosterEntry row = *own;
      // The own row carries the address given for this call in place of the stored one; a null
      // address removes it.
      row.address = own_address.is_null() ? std::nullopt : std::optional<json::Json>(own_address);
      if (!fits(net::mesh::roster_row_size(row))) return out;
      out.members.push_back(std::move(row));
    }
    std::vector<const store::RosterEntry*> others;
    for (const auto& e : store::members_of(roster, subnet)) {
      if (e.pubkey_hex != own_hex) others.push_back(&e);
    }
    // Most recently seen first, so the rows cut off by a full frame are those unseen for longest.
    // The stable sort keeps roster order among equal times.
    std::ranges::stable_sort(others, std::greater<>{}, [](const store::RosterEntry* e) { return seen_at(*e); });
    for (const auto* e : others) {
      if (!fits(net::mesh::roster_row_size(*e))) return out;
      out.members.push_back(*e);
    }
  }
  return out;
}

SeedProofHooks membership_hooks(MembershipFiles files, std::string own_hex) {
  // The callbacks share this one constant copy, which lives as long as any of them does.
  auto shared = std::make_shared<const std::pair<MembershipFiles, std::string>>(std::move(files), std::move(own_hex));
  SeedProofHooks hooks;
  hooks.member_status = [shared](std::string_view subnet, std::string_view peer_hex) {
    return status_in(store::load_roster_at(shared->first.roster_json), subnet, peer_hex);
  };
  hooks.roster_out = [shared](const Admitted& admitted, const json::Json& own_address) {
    return roster_out_of(store::load_roster_at(shared->first.roster_json), admitted, shared->second, own_address);
  };
  hooks.roster_in = [shared](std::string_view peer_hex, const GradeSplit&, const net::mesh::RosterFrame& heard) {
    take_rows(shared->first, shared->second, peer_hex, heard);
  };
  hooks.seed_in = [shared](std::string_view peer_hex, const GradeSplit&, const net::mesh::SeedTransferItem& item) {
    take_seed(shared->first, peer_hex, item);
  };
  return hooks;
}

}  // namespace kiv::trust
