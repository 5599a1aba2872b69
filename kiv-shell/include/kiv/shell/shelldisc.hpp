// Which shells an agent can use, and the short text that tells it.
//
// Discovery gathers three lists for one agent: the shell instances it owns
// (whatever their adapter has become since), the shell adapters it could
// start on this node, and the shell adapters that other nodes of its subnets
// advertise. An adapter's `broadcast` sets how far it is seen: "subnet" and
// "same-node" adapters are listed here ("subnet" ones are also advertised by
// the registry host), "none" adapters and those that say nothing never are.
//
// The shell context renders the lists as a block of lines for the agent, or
// nothing at all when every list is empty. Discovery and rendering never
// fail: missing folders and registries without rows add nothing. They read
// the disk (the agent's shell records) and nothing else; no lock is taken.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/net/registry.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/store/shellinfo.hpp"

namespace kiv::shell {

namespace fs = std::filesystem;

// A shell adapter that may be started on this node.
struct InstantiableShell {
  std::string adapter;
  runtime::Broadcast broadcast = runtime::Broadcast::Subnet;
  friend bool operator==(const InstantiableShell&, const InstantiableShell&) = default;
};

// A shell adapter another node offers.
struct RemoteShell {
  std::string adapter;
  std::string node;
  friend auto operator<=>(const RemoteShell&, const RemoteShell&) = default;
};

struct ShellDiscovery {
  std::vector<store::ShellInstance> own;        // by instance name
  std::vector<InstantiableShell> instantiable;  // in the adapter list's order
  std::vector<RemoteShell> other;               // by adapter, then node; no repeats
  friend bool operator==(const ShellDiscovery&, const ShellDiscovery&) = default;
};

// The subnet registries visible to the agent, by subnet name.
using VisibleRegistries = std::map<std::string, net::SubnetRegistry, std::less<>>;

// The agent's instances and the adapters of `adapters` (the registry's
// active list, as `list_active` gives it) that it could start here: kind
// shell, a `[shell]` section, broadcast "subnet" or "same-node". `other` is
// empty.
ShellDiscovery discover(const fs::path& zezava, std::string_view agent,
                        std::span<const runtime::RegisteredAdapter> adapters);

// `discover`, and the adapters other nodes advertise: every adapter name of
// every registry row, skipping rows of this node (`own_node`), offline rows
// and rows whose node is not 64 hex digits, names instantiable here and
// names that break the registry's adapter-name rule (`is_registry_folder_name`:
// no control characters, no separators).
ShellDiscovery discover_across(const fs::path& zezava, std::string_view agent,
                               std::span<const runtime::RegisteredAdapter> adapters,
                               const VisibleRegistries& registries, std::string_view own_node);

// The block for the agent: a heading, then one section per non-empty list;
// lines joined by line feeds, no trailing one. Nothing when all lists are empty.
std::optional<std::string> render_shell_context(std::string_view agent,
                                                const ShellDiscovery& discovery);

// `render_shell_context` of `discover`: the block for an agent on this node.
std::optional<std::string> shell_context(const fs::path& zezava, std::string_view agent,
                                         std::span<const runtime::RegisteredAdapter> adapters);

}  // namespace kiv::shell
