#include "kiv/daemon/broker_service.hpp"

#include <thread>

#include "kiv/base/log.hpp"
#include "kiv/broker/broker.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/daemon/net_start.hpp"

namespace kiv::daemon {
namespace {

class BrokerService final : public HostedService {
 public:
  std::string_view name() const override { return "broker"; }

  std::expected<void, std::string> start(const DaemonContext& context) override {
    std::shared_ptr<mesh::NetHost> net;
    // Registry streams that peers open are offered to the broker client
    // that asked for them; the router and the broker share the table.
    auto offers = std::make_shared<broker::FamilyOffers>();
    if (auto started = start_node_net_host(context.config)) {
      net = std::move(*started);
      log::linef(lifecycle::kDaemonTag, "mesh endpoint {} is up", net->node_id_hex());
      // Every stream a peer opens goes to its component through the router.
      if (auto routed = start_stream_router(net, context.config, offers)) {
        router_ = std::move(*routed);
      } else {
        log::linef(lifecycle::kDaemonTag, "the stream router did not start ({}); peer streams wait for clients",
                   routed.error());
      }
    } else {
      log::linef(lifecycle::kDaemonTag, "the network host did not start ({}); the broker serves without it", started.error());
    }
    auto bound = broker::Broker::bind_with(ipc::broker_socket_name(), broker::broker_default_settings(), std::move(net));
    if (!bound) return std::unexpected("cannot bind " + ipc::broker_socket_name() + ": " + bound.error().message);
    broker_ = std::move(*bound);
    broker_->state().use_family_offers(offers);
    (void)broker_->state().wire_restart_signal(context.restart_signal);
    // A terminal's program leads a session of its own: the programs job takes
    // in that session, so a member that clears its environment there ends too.
    if (context.programs_job && context.programs_job->job() != nullptr) {
      broker_->state().set_session_enroller(
          [job = context.programs_job](std::uint32_t pid) { job->job()->add_session(pid); });
    }
    try {
      // A broker that stops accepting on its own (its listener failed) is
      // logged; the daemon goes on serving the seed channel and its brain
      // until it is stopped, and a restarted daemon binds afresh.
      accept_loop_ = std::thread([broker = broker_] {
        if (auto served = broker->serve(); !served) {
          log::linef(lifecycle::kDaemonTag, "the broker stopped accepting clients: {}", served.error().message);
        }
      });
    } catch (const std::system_error& e) {
      broker_->stop();
      broker_.reset();
      return std::unexpected(std::string("cannot start the broker thread: ") + e.what());
    }
    log::linef(lifecycle::kDaemonTag, "serving {}", broker_->name());
    return {};
  }

  // Closes every client, joins their threads and removes the socket.
  void stop() override {
    if (router_) router_->stop();
    router_.reset();
    if (!broker_) return;
    broker_->stop();
    if (accept_loop_.joinable()) accept_loop_.join();
    broker_.reset();
  }

  ~BrokerService() override { stop(); }

 private:
  std::shared_ptr<mesh::StreamRouter> router_;
  std::shared_ptr<broker::Broker> broker_;
  std::thread accept_loop_;
};

}  // namespace

std::unique_ptr<HostedService> make_broker_service() { return std::make_unique<BrokerService>(); }

}  // namespace kiv::daemon
