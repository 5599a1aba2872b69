// The stream router: every stream a peer opens reaches the component of its
// family, or is refused.
//
// It runs in the daemon beside the network host and reads, in process,
// every stream a peer opens on a mesh connection or on the node's loopback
// connection (kiv/mesh/nethost.hpp, `set_peer_stream_hook`); streams this
// node opened stay with their opener. For each it takes the first line
// (at most 64 KiB, within the host's op bound from the stream's start, 10 s
// by default), classifies it (kiv/net/mesh/family.hpp) and then:
//   - a family with a handler: the handler's factory gets the stream
//     (`RoutedStream`: ids, the peer's proven id, its admitted subnets, the
//     first line) and a way to answer on it (`StreamReply`), and the handler
//     it returns gets the rest of the stream as it arrives, then its end;
//   - a family served in the brain (`serve_in_brain`): the router gives the
//     stream back untouched, so a broker client that subscribes from seq 0
//     reads it all, first line included; with an offer, the offer is asked
//     (after the stream was given back) to tell that client of it, and a
//     stream no client is told of is refused;
//   - anything else is refused.
// A refusal stops the stream at once (our side reset, the peer asked to
// stop sending; what still arrives is dropped) and logs one line
// "STREAM_REFUSED:<peer>: <reason>": a first line that is longer than
// 64 KiB, later than the bound, not JSON, `Unknown`, of a family without a
// handler, missing when the stream ends, or a stream of a connection
// admitted nowhere. The loopback connection is this node, admitted to every
// subnet it holds.
//
// A handled stream whose peer then sends nothing for that same bound (while
// nothing here waits to be read) is ended: its handler gets the end with
// the error "the peer sent nothing for {bound}", and the stream is stopped,
// so a silent peer holds no handler, file or thread of ours for longer.
//
// Back-pressure: what a handler has not taken yet is held up to 1 MiB per
// stream (64 KiB before its first line is read); past it the host's read
// pump waits, and with it the peer.
//
// Threads: a small pool of workers runs the routing and the handlers, one
// worker at a time per stream and in stream order, so a handler never sees
// two calls at once; a handler may block (files, the reply's send, bounded
// by the host's op bound) but holds up only the streams behind it in the
// pool. A timer thread ends first lines that come too late. A local client
// that subscribes to a routed stream takes it over: the router lets it go
// (a handler gets its end with an error).
//
// `stop` (and the destructor) ends the workers and the timer and releases
// the host; streams that arrive afterwards are left to the host's own rules,
// and a handler still open goes with its stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/mesh/nethost.hpp"
#include "kiv/net/mesh/family.hpp"

namespace kiv::mesh {

using net::mesh::StreamFamily;

inline constexpr std::string_view kStreamRefusedTag = "STREAM_REFUSED";
// A WAN line the inbound access gate refused: "WAN_MSG_DENIED:<peer>:<target>"
// (kiv/mesh/wanmsg.hpp).
inline constexpr std::string_view kWanMsgDeniedTag = "WAN_MSG_DENIED";
// A WAN line let through that no local inbox took:
// "WAN_MSG_UNDELIVERED:<peer>:<target>: <outcome>".
inline constexpr std::string_view kWanMsgUndeliveredTag = "WAN_MSG_UNDELIVERED";
inline constexpr std::size_t kFirstLineMaxBytes = 64 * 1024;
inline constexpr std::size_t kRoutedQueueBytes = 1u << 20;

// A stream as its handler gets it.
struct RoutedStream {
  std::uint64_t stream_id = 0;
  std::uint64_t conn_id = 0;
  std::string peer_id_hex;            // proven by the connection
  std::vector<std::string> admitted;  // the subnets the connection was admitted for
  bool loopback = false;              // this node, on its connection to itself
  StreamFamily family = StreamFamily::Unknown;
  std::string first_line;             // without its line feed
};

// The handler's side of its stream: writes go to the peer in order.
// Blocking, bounded by the host's op bound; safe from the handler's calls.
class StreamReply {
 public:
  StreamReply(std::weak_ptr<NetHost> host, std::uint64_t stream_id);
  [[nodiscard]] std::expected<void, IoError> send(std::string_view bytes, bool finish = false) const;
  // Ends this side unless a send already did (the router does it for a
  // handler that did not).
  void finish() const;
  bool finished() const;
  // Asks the peer to stop sending: what it sends is dropped anyway (a
  // handler that has given its answer). Does not block.
  void stop_reading() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // The bytes after the first line, in order, as they arrive.
  virtual void on_data(std::string_view bytes) = 0;
  // The end: none when the peer finished cleanly, else what ended it.
  // Nothing is called afterwards.
  virtual void on_end(const std::optional<std::string>& error) = 0;
};

// Tells a broker client of a stream given back for it; false when no client
// was told (the stream is then refused). Must not block.
using BrainOffer = std::function<bool(const RoutedStream& stream)>;

// Takes one stream: returns its handler, or none when the first line was
// all it needed (what follows is then dropped).
using HandlerFactory =
    std::function<std::unique_ptr<StreamHandler>(const RoutedStream& stream, const StreamReply& reply)>;

struct RouterOptions {
  std::size_t workers = 4;
  // What a handler may have waiting per stream before the peer waits.
  std::size_t queue_bytes = kRoutedQueueBytes;
  // The subnets this node holds: the loopback connection's admission.
  std::function<std::vector<std::string>()> node_subnets;
  // The first line's bound; none: the host's op bound at the stream's start.
  std::optional<std::chrono::milliseconds> first_line_bound;
};

class StreamRouter {
 public:
  // Starts the workers and subscribes to the host's new peer streams.
  [[nodiscard]] static std::expected<std::shared_ptr<StreamRouter>, IoError> start(std::shared_ptr<NetHost> host,
                                                                                 RouterOptions options = {});
  ~StreamRouter();
  StreamRouter(const StreamRouter&) = delete;
  StreamRouter& operator=(const StreamRouter&) = delete;

  // The family's handler, replacing an earlier one; for streams classified
  // from now on.
  void handle(StreamFamily family, HandlerFactory factory);
  // The family is read by a broker client in the brain.
  void serve_in_brain(StreamFamily family);
  // The same, each stream offered through `offer`.
  void serve_in_brain(StreamFamily family, BrainOffer offer);

  void stop();

  struct Core;

 private:
  StreamRouter(std::shared_ptr<NetHost> host, std::shared_ptr<Core> core);
  std::shared_ptr<NetHost> host_;
  std::shared_ptr<Core> core_;
};

}  // namespace kiv::mesh
