/*
 * Keeps in memory one entry per owner and shell, made of a token and two numeric ends. The hub's
 * methods build the same key from owner and shell and touch the shared map under one mutex, so
 * they can be called from several threads. The handler turns a clear request from a socket into a
 * call on the hub, and the free function tunnel_clear is the sending side of that request.
 */
#include "kiv/shell/tunnelhub.hpp"

#include <fmt/format.h>

#include "kiv/ipc/names.hpp"
#include "kiv/shell/drivehub.hpp"

namespace kiv::shell {

void TunnelHub::open(std::string_view owner, std::string_view shell_id, std::string token,
                     std::uint64_t end_a, std::uint64_t end_b) {
  // The key is built before the lock is taken, so the mutex covers just the map access.
  auto key = link_slot_key(owner, shell_id);
  std::lock_guard lock(lock_);
  // Opening again for the same owner and shell replaces the token and both ends together, so a
  // caller with a different, earlier token no longer resolves.
  entries_.insert_or_assign(std::move(key), Entry{std::move(token), end_a, end_b});
}

std::optional<std::uint64_t> TunnelHub::resolve(std::string_view owner, std::string_view shell_id,
                                                TunnelEnd end, std::string_view token) const {
  const auto key = link_slot_key(owner, shell_id);
  std::lock_guard lock(lock_);
  const auto it = entries_.find(key);
  // An unknown key and a wrong token give the same empty result, so the caller cannot tell them
  // apart.
  if (it == entries_.end() || it->second.token != token) return std::nullopt;
  return end == TunnelEnd::A ? it->second.end_a : it->second.end_b;
}

void TunnelHub::clear(std::string_view owner, std::string_view shell_id) {
  const auto key = link_slot_key(owner, shell_id);
  std::lock_guard lock(lock_);
  entries_.erase(key);
}

bool TunnelHub::has_tunnel(std::string_view owner, std::string_view shell_id) const {
  const auto key = link_slot_key(owner, shell_id);
  std::lock_guard lock(lock_);
  return entries_.contains(key);
}

HubHandler tunnel_hub_handler(std::shared_ptr<TunnelHub> hub) {
  return [hub = std::move(hub)](
             const ipc::Envelope& request) -> std::expected<std::optional<ipc::Envelope>, std::string> {
    if (request.kind != kTunnelClearKind) {
      return std::unexpected(fmt::format("unknown request kind {}", request.kind));
    }
    auto clear = SlotClearReq::from_json(request.payload);
    if (!clear) return std::unexpected(fmt::format("{}: {}", request.kind, clear.error().message));
    hub->clear(clear->owner, clear->shell_id);
    // Success has no reply envelope, which fits the one-way send in tunnel_clear.
    return std::nullopt;
  };
}

std::expected<void, platform::IoError> tunnel_clear(std::string_view socket, std::string_view owner,
                                                    std::string_view shell_id) {
  return send_one_way(socket, kTunnelClearKind,
                      SlotClearReq{std::string(owner), std::string(shell_id)}.to_json());
}

namespace {

class HomeLinkHubs final : public LinkHubs {
 public:
  // The result is dropped, so a hub that cannot be reached does not fail the caller. The shell::
  // qualifier is needed: inside the class the plain name finds this two-argument member, not the
  // free function.
  void drive_clear(std::string_view owner, std::string_view shell_id) override {
    (void)shell::drive_clear(ipc::drive_socket_name(), owner, shell_id);
  }
  void tunnel_clear(std::string_view owner, std::string_view shell_id) override {
    (void)shell::tunnel_clear(ipc::tunnel_socket_name(), owner, shell_id);
  }
};

}  // namespace

std::shared_ptr<LinkHubs> home_link_hubs() { return std::make_shared<HomeLinkHubs>(); }

}  // namespace kiv::shell
