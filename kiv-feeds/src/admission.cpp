/*
 * Notices when a newly paired peer looks like a machine the subnet already knew under another key.
 * It parses the subnet's snapshot file, searches the rows for the same label and machine id, and
 * logs one line per older key. The roster is not touched, and the returned list is empty on every
 * path.
 */
#include "kiv/feeds/admission.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/feeds/registryhost.hpp"
#include "kiv/platform/fs.hpp"

namespace kiv::feeds {

std::string debug_text(const RekeyNotice& notice) {
  return fmt::format("RekeyNotice {{ label: {}, machine_id: {}, old_hex: {}, new_hex: {} }}",
                     text::debug_quote(notice.label), text::debug_quote(notice.machine_id),
                     text::debug_quote(notice.old_hex), text::debug_quote(notice.new_hex));
}

std::vector<std::string> superseded_keys(const net::SubnetRegistry& registry, const PairingIntro& intro,
                                         std::string_view new_key) {
  std::vector<std::string> keys;
  // An empty machine id would leave only the label to match on, so no key counts as superseded.
  if (intro.machine_id.empty()) return keys;
  for (const auto& [id, rows] : registry.by_id()) {
    for (const auto& row : rows) {
      // A row that carries no machine id never matches, since an empty optional differs from any
      // string.
      if (row.node == new_key || row.node_label != intro.label || row.machine_id != intro.machine_id) continue;
      // Rows are stored per endpoint, so one old key can recur: three endpoints under it still
      // give one entry.
      if (std::find(keys.begin(), keys.end(), row.node) == keys.end()) keys.push_back(row.node);
    }
  }
  return keys;
}

std::vector<RekeyNotice> admit_paired_peer(store::RosterStore& /*roster*/, std::string_view subnet,
                                           std::string_view new_key, const PairingIntro& intro,
                                           const std::filesystem::path& registry_dir) {
  auto path = RegistryHost::snapshot_path(registry_dir, subnet);
  // A refused subnet name, like an unreadable or unparsable snapshot below, ends the call without
  // a log line.
  if (!path) return {};
  auto text = platform::read_file(*path);
  if (!text) return {};
  auto registry = net::read_registry(*text);
  if (!registry) return {};
  for (const auto& old_key : superseded_keys(*registry, intro, new_key)) {
    // The old key proved nothing here: the line says so, and nothing else
    // changes (see the header).
    log::raw(fmt::format(
        "{}:{} machine '{}' (id {}\u2026): last seen as {}\u2026, now presents {}\u2026 "
        "(no proof from the old key \u2014 roster unchanged, awareness only)",
        kMachineRekeyedTag, subnet, intro.label, net::short_form(intro.machine_id), net::short_form(old_key),
        net::short_form(new_key)));
  }
  return {};
}

}  // namespace kiv::feeds
