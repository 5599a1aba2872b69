/*
 * One atomic flag carries a restart request; taking it also clears it, so one request is honoured
 * once.
 */
#include "kiv/brain/restart.hpp"

namespace kiv::brain {

std::shared_ptr<RestartSignal> new_restart_signal() { return std::make_shared<RestartSignal>(false); }

void request_brain_restart(RestartSignal& signal) { signal.store(true, std::memory_order_seq_cst); }

bool take_restart_request(RestartSignal& signal) { return signal.exchange(false, std::memory_order_seq_cst); }

}  // namespace kiv::brain
