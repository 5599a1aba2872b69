// One subnet's registry: for each endpoint id, the row that each node
// advertises for it, and each node's label. Plain data with merge rules and
// no I/O, locking or threads; its JSON form is the registry snapshot file.
//
// Merge rule (rows and labels alike): of two for the same key and node, the
// one with the greater epoch wins; an equal epoch is `Stale`. A newer row
// replaces the stored one whole, in its place in the list.
//
// `upsert` accepts rows of several nodes under one id (merged feeds rely on
// that); `upsert_unique` refuses an id another node already holds
// (`IdCollision`); `upsert_visible` first asks the visibility store whether
// the endpoint is hidden in the subnet and then behaves as `upsert_unique`.
//
// Reading a document is all or nothing: one unreadable row or label and
// there is no registry at all. Unknown members are ignored, a repeated
// member is refused, a missing required member is refused, null reads as
// absent for optional members. Both maps walk in ascending byte order.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/base/json.hpp"
#include "kiv/base/record.hpp"

namespace kiv::net {

enum class Status { Active, Dormant, Suspended, Offline };

// "Active", "Dormant", "Suspended", "Offline": the JSON text and the name.
std::string_view to_string(Status status);
// True for every status but `Offline`.
bool is_live(Status status);

// One endpoint's row as advertised by one node.
struct Instance {
  std::string node;  // hex of the advertising node's public key
  Status status = Status::Active;
  std::uint64_t epoch = 0;  // the advertiser's epoch; greater is newer
  std::optional<std::string> resources;
  std::optional<std::uint64_t> last_active_ms;
  std::vector<std::string> shell_adapters;
  std::optional<std::string> node_label;
  std::optional<std::string> machine_id;
  std::optional<std::string> endpoint_type;  // kept and copied as text, never parsed

  [[nodiscard]] static json::Result<Instance> from_json(const json::Json& j);
  // Required keys always; optional ones only when present, the list only
  // when not empty.
  json::Json to_json() const;

  friend bool operator==(const Instance&, const Instance&) = default;
};

struct NodeLabel {
  std::string label;
  std::uint64_t epoch = 0;

  [[nodiscard]] static json::Result<NodeLabel> from_json(const json::Json& j);
  json::Json to_json() const;

  friend bool operator==(const NodeLabel&, const NodeLabel&) = default;
};

enum class MergeOutcome { Inserted, Updated, Stale };

std::string_view to_string(MergeOutcome outcome);

// `upsert_unique` refused: other nodes hold rows under `id`.
struct IdCollision {
  std::string id;
  std::vector<std::string> nodes;  // in list order

  // "endpoint id '<id>' already exists in this subnet on node(s): <a>, <b>"
  std::string to_string() const;

  friend bool operator==(const IdCollision&, const IdCollision&) = default;
};

struct LiveResource {
  std::string id;
  std::string node;
  Status status = Status::Active;
  std::optional<std::string> resources;
  std::optional<std::string> label;

  friend bool operator==(const LiveResource&, const LiveResource&) = default;
};

// Anything the registry can ask whether an endpoint is hidden in a subnet:
// `is_hidden(endpoint id, subnet name, subnet hides new endpoints)`. The
// node's visibility store is one.
template <class S>
concept HiddenCheck = requires(const S& store, const std::string& id, const std::string& subnet,
                               bool hide_new) {
  { store.is_hidden(id, subnet, hide_new) } -> std::convertible_to<bool>;
};

class SubnetRegistry {
 public:
  friend struct record::Record<SubnetRegistry>;

  using Rows = std::vector<Instance>;
  using ById = std::map<std::string, Rows, std::less<>>;
  using Labels = std::map<std::string, NodeLabel, std::less<>>;

  // Empty; equal to the registry read from `{}`.
  SubnetRegistry() = default;

  [[nodiscard]] static json::Result<SubnetRegistry> from_json(const json::Json& j);
  // Both keys always present, an empty map as {}.
  json::Json to_json() const;

  // The rows under `id` in list order; empty when there is no such id.
  std::span<const Instance> instances(std::string_view id) const;
  // The endpoint ids, ascending.
  std::vector<std::string> ids() const;
  // (node, label) pairs, ascending by node.
  std::vector<std::pair<std::string, NodeLabel>> labels() const;

  const ById& by_id() const { return by_id_; }
  const Labels& node_labels() const { return node_labels_; }

  MergeOutcome upsert(std::string id, Instance row);
  [[nodiscard]] std::expected<MergeOutcome, IdCollision> upsert_unique(std::string id,
                                                                       Instance row);

