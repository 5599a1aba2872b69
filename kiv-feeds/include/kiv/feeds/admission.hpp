// Paired-peer admission: what the pairing responder asks of the registry
// when a joiner that introduced itself (label, machine id) was admitted into
// a subnet.
//
// When the subnet's registry snapshot shows rows with the joiner's label and
// machine id under another node key, the same machine may have paired again
// under a new key. Both values are self-asserted and published in every
// registry row, so any device that passes a pairing code could copy them:
// a match proves nothing about the old key. Admission therefore only makes
// the operator aware of it, one "MACHINE_REKEYED:" line per old key, and
// changes nothing: no tombstone, no snapshot or marker write, no notice. The
// old key stays in the roster until it is revoked.
//
// It works on the registry folder's files, never on a `RegistryHost`, and
// takes no lock of one. It never fails: a missing or unreadable snapshot
// means there is nothing to match.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/net/pairing/wire.hpp"
#include "kiv/net/registry.hpp"
#include "kiv/store/roster.hpp"

namespace kiv::feeds {

inline constexpr std::string_view kMachineRekeyedTag = "MACHINE_REKEYED";

// The joiner's introduction (an absent machine id is empty).
using PairingIntro = net::pairing::PairIntro;

// One superseded key of a machine that paired again.
struct RekeyNotice {
  std::string label;
  std::string machine_id;
  std::string old_hex;
  std::string new_hex;
  friend bool operator==(const RekeyNotice&, const RekeyNotice&) = default;
};

// `RekeyNotice { label: "..", machine_id: "..", old_hex: "..", new_hex: ".." }`.
std::string debug_text(const RekeyNotice& notice);

// The nodes, each once in order of first appearance (ids ascending, rows in
// stored order), of rows that are not `new_key`'s and carry both the
// introduction's label and its machine id. An empty machine id matches
// nothing.
std::vector<std::string> superseded_keys(const net::SubnetRegistry& registry, const PairingIntro& intro,
                                         std::string_view new_key);

// Reads the subnet's snapshot in `registry_dir` and prints the awareness
// line for each superseded key. `roster` is left as it is and the result is
// always empty.
std::vector<RekeyNotice> admit_paired_peer(store::RosterStore& roster, std::string_view subnet,
                                           std::string_view new_key, const PairingIntro& intro,
                                           const std::filesystem::path& registry_dir);

}  // namespace kiv::feeds
