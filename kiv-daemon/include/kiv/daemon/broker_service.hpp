// The session broker as a service the daemon hosts: bound to this home
// folder's broker socket with the node's network host
// (kiv/daemon/net_start.hpp), wired to the daemon's brain restart
// signal, and served on a thread of its own until the daemon stops it.
#pragma once

#include "kiv/daemon/daemon.hpp"

namespace kiv::daemon {

// The factory `kiv daemon run` puts into `DaemonOptions::broker`.
std::unique_ptr<HostedService> make_broker_service();

}  // namespace kiv::daemon
