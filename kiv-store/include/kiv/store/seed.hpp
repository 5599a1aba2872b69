// The session seed record: how the process that starts an agent session
// leaves the session's identity for the daemon, keyed by its parent's pid.
//
// JSON form: {"parent_pid": u32, "session_id": text, "cwd": text (left out
// when absent), "created": text}, members in that order. Reading accepts the
// members in any order, ignores unknown ones, reads a null `cwd` as absent,
// and accepts the array form [parent_pid, session_id, cwd, created] with all
// four elements. A repeated member is refused by the strict parser
// (json::parse with Duplicates::refuse) of whoever reads the carrier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/base/record.hpp"

namespace kiv::store {

struct Seed {
  std::uint32_t parent_pid = 0;
  std::string session_id;
  std::optional<std::string> cwd;
  std::string created;  // chosen by the seed's maker; not interpreted

  [[nodiscard]] static json::Result<Seed> from_json(const json::Json& value);
  json::Json to_json() const;

  friend bool operator==(const Seed&, const Seed&) = default;
};

}  // namespace kiv::store

// The stored form of each record: its fields in written order.
namespace kiv::record {

template <>
struct Record<store::Seed> {
  using R = store::Seed;
  static constexpr std::string_view name = "Seed";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      required("parent_pid", &R::parent_pid),
      required("session_id", &R::session_id),
      optional("cwd", &R::cwd),
      required("created", &R::created),
  };
};

}  // namespace kiv::record
