// The shells' link hubs as a service the daemon hosts: the drive hub on this
// home folder's drive socket and the tunnel hub on its tunnel socket
// (kiv/shell/drivehub.hpp, kiv/shell/tunnelhub.hpp), each
// served on threads of its own until the daemon stops them. Both hubs start
// empty with every daemon.
#pragma once

#include "kiv/daemon/daemon.hpp"

namespace kiv::daemon {

// The factory `kiv daemon run` puts into `DaemonOptions::link_hubs`.
std::unique_ptr<HostedService> make_link_hub_service();

}  // namespace kiv::daemon
