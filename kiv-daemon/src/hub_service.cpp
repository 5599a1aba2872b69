/*
 * Runs the drive hub and the tunnel hub as one hosted service, so that both serve or neither does.
 * A start binds and starts the drive server, then the tunnel server, and takes them into the
 * object only when both run; a failure comes back as text for the caller. Stopping goes through
 * the same two pointers, which are null whenever nothing is being served.
 */
#include "kiv/daemon/hub_service.hpp"

#include "kiv/base/log.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/shell/drivehub.hpp"
#include "kiv/shell/tunnelhub.hpp"

namespace kiv::daemon {
namespace {

class LinkHubService final : public HostedService {
 public:
  std::string_view name() const override { return "link hubs"; }

  std::expected<void, std::string> start(const DaemonContext& context) override {
    auto drive = serve(ipc::drive_socket_name(), shell::kDriveHubBadRequestTag,
                       shell::drive_hub_handler(std::make_shared<shell::DriveHub>(), context.home / "zezava"));
    if (!drive) return std::unexpected(std::move(drive.error()));
    auto tunnel = serve(ipc::tunnel_socket_name(), shell::kTunnelHubBadRequestTag,
                        shell::tunnel_hub_handler(std::make_shared<shell::TunnelHub>()));
    // The drive server already runs here but is still a local, which stop() cannot reach, so it is
    // ended by hand.
    if (!tunnel) {
      (*drive)->stop();
      return std::unexpected(std::move(tunnel.error()));
    }
    drive_ = std::move(*drive);
    tunnel_ = std::move(*tunnel);
    log::linef(lifecycle::kDaemonTag, "serving {} and {}", drive_->name(), tunnel_->name());
    return {};
  }

  // Ends every open client and removes both sockets.
  void stop() override {
    // Both pointers are null after a failed start or an earlier stop, so the destructor can call
    // this again without effect.
    if (drive_) drive_->stop();
    if (tunnel_) tunnel_->stop();
    drive_.reset();
    tunnel_.reset();
  }

  ~LinkHubService() override { stop(); }

 private:
  static std::expected<std::unique_ptr<shell::HubServer>, std::string> serve(std::string name,
                                                                            std::string_view tag,
                                                                            shell::HubHandler handler) {
    auto server = shell::HubServer::bind(name, std::string(tag), std::move(handler));
    if (!server) return std::unexpected("cannot bind " + name + ": " + server.error().message);
    if (auto started = (*server)->start(); !started) return std::unexpected(std::move(started.error()));
    return std::move(*server);
  }

  std::unique_ptr<shell::HubServer> drive_;
  std::unique_ptr<shell::HubServer> tunnel_;
};

}  // namespace

std::unique_ptr<HostedService> make_link_hub_service() { return std::make_unique<LinkHubService>(); }

}  // namespace kiv::daemon
