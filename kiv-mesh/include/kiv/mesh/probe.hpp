// The serving probe on streams of the family `ServeProbe`
// (kiv/mesh/router.hpp): does this node serve a subnet right now?
//
// The peer's first line {"kind":"request","serve_probe":"<subnet>"} is
// answered with one line {"kind":"reply","serving":true|false}, and this
// side then finishes; what the peer sends after its first line is not read.
// The answer is `trust::serves_peer` (kiv/trust/serve.hpp): true only when
// the node holds the subnet, has not detached from it, and admitted the
// peer to that very subnet on this connection, so a probe tells an outsider
// nothing. The stores are read afresh for each probe.
//
// A first line that is no probe (its "serve_probe" not a string, a field
// of another type) gets no answer: the stream is ended and one line
// "STREAM_REFUSED:<peer>: <reason>" is logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/record.hpp"
#include "kiv/mesh/router.hpp"
#include "kiv/trust/serve.hpp"

namespace kiv::mesh {

inline constexpr std::string_view kProbeRequestKind = "request";
inline constexpr std::string_view kProbeReplyKind = "reply";

struct ServeProbeRequest {
  std::string kind{kProbeRequestKind};
  std::string serve_probe;  // the subnet's name
  friend bool operator==(const ServeProbeRequest&, const ServeProbeRequest&) = default;
};

struct ServeProbeReply {
  std::string kind{kProbeReplyKind};
  bool serving = false;
  friend bool operator==(const ServeProbeReply&, const ServeProbeReply&) = default;
};

// The answer to the probe of `stream` (its first line and admission), or
// why it is no probe.
[[nodiscard]] std::expected<ServeProbeReply, std::string> answer_probe(const trust::ServeFiles& files,
                                                                       const RoutedStream& stream);

// The handler of `ServeProbe` streams.
HandlerFactory serve_probe_handler(trust::ServeFiles files);

}  // namespace kiv::mesh

namespace kiv::record {

template <>
struct Record<mesh::ServeProbeRequest> {
  static constexpr std::string_view name = "ServeProbeRequest";
  static constexpr auto fields = std::tuple{
      required("kind", &mesh::ServeProbeRequest::kind),
      required("serve_probe", &mesh::ServeProbeRequest::serve_probe),
  };
};

template <>
struct Record<mesh::ServeProbeReply> {
  static constexpr std::string_view name = "ServeProbeReply";
  static constexpr auto fields = std::tuple{
      required("kind", &mesh::ServeProbeReply::kind),
      required("serving", &mesh::ServeProbeReply::serving),
  };
};

}  // namespace kiv::record
