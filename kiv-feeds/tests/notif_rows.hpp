// The notification rows and roster members the feed tests build their
// stores and views from: a "psyche" notification from agent-x, and a member
// of one subnet.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kiv/store/notif.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::feeds::notif_testing {

inline store::NotifRow row(std::string id, std::string subnet = "home", std::uint64_t created = 1) {
  store::NotifRow r;
  r.notif_id = std::move(id);
  r.subnet = std::move(subnet);
  r.kind = "psyche";
  r.from_id = "agent-x";
  r.body = "build-done";
  r.created_ms = created;
  return r;
}

inline store::RosterEntry member(std::string key, std::string subnet) {
  store::RosterEntry entry;
  entry.pubkey_hex = std::move(key);
  entry.subnet = std::move(subnet);
  return entry;
}

}  // namespace kiv::feeds::notif_testing
