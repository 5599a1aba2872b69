// The family of an inbound mesh stream, named from its first line.
//
// Every stream a peer opens carries newline-delimited JSON records. Whoever
// reads one parses its first line as one JSON value and asks
// `classify_first_line` which component takes the stream. The classifier
// looks only at the shape of the line (which keys are there, and the string
// value of "kind"); it does not validate the record, which the component
// then reads in full. A key counts as present whatever its value (null
// included); a "kind" that is not a JSON string counts as no kind; a value
// that is not an object has no keys at all. Comparisons are exact.
//
// It never fails, allocates nothing, does no I/O and keeps no state, so any
// thread may call it.
#pragma once

#include <array>
#include <string_view>

#include "kiv/base/enumeration.hpp"
#include "kiv/base/json.hpp"

namespace kiv::net::mesh {

enum class StreamFamily {
  Sync,        // context sync
  Update,      // self-update: version and status queries
  Notif,       // notification rows
  WanMsg,      // WAN user messages
  Registry,    // node registry rows and node labels
  Attach,      // attaching to a session's output
  Xfer,        // file transfer (fetch and push)
  Rest,        // rest operations on a hosted endpoint
  ShellLink,   // the shell link
  ServeProbe,  // the serving probe
  Unknown,     // no component
};

StreamFamily classify_first_line(const json::Json& line);

// The member's name ("Sync", ..., "Unknown").
std::string_view family_name(StreamFamily family);

}  // namespace kiv::net::mesh

namespace kiv::record {

template <>
struct EnumNames<net::mesh::StreamFamily> {
  static constexpr std::array<std::string_view, 11> text{"Sync",     "Update", "Notif", "WanMsg",
                                                          "Registry", "Attach", "Xfer",  "Rest",
                                                          "ShellLink", "ServeProbe", "Unknown"};
  static constexpr std::array<std::string_view, 11> display = text;
};

}  // namespace kiv::record