  // Nothing when the endpoint is hidden in the subnet (asked first, so a
  // hidden endpoint never collides); otherwise `upsert_unique`.
  template <HiddenCheck Store>
  [[nodiscard]] std::optional<std::expected<MergeOutcome, IdCollision>> upsert_visible(
      const Store& visibility, const std::string& subnet, bool hide_new, std::string id,
      Instance row) {
    if (visibility.is_hidden(std::as_const(id), subnet, hide_new)) return std::nullopt;
    return upsert_unique(std::move(id), std::move(row));
  }

  MergeOutcome upsert_node_label(std::string node, std::string label, std::uint64_t epoch);

  // Removes every row whose node `goes(node)` answers true (asked once per
  // row), then every id left without rows. Labels stay. Returns rows removed.
  template <std::predicate<std::string_view> Pred>
  std::size_t evict_rows_where(Pred&& goes) {
    std::size_t removed = 0;
    for (auto it = by_id_.begin(); it != by_id_.end();) {
      Rows& rows = it->second;
      const std::size_t before = rows.size();
      std::erase_if(rows, [&goes](const Instance& row) {
        return static_cast<bool>(goes(std::string_view(row.node)));
      });
      removed += before - rows.size();
      it = rows.empty() ? by_id_.erase(it) : std::next(it);
    }
    return removed;
  }

  // Every row that is not `Offline`, of every id that `skip(id)` answers
  // false for, ids ascending and rows in list order. The label is the row's
  // own `node_label`, else the one `node_labels` holds for its node.
  template <std::predicate<std::string_view> Pred>
  std::vector<LiveResource> live_resources(Pred&& skip) const {
    std::vector<LiveResource> out;
    for (const auto& [id, rows] : by_id_) {
      if (skip(std::string_view(id))) continue;
      for (const auto& row : rows) {
        if (row.status == Status::Offline) continue;
        out.push_back(live_resource(id, row));
      }
    }
    return out;
  }

  friend bool operator==(const SubnetRegistry&, const SubnetRegistry&) = default;

 private:
  LiveResource live_resource(const std::string& id, const Instance& row) const;

  ById by_id_;
  Labels node_labels_;
};

// Reads a registry document (a snapshot file's text): strict JSON, then the
// reading rules above.
[[nodiscard]] json::Result<SubnetRegistry> read_registry(std::string_view text);

// The first 8 characters (code points, not bytes), or the whole text.
std::string short_form(std::string_view text);

// Diagnostic text forms: the type's name and its fields by name in
// declaration order, e.g. `NodeLabel { label: "a", epoch: 3 }`.
std::string debug_string(const Instance& row);
std::string debug_string(const NodeLabel& label);
std::string debug_string(const IdCollision& collision);
std::string debug_string(const LiveResource& resource);
std::string debug_string(const SubnetRegistry& registry);

}  // namespace kiv::net

namespace kiv::record {

// A status is written as a bare string with exactly these texts.
template <>
struct EnumNames<net::Status> {
  static constexpr std::array<std::string_view, 4> text{"Active", "Dormant", "Suspended", "Offline"};
  static constexpr std::array<std::string_view, 4> display = text;
};

template <>
struct EnumNames<net::MergeOutcome> {
  static constexpr std::array<std::string_view, 3> text{"Inserted", "Updated", "Stale"};
  static constexpr std::array<std::string_view, 3> display = text;
};

template <>
struct Record<net::Instance> {
  static constexpr std::string_view name = "Instance";
  static constexpr auto fields = std::tuple{
      required("node", &net::Instance::node),
      required("status", &net::Instance::status),
      required("epoch", &net::Instance::epoch),
      optional("resources", &net::Instance::resources),
      optional("last_active_ms", &net::Instance::last_active_ms),
      defaulted("shell_adapters", &net::Instance::shell_adapters, when_empty),
      optional("node_label", &net::Instance::node_label),
      optional("machine_id", &net::Instance::machine_id),
      optional("endpoint_type", &net::Instance::endpoint_type),
  };
};

template <>
struct Record<net::NodeLabel> {
  static constexpr std::string_view name = "NodeLabel";
  static constexpr auto fields = std::tuple{
      required("label", &net::NodeLabel::label),
      required("epoch", &net::NodeLabel::epoch),
  };
};

// Both maps are always written, an empty one as {}.
template <>
struct Record<net::SubnetRegistry> {
  static constexpr std::string_view name = "SubnetRegistry";
  static constexpr auto fields = std::tuple{
      defaulted("by_id", &net::SubnetRegistry::by_id_),
      defaulted("node_labels", &net::SubnetRegistry::node_labels_),
  };
};

}  // namespace kiv::record
