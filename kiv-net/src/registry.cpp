/*
 * Holds a subnet's instances by id and its node labels by node, and merges incoming entries by
 * epoch. An entry replaces the stored one for the same node only when its epoch is higher, so late
 * or repeated updates leave newer data alone. JSON conversion is delegated to the shared encode
 * and decode functions, with read_registry as the entry point for raw text. The debug_string
 * overloads nest, so the registry's form is built from those of its rows and labels.
 */
#include "kiv/net/registry.hpp"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kiv/base/text.hpp"

namespace kiv::net {
namespace {

std::string debug_opt(const std::optional<std::string>& v) {
  // The Some and None wrapping keeps a present but empty string apart from an absent one.
  return v ? fmt::format("Some({})", text::debug_quote(*v)) : "None";
}

std::string debug_opt(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quote(v[i]);
  }
  return out + "]";
}

}  // namespace

std::string_view to_string(Status status) { return record::enum_text(status); }

// Tests for the one status that is not live, so a status added later counts as live unless it is
// excluded here.
bool is_live(Status status) { return status != Status::Offline; }

std::string_view to_string(MergeOutcome outcome) { return record::display_name(outcome); }

// ---- JSON ---------------------------------------------------------------------------

json::Result<Instance> Instance::from_json(const json::Json& j) { return json::decode<Instance>(j); }
json::Json Instance::to_json() const { return json::encode(*this); }

json::Result<NodeLabel> NodeLabel::from_json(const json::Json& j) { return json::decode<NodeLabel>(j); }
json::Json NodeLabel::to_json() const { return json::encode(*this); }

json::Result<SubnetRegistry> SubnetRegistry::from_json(const json::Json& j) {
  return json::decode<SubnetRegistry>(j);
}
json::Json SubnetRegistry::to_json() const { return json::encode(*this); }

json::Result<SubnetRegistry> read_registry(std::string_view text) {
  // Repeated keys have to be refused while parsing, because from_json only receives the finished
  // value.
  auto value = json::parse(text, json::Duplicates::refuse);
  if (!value) return std::unexpected(value.error());
  return SubnetRegistry::from_json(*value);
}

// ---- reading -------------------------------------------------------------------------

std::span<const Instance> SubnetRegistry::instances(std::string_view id) const {
  // The span points into the stored rows and an unknown id gives an empty one. A later upsert may
  // move the rows, so the span should not be kept across changes.
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return {};
  return it->second;
}

std::vector<std::string> SubnetRegistry::ids() const {
  std::vector<std::string> out;
  out.reserve(by_id_.size());
  for (const auto& entry : by_id_) out.push_back(entry.first);
  return out;
}

std::vector<std::pair<std::string, NodeLabel>> SubnetRegistry::labels() const {
  return {node_labels_.begin(), node_labels_.end()};
}

// The label on the row itself wins; the label stored for the node is only the fallback. If neither
// exists, the label stays empty. The status is copied as it is, so choosing live rows is left to
// the caller.
LiveResource SubnetRegistry::live_resource(const std::string& id, const Instance& row) const {
  LiveResource out{id, row.node, row.status, row.resources, row.node_label};
  if (!out.label) {
    if (auto it = node_labels_.find(row.node); it != node_labels_.end()) {
      out.label = it->second.label;
    }
  }
  return out;
}

// ---- merging -------------------------------------------------------------------------

MergeOutcome SubnetRegistry::upsert(std::string id, Instance row) {
  // Creates the list for a new id. It does not stay empty, since without a row for this node the
  // code always reaches the push_back below.
  Rows& rows = by_id_[std::move(id)];
  for (auto& stored : rows) {
    if (stored.node != row.node) continue;
    // An equal epoch is stale too, so merging the same row twice changes nothing: with 5 stored, 5
    // is stale and 6 replaces it.
    if (row.epoch <= stored.epoch) return MergeOutcome::Stale;
    stored = std::move(row);
    return MergeOutcome::Updated;
  }
  rows.push_back(std::move(row));
  return MergeOutcome::Inserted;
}

