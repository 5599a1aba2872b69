/*
 * Builds the node's network side in two steps. First the host is started from the bind setting,
 * the relay choice, the node key and the pairing hooks; then a router on that host gives each
 * stream family its handler. Rest and shell-link streams are answered with one line and finished,
 * a notification feed keeps a handler for as long as it runs, and registry streams are offered to
 * the brain. Failures to start come back as text, while a bad request is answered on its own
 * stream.
 */
#include "kiv/daemon/net_start.hpp"

#include <charconv>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/feeds/admission.hpp"
#include "kiv/feeds/notifsync.hpp"
#include "kiv/lifecycle/machine_id.hpp"
#include "kiv/lifecycle/resthost.hpp"
#include "kiv/mesh/probe.hpp"
#include "kiv/mesh/wanmsg.hpp"
#include "kiv/mesh/xfer.hpp"
#include "kiv/net/ndjson.hpp"
#include "kiv/net/relays.hpp"
#include "kiv/platform/env.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/shell/linkhost.hpp"
#include "kiv/shell/rest_effects.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/peeraddrs.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/subnet.hpp"
#include "kiv/trust/secrets.hpp"

namespace kiv::daemon {

// Accepts an empty text, the two words or a plain decimal port, and gives no value for anything
// else. "4433" becomes that fixed port; "70000" overflows the 16-bit number, "80x" leaves a
// character unread, and "0" and "080" are refused by the last two tests.
std::optional<mesh::BindMode> parse_mesh_bind(std::string_view text) {
  if (text.empty() || text == "default") return mesh::BindMode::default_sockets();
  if (text == "loopback") return mesh::BindMode::loopback_only();
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character that is no digit and still reports success, so the end
  // pointer has to be compared too.
  if (ec != std::errc{} || end != text.data() + text.size() || port == 0 || text.front() == '0') return std::nullopt;
  return mesh::BindMode::fixed_port(port);
}

net::MeshRelay mesh_relay(const lifecycle::DaemonConfig& config) {
  // Either source can switch the relays off, and neither can overrule the other: a variable with
  // another value does not bring back a relay that the settings disable.
  const bool off = platform::get_env(kRelaysEnv) == "off" || config.relay == lifecycle::RelayChoice::Disabled;
  return net::MeshRelay{off ? net::MeshRelayKind::Disabled : net::MeshRelayKind::Default, {}};
}

mesh::AdmitPairedPeer paired_peer_admission() {
  // A joiner whose label and machine id match another key's registry rows
  // is reported; the roster and the registry stay as they are.
  return [](store::RosterStore& roster, std::string_view subnet, std::string_view pubkey_hex,
            const net::pairing::PairIntro& intro, const std::filesystem::path& registry_dir) {
    (void)feeds::admit_paired_peer(roster, subnet, pubkey_hex, intro, registry_dir);
  };
}

// The machine name and id are passed as functions, so they are looked up when pairing asks for
// them and not when the host starts.
mesh::PairHostConfig node_pairing() {
  return mesh::PairHostConfig{
      .stores = mesh::PairStores::in_identity_dir(store::identity_dir()),
      .machine_name = [] { return platform::machine_name(); },
      .machine_id = [] { return lifecycle::machine_id_hash(); },
      .admit = paired_peer_admission(),
  };
}

net::MeshRelay with_relay_map(net::MeshRelay relay, const std::filesystem::path& file) {
  // With relays disabled the map file is not even read, so its problems are not logged either.
  if (relay.kind != net::MeshRelayKind::Default) return relay;
  auto map = net::load_relay_map(file);
  // Problems in the map are logged and do not stop the start; the relays that did load are used.
  for (auto& problem : map.problems) log::raw(fmt::format("{}:{}", net::kRelayLogTag, problem));
  relay.relays = std::move(map.relays);
  return relay;
}

std::expected<std::shared_ptr<mesh::NetHost>, std::string> start_node_net_host(const lifecycle::DaemonConfig& config) {
  // An unset variable reads as empty text, which parse_mesh_bind takes as the default sockets.
  const std::string bind_text = platform::get_env(kMeshBindEnv).value_or("");
  auto bind = parse_mesh_bind(bind_text);
  if (!bind) {
    return std::unexpected(fmt::format("{}={} is not \"default\", \"loopback\" or a UDP port", kMeshBindEnv, bind_text));
  }
  // Without a node key there is no host: the key is needed both for the hooks and for the host's
  // identity.
  auto identity = store::load_node_identity();
  if (!identity) return std::unexpected(fmt::format("no node key: {}", identity.error().message()));
  // The hooks go in with the host, so no connection is ever proved without them.
  auto hooks = trust::membership_hooks(trust::MembershipFiles::of_home(),
                                       proto::public_key_hex(identity->public_key()));
  // The identity is moved into this config, so anything that needs its public key, as the hooks
  // do, has to be built before this statement.
  auto host = mesh::NetHost::start(mesh::NetHostConfig{
      .relay = with_relay_map(mesh_relay(config), store::home_dir() / net::kRelaysFile),
      .identity = std::move(*identity),
      .secrets_source = std::make_shared<trust::StoreSecretSource>(store::subnet_json_path()),
      .bind = *bind,
      .no_local_discovery = false,
      .pairing = node_pairing(),
      .peer_addrs_file = store::peer_addrs_path(),
      .seed_hooks = std::move(hooks),
  });
  if (!host) return std::unexpected(host.error().message);
  return std::move(*host);
}

namespace {

using mesh::RoutedStream;
using mesh::StreamHandler;
using mesh::StreamReply;

// A rest request: one reply, then this side ends.
std::unique_ptr<StreamHandler> serve_rest(const RoutedStream& stream, const StreamReply& reply,
                                          std::optional<std::uint64_t> auto_suspend_ms) {
  net::RestRecord::Reply answer;
  auto record = net::decode_line<net::RestRecord>(stream.first_line);
  // Request stays null both for a line that does not decode and for a record of another kind; the
  // answer's text tells the two apart.
  const auto* request = record ? std::get_if<net::RestRecord::Request>(&record->value) : nullptr;
  if (request == nullptr) {
    answer = {std::string(lifecycle::kRestOutcomeFail),
              "bad rest request: " + (record ? std::string("not a request") : record.error().message)};
  } else {
    // The subnets come from the stream's admission and not from the request, so a peer cannot
    // widen them by what it writes.
    answer = lifecycle::serve_rest_request(*request, stream.admitted, lifecycle::visibility_snapshot(),
                                           auto_suspend_ms, shell::home_rest_effects());
  }
  (void)reply.send(net::encode_line(net::RestRecord{std::move(answer)}), true);
  // The whole request was in the first line, so no handler is left behind for later data.
  return nullptr;
}

// A shell-link request: one reply, then this side ends.
std::unique_ptr<StreamHandler> serve_shell_link(const RoutedStream& stream, const StreamReply& reply) {
  shell::ShellLinkRecord::Reply answer;
  auto record = net::decode_line<shell::ShellLinkRecord>(stream.first_line);
  const auto* request = record ? std::get_if<shell::ShellLinkRecord::Request>(&record->value) : nullptr;
  if (request == nullptr) {
    answer = {std::string(shell::kOutcomeFail),
              "bad shell-link request: " + (record ? std::string("not a request") : record.error().message)};
  } else {
    // The peer is described by the id and subnets of its connection, whatever the request itself
    // says.
    const shell::LinkPeer peer{stream.peer_id_hex, stream.admitted};
    answer = shell::serve_link_request(store::zezava_dir(), *request, peer, shell::link_peer_view()).reply;
  }
  (void)reply.send(net::encode_line(shell::ShellLinkRecord{std::move(answer)}), true);
  return nullptr;
}

constexpr std::string_view kNotifFeedTag = "NOTIF_FEED";

// A peer's notification feed, merged into this node's store line by line,
// judged by the peer's proven id and the subnets its connection was
// admitted for. A store failure or a feed over its bound stops the stream.
class NotifFeedHandler final : public StreamHandler {
 public:
  NotifFeedHandler(store::NotifStore store, const RoutedStream& stream, StreamReply reply)
      : store_(std::move(store)),
        receiver_(store_, stream.peer_id_hex, feeds::load_feed_view(stream.admitted)),
        reply_(std::move(reply)),
        peer_(stream.peer_id_hex) {}

