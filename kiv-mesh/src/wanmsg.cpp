/*
 * Takes messages that other peers send as lines on a stream, and delivers each to an endpoint on
 * this machine. The factory handles a stream's first line itself and then hands the rest to a
 * WanStream, which splits bytes into lines, decodes each and passes it to deliver. A malformed
 * line ends the whole stream, while a denied or undeliverable message is only logged and reading
 * goes on. All streams of one factory share one read-only WanOptions.
 */
#include "kiv/mesh/wanmsg.hpp"

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/lifecycle/presence.hpp"
#include "kiv/msg/listener.hpp"
#include "kiv/net/ndjson.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/proto/endpoint.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/trust/wan.hpp"

namespace kiv::mesh {

WanOptions WanOptions::of_home() {
  // The null clock makes deliver fall back on the platform's time.
  return WanOptions{trust::AccessFiles::of_home(), lifecycle::registry_snapshot_dir(), store::zezava_dir(), nullptr};
}

namespace {

class WanStream final : public StreamHandler {
 public:
  WanStream(std::shared_ptr<const WanOptions> options, std::string peer, StreamReply reply)
      : options_(std::move(options)), peer_(std::move(peer)), reply_(std::move(reply)) {}

  // False when the line ended the stream.
  bool on_line(std::string_view line) {
    auto record = net::decode_line<WanLine>(line);
    if (!record) return refuse("a WAN line that is no WAN record: " + record.error().message);
    if (auto valid = proto::validate_endpoint_id(record->target); !valid) {
      return refuse(fmt::format("a WAN line whose target {} is no endpoint id: {}", text::debug_quote(record->target),
                                valid.error().message()));
    }
    deliver(*record);
    return true;
  }

  void on_data(std::string_view bytes) override {
    // Split here rather than by a line buffer that skips an over-long line:
    // such a line ends the stream like any other bad one.
    while (!done_ && !bytes.empty()) {
      const auto newline = bytes.find('\n');
      // Without a line feed, newline is npos and piece is all that is left; the length bound below
      // is tested before any of it is stored.
      const auto piece = bytes.substr(0, newline);
      if (pending_.size() + piece.size() > kWanMaxLineBytes) {
        refuse(fmt::format("a WAN line longer than {} bytes", kWanMaxLineBytes));
        return;
      }
      if (newline == std::string_view::npos) {
        pending_ += piece;
        return;
      }
      if (pending_.empty()) {
        on_line(piece);
      } else {
        pending_ += piece;
        on_line(pending_);
        pending_.clear();
      }
      bytes.remove_prefix(newline + 1);
    }
  }

  void on_end(const std::optional<std::string>& error) override {
    // A peer that went away mid-line said nothing more; one that finished
    // cleanly inside a line sent a record without its end.
    if (done_ || error || pending_.empty()) return;
    refuse("the stream ended inside a WAN line");
  }

 private:
  void deliver(const WanLine& line) {
    const auto& files = options_->access;
    // The time is read per line, so a long-lived stream is judged by the access rules as of each
    // message.
    const std::uint64_t now = options_->now_ms ? options_->now_ms() : platform::now_ms();
    const auto origin = trust::classify_origin(files, line.target, peer_, now);
    if (trust::gate_inbound(files, line.target, peer_, origin) == trust::GateDecision::Deny) {
      log::raw(fmt::format("{}:{}:{}", kWanMsgDeniedTag, peer_, line.target));
      return;
    }
    const bool backed =
        trust::origin_user_backed(lifecycle::load_registry_snapshots(options_->registry_snapshots), peer_);
    // The sender's body is never passed on as it came: restamping sets it by whether this peer's
    // origin is backed by a user in the local snapshots.
    const std::string body = trust::restamp_user_msg(line.body, backed);
    const auto outcome = msg::deliver_local(line.target, peer_, body, options_->agent_registry);
    if (outcome != msg::DeliverOutcome::Delivered && outcome != msg::DeliverOutcome::Spooled) {
      log::line(fmt::format("{}:{}:{}", kWanMsgUndeliveredTag, peer_, line.target), msg::to_string(outcome));
    }
  }

  bool refuse(const std::string& reason) {
    done_ = true;
    // Swapping gives the buffer's memory back at once, where clear() could keep it until the
    // stream goes.
    std::string().swap(pending_);
    log::line(fmt::format("{}:{}", kStreamRefusedTag, peer_), reason);
    reply_.stop_reading();
    return false;
  }

  std::shared_ptr<const WanOptions> options_;
  std::string peer_;
  StreamReply reply_;
  std::string pending_;  // the start of a line whose line feed has not come
  bool done_ = false;
};

}  // namespace

HandlerFactory wan_msg_handler(WanOptions options) {
  auto shared = std::make_shared<const WanOptions>(std::move(options));
  return [shared](const RoutedStream& stream, const StreamReply& reply) -> std::unique_ptr<StreamHandler> {
    auto handler = std::make_unique<WanStream>(shared, stream.peer_id_hex, reply);
    // This line arrived with the routing, so on_data won't see it again; if it is refused, the
    // stream gets no handler.
    if (!handler->on_line(stream.first_line)) return nullptr;
    return handler;
  };
}

}  // namespace kiv::mesh
