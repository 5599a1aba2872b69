// The registry host's two sweeps: rows of silent peers, and rows of keys
// that paired-peer admission found superseded.
#include <atomic>
#include <set>

#include <fmt/format.h>

#include "kiv/base/crypto.hpp"
#include "kiv/base/json.hpp"
#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/feeds/registryhost.hpp"
#include "kiv/platform/time.hpp"

namespace kiv::feeds {

namespace {

// A name beside the marker that no other sweep takes: the marker is moved
// there before it is read.
fs::path private_marker_name(const fs::path& marker) {
  std::array<std::uint8_t, 8> nonce{};
  crypto::random_bytes(nonce);
  fs::path taken = marker;
  taken += ".taking-" + text::to_hex(nonce);
  return taken;
}

// The keys a marker lists; empty when it is not a JSON array of strings.
std::vector<std::string> marker_keys(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return {};
  auto keys = json::decode<std::vector<std::string>>(*value);
  if (!keys) return {};
  return std::move(*keys);
}

}  // namespace

std::size_t RegistryHost::evict_silent_peers(std::chrono::milliseconds window) {
  return evict_silent_peers_at(window, platform::now_ms());
}

std::size_t RegistryHost::evict_silent_peers_at(std::chrono::milliseconds window, std::uint64_t now) {
  const auto window_ms = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(window.count(), 0));
  std::size_t total = 0;
  std::vector<std::string> lines;
  {
    std::lock_guard heard(state_->heard_lock);
    std::lock_guard registries(state_->registries_lock);
    const auto silent = [&](std::string_view node) {
      if (node == node_) return false;
      auto it = state_->heard.find(node);
      if (it == state_->heard.end()) return true;
      const std::uint64_t elapsed = now > it->second ? now - it->second : 0;
      return elapsed > window_ms;
    };
    for (auto& [subnet, registry] : state_->registries) {
      const std::size_t dropped = registry.evict_rows_where(silent);
      if (dropped == 0) continue;
      lines.push_back(fmt::format("{}:{}: {} row(s) from silent node(s)", kRegistryEvictTag, subnet, dropped));
      total += dropped;
    }
  }
  for (const auto& line : lines) log::raw(line);
  if (total > 0) persist_snapshots();
  return total;
}

std::size_t RegistryHost::repair_evict() {
  const fs::path marker = repair_evict_path(dir_);
  const fs::path taken = private_marker_name(marker);
  // Moved aside first: admission appends to a fresh marker meanwhile, and
  // the keys it adds wait for the next sweep instead of being deleted unread.
  if (!platform::rename_file(marker, taken)) return 0;
  auto text = platform::read_file(taken);
  (void)platform::remove_file(taken);
  if (!text) return 0;
  const std::vector<std::string> listed = marker_keys(*text);
  if (listed.empty()) return 0;
  const std::set<std::string, std::less<>> keys(listed.begin(), listed.end());
  {
    std::lock_guard heard(state_->heard_lock);
    for (const auto& key : keys) state_->heard.erase(key);
  }
  std::size_t total = 0;
  std::vector<std::string> lines;
  {
    std::lock_guard registries(state_->registries_lock);
    for (auto& [subnet, registry] : state_->registries) {
      const std::size_t dropped =
          registry.evict_rows_where([&keys](std::string_view node) { return keys.contains(node); });
      if (dropped == 0) continue;
      lines.push_back(fmt::format("{}:{}: {} superseded row(s)", kRepairEvictTag, subnet, dropped));
      total += dropped;
    }
  }
  for (const auto& line : lines) log::raw(line);
  if (total > 0) persist_snapshots();
  return total;
}

}  // namespace kiv::feeds
