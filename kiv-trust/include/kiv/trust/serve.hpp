// The serving probe: does this node serve a subnet right now? A node serves
// a subnet it holds a record of (`identity/subnet.json`) and has not
// detached from (`identity/attachment.json`). Both stores are read afresh
// on every call; a missing or damaged one reads as empty, so without a
// subnet store nothing is served and without an attachment store nothing
// is detached. Nothing is written.
//
// A probe from a peer is answered with `serves_peer`: true only when the
// node serves the subnet and the peer was admitted to that very subnet on
// the connection that asks, so a probe tells an outsider nothing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kiv/trust/seed_grading.hpp"

namespace kiv::trust {

namespace fs = std::filesystem;

// The files the probe reads.
struct ServeFiles {
  fs::path subnets;     // <home>/identity/subnet.json
  fs::path attachment;  // <home>/identity/attachment.json

  // The files of the home folder, resolved now.
  static ServeFiles of_home();
  friend bool operator==(const ServeFiles&, const ServeFiles&) = default;
};

bool is_serving_subnet(const ServeFiles& files, std::string_view subnet);
bool is_serving_subnet(std::string_view subnet);

// The answer to a peer's probe for `subnet`: `is_serving_subnet`, and only
// for a peer whose connection admitted it to `subnet` (`admitted`: the
// connection's admitted subnets); the stores are not read for another peer.
bool serves_peer(const ServeFiles& files, std::string_view subnet, const Admitted& admitted);

}  // namespace kiv::trust
