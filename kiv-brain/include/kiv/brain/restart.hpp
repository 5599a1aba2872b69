// The brain restart signal: how a planned restart of the brain child travels
// from the broker to the brain supervisor.
//
// One atomic flag, false when made, shared by the daemon between the broker
// (which raises it when a client asks for "brain-restart") and the
// supervisor (which takes it while it watches a running brain). True means a
// restart was asked for and not taken yet; any number of requests between two
// takes give one restart. No lock is involved and no operation blocks.
#pragma once

#include <atomic>
#include <memory>

namespace kiv::brain {

using RestartSignal = std::atomic<bool>;

// A fresh signal, false, ready to be shared.
std::shared_ptr<RestartSignal> new_restart_signal();

// Stores true (sequentially consistent).
void request_brain_restart(RestartSignal& signal);

// Exchanges false in and answers the previous value (sequentially
// consistent), so each raised request is taken exactly once.
[[nodiscard]] bool take_restart_request(RestartSignal& signal);

}  // namespace kiv::brain