// Refuses an id that is already held by other nodes and reports all of them, leaving the registry
// unchanged. A row stored by the same node is no collision; the call then goes on to upsert, which
// can still answer Stale.
std::expected<MergeOutcome, IdCollision> SubnetRegistry::upsert_unique(std::string id,
                                                                       Instance row) {
  if (auto it = by_id_.find(id); it != by_id_.end()) {
    std::vector<std::string> others;
    for (const auto& stored : it->second) {
      if (stored.node != row.node) others.push_back(stored.node);
    }
    // The id is moved only on this returning path, so upsert below still receives it intact.
    if (!others.empty()) return std::unexpected(IdCollision{std::move(id), std::move(others)});
  }
  return upsert(std::move(id), std::move(row));
}

MergeOutcome SubnetRegistry::upsert_node_label(std::string node, std::string label,
                                               std::uint64_t epoch) {
  auto it = node_labels_.find(node);
  if (it == node_labels_.end()) {
    node_labels_.emplace(std::move(node), NodeLabel{std::move(label), epoch});
    return MergeOutcome::Inserted;
  }
  // The same rule as for rows: a label needs a strictly higher epoch to replace the stored one.
  if (epoch <= it->second.epoch) return MergeOutcome::Stale;
  it->second = NodeLabel{std::move(label), epoch};
  return MergeOutcome::Updated;
}

// ---- text forms ------------------------------------------------------------------------

std::string IdCollision::to_string() const {
  return fmt::format("endpoint id '{}' already exists in this subnet on node(s): {}", id,
                     fmt::join(nodes, ", "));
}

// Keeps the first eight characters, counted as UTF-8 characters and not as bytes. "abcdefghij"
// becomes "abcdefgh", while eight two-byte letters keep all 16 bytes.
std::string short_form(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == 8) {
      // i is the first byte of the ninth character, so the cut falls between two characters. Text
      // with eight or fewer never gets here and is returned whole.
      return std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

std::string debug_string(const Instance& row) {
  // In the format string a doubled brace prints one literal brace, and {} is a placeholder.
  return fmt::format(
      "Instance {{ node: {}, status: {}, epoch: {}, resources: {}, last_active_ms: {}, "
      "shell_adapters: {}, node_label: {}, machine_id: {}, endpoint_type: {} }}",
      text::debug_quote(row.node), to_string(row.status), row.epoch, debug_opt(row.resources),
      debug_opt(row.last_active_ms), debug_list(row.shell_adapters), debug_opt(row.node_label),
      debug_opt(row.machine_id), debug_opt(row.endpoint_type));
}

std::string debug_string(const NodeLabel& label) {
  return fmt::format("NodeLabel {{ label: {}, epoch: {} }}", text::debug_quote(label.label),
                     label.epoch);
}

std::string debug_string(const IdCollision& collision) {
  return fmt::format("IdCollision {{ id: {}, nodes: {} }}", text::debug_quote(collision.id),
                     debug_list(collision.nodes));
}

std::string debug_string(const LiveResource& resource) {
  return fmt::format("LiveResource {{ id: {}, node: {}, status: {}, resources: {}, label: {} }}",
                     text::debug_quote(resource.id), text::debug_quote(resource.node),
                     to_string(resource.status), debug_opt(resource.resources),
                     debug_opt(resource.label));
}

std::string debug_string(const SubnetRegistry& registry) {
  std::string by_id;
  for (const auto& [id, rows] : registry.by_id()) {
    // Each entry adds text, so an empty string here means this is the first one and needs no
    // separator.
    if (!by_id.empty()) by_id += ", ";
    by_id += text::debug_quote(id) + ": [";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) by_id += ", ";
      by_id += debug_string(rows[i]);
    }
    by_id += "]";
  }
  std::string labels;
  for (const auto& [node, label] : registry.node_labels()) {
    if (!labels.empty()) labels += ", ";
    labels += text::debug_quote(node) + ": " + debug_string(label);
  }
  // In {{{}}} the outer pairs print literal braces around the inserted text, so an empty registry
  // shows {} for both maps.
  return fmt::format("SubnetRegistry {{ by_id: {{{}}}, node_labels: {{{}}} }}", by_id, labels);
}

}  // namespace kiv::net
