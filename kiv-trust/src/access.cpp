/*
 * Decides whether a message from another node may reach a local endpoint. Each send is recorded as
 * a row for its endpoint and node; `classify_origin` looks for such a row to tell a reply from an
 * unsolicited message, and `gate_inbound` weighs that result against the whitelist. A send
 * therefore has to be recorded before its answer is classified. The stores are read from disk on
 * each call; the only state held in the process is which access stores were last seen damaged.
 */
#include "kiv/trust/access.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "kiv/base/log.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/store/access.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::trust {
namespace {

// Whether each access store was damaged when a gate last read it, so that
// the damaged state is logged once when it begins, not on every message.
class DamageNotes {
 public:
  void note(const fs::path& path, bool damaged) {
    bool entered = false;
    {
      std::lock_guard guard(lock_);
      // `operator[]` inserts false for a path not seen before, so a store that is damaged at its
      // first read is logged too. The reads damaged, damaged, sound, damaged log at the first and
      // the fourth.
      bool& was = damaged_[path];
      entered = damaged && !was;
      was = damaged;
    }
    // Logged after the lock is released, so that a slow log does not hold up gates on other
    // threads.
    if (entered) log::line(kAccessStoreDamagedTag, path.string());
  }

 private:
  std::mutex lock_;
  std::map<fs::path, bool> damaged_;
};

DamageNotes& damage_notes() {
  static DamageNotes notes;
  return notes;
}

}  // namespace

AccessFiles AccessFiles::of_home() {
  return AccessFiles{store::access_json_path(), store::recent_outbound_path(), store::node_key_path()};
}

void record_outbound(const AccessFiles& files, std::string_view endpoint, std::string_view node,
                     std::uint64_t now_ms) {
  // A failed write leaves the rows as they were: later replies classify as
  // unsolicited, which only ever refuses more.
  static_cast<void>(store::update_recent_outbound_at(
      files.recent_outbound, [&](store::StoreLoad<store::RecentOutbound>& loaded) {
        loaded.store.record_outbound(endpoint, node, now_ms, kReplyWindowMs);
        return true;
      }));
}

InboundOrigin classify_origin(const AccessFiles& files, std::string_view endpoint,
                              std::string_view node, std::uint64_t now_ms) {
  const auto rows = store::load_recent_outbound_at(files.recent_outbound);
  return rows.has_recent_outbound(endpoint, node, now_ms, kReplyWindowMs) ? InboundOrigin::Reply
                                                                          : InboundOrigin::Unsolicited;
}

GateDecision gate_inbound(const AccessFiles& files, std::string_view endpoint,
                          std::string_view sender, InboundOrigin origin) {
  // This node's own messages pass before the access store is read, so a damaged store cannot stop
  // them. Without a readable identity `own` is empty and the sender is judged like any other.
  if (const auto own = local_node_hex(files.node_key); own && *own == sender) return GateDecision::Allow;
  const auto loaded = store::load_access_checked_at(files.access);
  damage_notes().note(files.access, loaded.damaged());
  if (loaded.damaged()) {
    // Every endpoint reads as listed with no nodes: only replies pass.
    return origin == InboundOrigin::Reply ? GateDecision::Allow : GateDecision::Deny;
  }
  // No entry means the endpoint is open to every sender, while an entry with an empty node list
  // lets only replies through.
  const store::AccessEntry* entry = loaded.store.whitelist_for(endpoint);
  if (entry == nullptr) return GateDecision::Allow;
  if (origin == InboundOrigin::Reply) return GateDecision::Allow;
  if (std::ranges::find(entry->nodes, sender) != entry->nodes.end()) return GateDecision::Allow;
  return GateDecision::Deny;
}

std::optional<std::string> local_node_hex(const fs::path& node_key) {
  const auto identity = store::read_node_identity_at(node_key);
  if (!identity) return std::nullopt;
  return proto::public_key_hex(identity->public_key());
}

void record_outbound(std::string_view endpoint, std::string_view node, std::uint64_t now_ms) {
  record_outbound(AccessFiles::of_home(), endpoint, node, now_ms);
}

InboundOrigin classify_origin(std::string_view endpoint, std::string_view node, std::uint64_t now_ms) {
  return classify_origin(AccessFiles::of_home(), endpoint, node, now_ms);
}

GateDecision gate_inbound(std::string_view endpoint, std::string_view sender, InboundOrigin origin) {
  return gate_inbound(AccessFiles::of_home(), endpoint, sender, origin);
}

std::optional<std::string> local_node_hex() { return local_node_hex(store::node_key_path()); }

}  // namespace kiv::trust
