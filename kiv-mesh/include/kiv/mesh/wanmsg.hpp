// Messages from other nodes to local endpoints ("WAN" lines), on streams of
// the family `WanMsg` (kiv/mesh/router.hpp).
//
// The stream carries one JSON record a line, the first line included:
//   {"target":<local endpoint id>,"from":…,"body":…,"op_id":…}
// and this side sends nothing back. Each line is judged on its own, in
// order:
//   1. `target` must pass the endpoint-id rule (kiv/proto/endpoint.hpp);
//   2. the inbound access gate (kiv/trust/access.hpp) rules on (target,
//      peer): `classify_origin` at the wall clock's now, then
//      `gate_inbound`; a refusal logs "WAN_MSG_DENIED:<peer>:<target>" and
//      delivers nothing;
//   3. the body is restamped (kiv/trust/wan.hpp): a "user-msg" envelope
//      stays one only when the peer advertises a gateway endpoint in the
//      registry snapshots this node holds; else it becomes a "msg";
//   4. what remains goes to `target`'s local inbox (kiv/msg/listener.hpp,
//      `deliver_local`), live or into its spool, from the peer.
// The peer is always the id the connection proved: "from" names nobody
// here, neither for the gate, nor for the restamping, nor as the sender of
// the delivered message (a peer that writes the local node's own id there
// is still judged as itself).
//
// A line that is not a WAN record (not JSON, a field missing or of another
// type, longer than 64 KiB) or whose target breaks the endpoint-id rule
// ends the stream: nothing after it is read, and one line
// "STREAM_REFUSED:<peer>: <reason>" is logged; the lines before it stand.
// So is a last line cut off by the stream's clean end. A message that
// passes the gate but finds no endpoint of that id here, or no spool to go
// into, logs "WAN_MSG_UNDELIVERED:<peer>:<target>: <outcome>".
//
// Nothing is kept between lines: the gate, the registry snapshots and the
// inbox are read afresh for each one. The handler runs on the router's
// workers, one line at a time per stream; a delivery waits at most the
// inbox's own bounds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kiv/base/record.hpp"
#include "kiv/mesh/router.hpp"
#include "kiv/trust/access.hpp"

namespace kiv::mesh {

namespace fs = std::filesystem;

// The longest WAN line taken, as for a first line.
inline constexpr std::size_t kWanMaxLineBytes = kFirstLineMaxBytes;

// One message from another node.
struct WanLine {
  std::string target;  // the local endpoint addressed
  std::string from;    // the sender's own word: never used to judge or deliver
  std::string body;    // the text for the endpoint, often an <EVENT …> envelope
  std::string op_id;
  friend bool operator==(const WanLine&, const WanLine&) = default;
};

struct WanOptions {
  trust::AccessFiles access;      // the gate's files
  fs::path registry_snapshots;    // <home>/identity/registry: the subnets' registry rows
  fs::path agent_registry;        // <home>/zezava: where live listeners are recorded
  // The wall clock in Unix milliseconds; none: the system's.
  std::function<std::uint64_t()> now_ms;

  // The files of the home folder, resolved now.
  static WanOptions of_home();
};

// The handler of `WanMsg` streams.
HandlerFactory wan_msg_handler(WanOptions options);

}  // namespace kiv::mesh

namespace kiv::record {

template <>
struct Record<mesh::WanLine> {
  static constexpr std::string_view name = "WanLine";
  static constexpr auto fields = std::tuple{
      required("target", &mesh::WanLine::target),
      defaulted("from", &mesh::WanLine::from),
      required("body", &mesh::WanLine::body),
      required("op_id", &mesh::WanLine::op_id),
  };
};

}  // namespace kiv::record
