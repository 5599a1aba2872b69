// What a node advertises to its peers: one endpoint row of this node in one
// subnet, or this node's label in one subnet. The local advertisement
// produces them, the registry round carries them, and the peers' feed ingest
// merges them. Plain data.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>

#include "kiv/base/record.hpp"
#include "kiv/net/registry.hpp"

namespace kiv::feeds {

struct RegistryUpdate {
  std::string subnet;
  std::string endpoint_id;
  net::Instance instance;
  friend bool operator==(const RegistryUpdate&, const RegistryUpdate&) = default;
};

struct NodeLabelUpdate {
  std::string subnet;
  std::string node;
  std::string label;
  std::uint64_t epoch = 0;
  friend bool operator==(const NodeLabelUpdate&, const NodeLabelUpdate&) = default;
};

// One advertised item: an endpoint row or a node label.
using RegistryAdvert = std::variant<RegistryUpdate, NodeLabelUpdate>;

// The epoch the item carries.
std::uint64_t advert_epoch(const RegistryAdvert& advert);

// `RegistryUpdate { subnet: "s", endpoint_id: "e", instance: Instance { ... } }`.
std::string debug_text(const RegistryUpdate& update);
// `Instance(RegistryUpdate { ... })` or `NodeLabel(NodeLabelUpdate { ... })`.
std::string debug_text(const RegistryAdvert& advert);

}  // namespace kiv::feeds

namespace kiv::record {

template <>
struct Record<feeds::RegistryUpdate> {
  static constexpr std::string_view name = "RegistryUpdate";
  static constexpr auto fields = std::tuple{
      required("subnet", &feeds::RegistryUpdate::subnet),
      required("endpoint_id", &feeds::RegistryUpdate::endpoint_id),
      required("instance", &feeds::RegistryUpdate::instance),
  };
};

template <>
struct Record<feeds::NodeLabelUpdate> {
  static constexpr std::string_view name = "NodeLabelUpdate";
  static constexpr auto fields = std::tuple{
      required("subnet", &feeds::NodeLabelUpdate::subnet),
      required("node", &feeds::NodeLabelUpdate::node),
      required("label", &feeds::NodeLabelUpdate::label),
      required("epoch", &feeds::NodeLabelUpdate::epoch),
  };
};

}  // namespace kiv::record
