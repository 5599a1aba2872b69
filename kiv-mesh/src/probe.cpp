/*
 * Answers a serving probe from a stream's first line alone: the line is decoded, the trust files
 * and the stream's admitted subnets decide the answer, and one line goes back.
 */
#include "kiv/mesh/probe.hpp"

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/net/ndjson.hpp"

namespace kiv::mesh {

std::expected<ServeProbeReply, std::string> answer_probe(const trust::ServeFiles& files, const RoutedStream& stream) {
  auto request = net::decode_line<ServeProbeRequest>(stream.first_line);
  if (!request) return std::unexpected("a serving probe that is no probe: " + request.error().message);
  const trust::Admitted admitted(stream.admitted.begin(), stream.admitted.end());
  return ServeProbeReply{std::string(kProbeReplyKind), trust::serves_peer(files, request->serve_probe, admitted)};
}

HandlerFactory serve_probe_handler(trust::ServeFiles files) {
  return [files = std::move(files)](const RoutedStream& stream,
                                     const StreamReply& reply) -> std::unique_ptr<StreamHandler> {
    // One answer from the first line; the router drops what follows.
    auto answer = answer_probe(files, stream);
    if (!answer) {
      // A line that does not decode gets no answer, only a log entry. The null return, here and
      // after a reply, tells the router there is no handler to feed.
      log::line(fmt::format("{}:{}", kStreamRefusedTag, stream.peer_id_hex), answer.error());
      reply.stop_reading();
      return nullptr;
    }
    (void)reply.send(net::encode_line(*answer), true);
    return nullptr;
  };
}

}  // namespace kiv::mesh
