/*
 * Finds the shells an agent can use and renders them as a text block. The discovery starts with
 * the agent's own instances and the adapters offered on this node; discover_across then adds
 * adapters that other nodes announce. Rendering works on the finished result alone and gives no
 * text when all three groups are empty.
 */
#include "kiv/shell/shelldisc.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kiv/base/text.hpp"
#include "kiv/base/enumeration.hpp"

namespace kiv::shell {
namespace {

// The first `count` characters of `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count) {
  // Steps by code point, so the cut never splits a multi-byte character: two characters of "aéb"
  // are three bytes.
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < count && pos < text.size(); ++taken) {
    (void)text::next_code_point(text, pos);
  }
  return text.substr(0, pos);
}

// A node id as peers name nodes: 64 hexadecimal digits.
bool is_node_id(std::string_view node) {
  return node.size() == 64 && std::ranges::all_of(node, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// An adapter that sets no broadcast, or some other one, is not offered. That is why discover may
// dereference the broadcast without a further test.
bool offered_here(const runtime::RegisteredAdapter& adapter) {
  if (adapter.record.kind != runtime::AdapterKind::Shell || !adapter.manifest.shell) return false;
  const auto& broadcast = adapter.manifest.shell->broadcast;
  return broadcast == runtime::Broadcast::Subnet || broadcast == runtime::Broadcast::SameNode;
}

}  // namespace

ShellDiscovery discover(const fs::path& zezava, std::string_view agent,
                        std::span<const runtime::RegisteredAdapter> adapters) {
  ShellDiscovery found;
  found.own = store::list_shells(zezava, agent);
  for (const auto& adapter : adapters) {
    if (offered_here(adapter)) {
      found.instantiable.push_back({adapter.record.name, *adapter.manifest.shell->broadcast});
    }
  }
  return found;
}

ShellDiscovery discover_across(const fs::path& zezava, std::string_view agent,
                               std::span<const runtime::RegisteredAdapter> adapters,
                               const VisibleRegistries& registries, std::string_view own_node) {
  ShellDiscovery found = discover(zezava, agent, adapters);
  // Looks only at what this node offers. An adapter registered here but not offered does not hide
  // the same name on another node.
  const auto here = [&](const std::string& name) {
    return std::ranges::any_of(found.instantiable,
                               [&](const InstantiableShell& s) { return s.adapter == name; });
  };
  for (const auto& [subnet, registry] : registries) {
    for (const auto& [endpoint, rows] : registry.by_id()) {
      for (const auto& row : rows) {
        // Own rows would repeat the local list, and an offline node has nothing to offer now.
        if (row.node == own_node || row.status == net::Status::Offline) continue;
        // Gossip is a peer's text: a row that names its node or an adapter
        // otherwise than this node would is left out, so nothing a peer
        // writes can add lines to the agent's block.
        if (!is_node_id(row.node)) continue;
        for (const auto& name : row.shell_adapters) {
          if (!runtime::is_registry_folder_name(name) || here(name)) continue;
          found.other.push_back({name, row.node});
        }
      }
    }
  }
  // Sorted first because unique drops only neighbours that are equal. The same adapter and node
  // can turn up twice, for example through two endpoints on one node or through two subnets.
  std::ranges::sort(found.other);
  const auto repeats = std::ranges::unique(found.other);
  found.other.erase(repeats.begin(), repeats.end());
  return found;
}

std::optional<std::string> render_shell_context(std::string_view agent,
                                                const ShellDiscovery& discovery) {
  // Nothing to show gives no text at all, not a bare heading.
  if (discovery.own.empty() && discovery.instantiable.empty() && discovery.other.empty()) {
    return std::nullopt;
  }
  std::string out = fmt::format("shell context for {}:", agent);
  if (!discovery.own.empty()) {
    out += "\nyour shell instances (drive: kiv shell cmd <ref> <op> \u2026):";
    for (const auto& [name, info] : discovery.own) {
      // The alias is shown first, followed by the instance name; without one the line starts with
      // the name.
      if (info.alias) {
        out += fmt::format("\n  {} \u2192 {} ({}), {}", *info.alias, name, info.adapter_name,
                           info.status);
      } else {
        out += fmt::format("\n  {} ({}), {}", name, info.adapter_name, info.status);
      }
    }
  }
  if (!discovery.instantiable.empty()) {
    out += "\ninstantiable shell adapters on this node (kiv shell spawn <adapter>):";
    for (const auto& shell : discovery.instantiable) {
      out +=
          fmt::format("\n  {} (broadcast={})", shell.adapter, record::enum_text(shell.broadcast));
    }
  }
  if (!discovery.other.empty()) {
    out +=
        "\nshell adapters on other subnet nodes (discovery only \u2014 cross-node spawn is "
        "deferred):";
    for (const auto& remote : discovery.other) {
      // The node id is shortened to 8 of its 64 digits for display; the discovery keeps it whole.
      out += fmt::format("\n  {} (on node {}\u2026)", remote.adapter, first_chars(remote.node, 8));
    }
  }
  return out;
}

std::optional<std::string> shell_context(const fs::path& zezava, std::string_view agent,
                                         std::span<const runtime::RegisteredAdapter> adapters) {
  return render_shell_context(agent, discover(zezava, agent, adapters));
}

}  // namespace kiv::shell
