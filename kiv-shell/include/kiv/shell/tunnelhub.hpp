// The tunnel hub: the daemon's table of open tunnels between an owner and
// its shell, one per (owner, instance), each tied to the link token of the
// shell launch that opened it.
//
// An end of a tunnel is served only to a caller presenting the opening
// token, so a stream of a dead link generation is never surfaced; a relink
// opens the tunnel anew under its fresh token and replaces the entry.
// Looking an end up consumes nothing: an entry stays until it is reopened or
// cleared. The table lives in the daemon's memory only.
//
// Brain-side components reach the hub through one one-way request on the
// tunnel socket, "tunnel_clear" {owner, shell_id}, which the close cascade
// sends when an instance closes. This module also holds the link hubs that
// the shell host's close uses in production: both clears sent to this
// home's drive and tunnel sockets.
//
// One lock guards the table; every operation takes it once.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/shell/drivehub.hpp"
#include "kiv/shell/hubserver.hpp"
#include "kiv/shell/shellhost.hpp"
#include "kiv/platform/stream.hpp"

namespace kiv::shell {

inline constexpr std::string_view kTunnelClearKind = "tunnel_clear";
inline constexpr std::string_view kTunnelHubBadRequestTag = "TUNNEL_HUB_BAD_REQUEST";

enum class TunnelEnd : std::uint8_t { A, B };

class TunnelHub {
 public:
  // Records the tunnel, replacing the key's entry whatever its token.
  void open(std::string_view owner, std::string_view shell_id, std::string token,
            std::uint64_t end_a, std::uint64_t end_b);
  // The end's handle when the entry's token equals `token` byte for byte;
  // nothing otherwise. The entry stays as it was.
  std::optional<std::uint64_t> resolve(std::string_view owner, std::string_view shell_id,
                                       TunnelEnd end, std::string_view token) const;
  std::optional<std::uint64_t> resolve_a(std::string_view owner, std::string_view shell_id,
                                         std::string_view token) const {
    return resolve(owner, shell_id, TunnelEnd::A, token);
  }
  std::optional<std::uint64_t> resolve_b(std::string_view owner, std::string_view shell_id,
                                         std::string_view token) const {
    return resolve(owner, shell_id, TunnelEnd::B, token);
  }
  void clear(std::string_view owner, std::string_view shell_id);
  bool has_tunnel(std::string_view owner, std::string_view shell_id) const;

 private:
  struct Entry {
    std::string token;
    std::uint64_t end_a = 0;
    std::uint64_t end_b = 0;
  };
  mutable std::mutex lock_;
  std::map<LinkSlotKey, Entry> entries_;
};

// The tunnel socket's requests: "tunnel_clear" clears the entry and is not
// answered; any other kind, and a payload that does not decode, is refused.
HubHandler tunnel_hub_handler(std::shared_ptr<TunnelHub> hub);

// One "tunnel_clear" on a connection of its own; nothing is read back. The
// first failure is returned as it is (connecting, the hello, the frame).
[[nodiscard]] std::expected<void, platform::IoError> tunnel_clear(std::string_view socket,
                                                                  std::string_view owner,
                                                                  std::string_view shell_id);

// The link hubs of this home's daemon: "drive_clear" and "tunnel_clear" to
// its drive and tunnel sockets. A clear that cannot be sent (no daemon)
// is dropped: with the daemon gone, its hubs are gone too.
std::shared_ptr<LinkHubs> home_link_hubs();

}  // namespace kiv::shell
