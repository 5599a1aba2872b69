// The mesh rest-operation record: a node asks a peer to apply a rest event
// (for example "wake") to one of the peer's endpoints, and the peer answers
// with one reply. Both travel as newline-delimited JSON lines (ndjson.hpp).
//
// The record is a tagged union: the member "kind" ("request" or "reply")
// sits in the same object as the variant's members. Writing puts the tag
// first, then the members in their fixed order. Reading finds the tag
// wherever it stands, skips members the variant does not have, and needs
// every member of the variant exactly once, each a string.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "kiv/base/json.hpp"

namespace kiv::net {

// Outcome texts a requester tells apart; any other outcome is a refusal
// whose `detail` is the reason.
inline constexpr std::string_view kRestOutcomeEdge = "edge";
inline constexpr std::string_view kRestOutcomeNoEdge = "no_edge";

struct RestRecord {
  struct Request {
    std::string endpoint;  // the endpoint id on the receiving node
    std::string event;     // the rest event to apply, e.g. "wake"
    std::string op_id;     // the requester's id of this operation
    friend bool operator==(const Request&, const Request&) = default;
  };
  struct Reply {
    std::string outcome;  // "edge", "no_edge" or a refusal
    std::string detail;
    friend bool operator==(const Reply&, const Reply&) = default;
  };

  std::variant<Request, Reply> value;

  [[nodiscard]] static json::Result<RestRecord> from_json(const json::Json& j);
  json::Json to_json() const;

  friend bool operator==(const RestRecord&, const RestRecord&) = default;
};

}  // namespace kiv::net
