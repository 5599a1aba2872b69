/*
 * Keeps, under one lock, the latest subscriber of each offered family and sends stream offers to
 * it; a later subscribe replaces the earlier one.
 */
#include "kiv/broker/family.hpp"

#include <algorithm>
#include <iterator>

namespace kiv::broker {

bool FamilyOffers::subscribe(std::string_view family, const ipc::ConnHandle& conn) {
  if (std::find(std::begin(kOfferedFamilies), std::end(kOfferedFamilies), family) == std::end(kOfferedFamilies)) {
    return false;
  }
  std::lock_guard guard(lock_);
  // Held weakly, so that a subscription doesn't keep the writer alive.
  clients_.insert_or_assign(std::string(family), std::weak_ptr<ipc::ConnWriter>(conn));
  return true;
}

bool FamilyOffers::offer(std::string_view family, const ipc::NetStreamOffered& offered) {
  ipc::ConnHandle conn;
  {
    std::lock_guard guard(lock_);
    auto it = clients_.find(family);
    if (it == clients_.end()) return false;
    conn = it->second.lock();
    if (!conn || conn->is_closed()) {
      clients_.erase(it);
      return false;
    }
  }
  // Sent after the lock is released, so a slow client doesn't block other callers.
  ipc::send_to_conn(*conn, ipc::envelope_of(offered));
  return !conn->is_closed();
}

}  // namespace kiv::broker
