// Writes one snapshot file N times: `snapshot-writer <target> <N> <tag>`.
// Each document is a registry whose label names the tag and the round.
#include <cstdlib>
#include <string>

#include "kiv/feeds/registryhost.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path target = argv[1];
  const int rounds = std::atoi(argv[2]);
  for (int i = 0; i < rounds; ++i) {
    kiv::net::SubnetRegistry registry;
    registry.upsert_node_label(argv[3], std::string(300, 'x') + std::to_string(i), static_cast<std::uint64_t>(i + 1));
    const std::string text = kiv::json::to_pretty(registry.to_json());
    if (!kiv::feeds::RegistryHost::write_snapshot_atomic(target, text)) return 1;
  }
  return 0;
}