  void on_data(std::string_view bytes) override {
    // Data can still arrive after reading was told to stop. It is dropped here, so one failure is
    // logged once and nothing more is merged.
    if (failed_) return;
    if (auto taken = receiver_.receive(bytes); !taken) {
      failed_ = true;
      log::linef(kNotifFeedTag, "{}: {}", peer_, taken.error());
      reply_.stop_reading();
    }
  }
  void on_end(const std::optional<std::string>&) override {
    // A last line without its line feed is no whole record: nothing to add.
  }

 private:
  // Members are built in the order they are declared, and receiver_ is built from store_, so
  // store_ has to stay above it.
  store::NotifStore store_;
  feeds::NotifFeedReceiver receiver_;
  StreamReply reply_;
  std::string peer_;
  bool failed_ = false;
};

std::unique_ptr<StreamHandler> serve_notif_feed(const RoutedStream& stream, const StreamReply& reply) {
  auto opened = store::open_node_notifs();
  if (!opened) {
    log::linef(kNotifFeedTag, "{}: notif store: {}", stream.peer_id_hex, opened.error().message);
    // Without a store there is nowhere to merge the feed, so the peer's data is refused at once
    // instead of being read and lost.
    reply.stop_reading();
    return nullptr;
  }
  auto handler = std::make_unique<NotifFeedHandler>(std::move(*opened), stream, reply);
  // The first line is a record of the feed too.
  handler->on_data(stream.first_line + "\n");
  return handler;
}

}  // namespace

std::expected<std::shared_ptr<mesh::StreamRouter>, std::string> start_stream_router(
    std::shared_ptr<mesh::NetHost> host, const lifecycle::DaemonConfig& config,
    std::shared_ptr<broker::FamilyOffers> offers) {
  mesh::RouterOptions options;
  // The subnets are loaded each time the router asks, so the answer is not tied to the list at
  // start.
  options.node_subnets = [] {
    std::vector<std::string> names;
    for (const auto& subnet : store::load_subnets().subnets) names.push_back(subnet.name);
    return names;
  };
  auto router = mesh::StreamRouter::start(std::move(host), std::move(options));
  if (!router) return std::unexpected(router.error().message);
  using mesh::StreamFamily;
  (*router)->handle(StreamFamily::Rest,
                    [auto_suspend = config.auto_suspend_after_ms](const RoutedStream& stream, const StreamReply& reply) {
                      // The lambda holds its own copy of the suspend time, so it does not need
                      // config to outlive this function.
                      return serve_rest(stream, reply, auto_suspend);
                    });
  (*router)->handle(StreamFamily::ShellLink, serve_shell_link);
  (*router)->handle(StreamFamily::Xfer,
                    mesh::xfer_handler({store::home_dir() / mesh::kXferFolder,
                                        mesh::push_access_check(trust::AccessFiles::of_home())}));
  (*router)->handle(StreamFamily::WanMsg, mesh::wan_msg_handler(mesh::WanOptions::of_home()));
  (*router)->handle(StreamFamily::Notif, serve_notif_feed);
  (*router)->handle(StreamFamily::ServeProbe, mesh::serve_probe_handler(trust::ServeFiles::of_home()));
  (*router)->serve_in_brain(StreamFamily::Registry, [offers = std::move(offers)](const RoutedStream& stream) {
    // With no offers object the result is false, the same as for an offer that was not taken.
    return offers && offers->offer(net::mesh::family_name(stream.family),
                                   ipc::NetStreamOffered{stream.stream_id, stream.peer_id_hex, stream.admitted});
  });
  return std::move(*router);
}

}  // namespace kiv::daemon
