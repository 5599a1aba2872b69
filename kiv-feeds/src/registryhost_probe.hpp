// Test access to what the feed ingest fills: the heard map, and rows of
// other nodes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "kiv/feeds/registryhost.hpp"

namespace kiv::feeds {

struct RegistryHostProbe {
  static void hear(RegistryHost& host, std::string node, std::uint64_t ms) {
    std::lock_guard guard(host.state_->heard_lock);
    host.state_->heard.insert_or_assign(std::move(node), ms);
  }
  static void merge(RegistryHost& host, const std::string& subnet, std::string id, net::Instance row) {
    std::lock_guard guard(host.state_->registries_lock);
    host.state_->registries[subnet].upsert(std::move(id), std::move(row));
  }
};

}  // namespace kiv::feeds
