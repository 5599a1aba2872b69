// The version of the broker's resource ABI: what a brain may assume of the
// resources the long-lived broker process holds for it (its sessions, their
// pseudo-terminals and input queues, the effect journal, the network host).
//
// A build whose broker keeps these resources in a form that an earlier
// brain could not use raises it. An update that declares another value
// cannot be applied by restarting the brain alone: it would touch the
// broker (the update planner classes it as broker-breaking).
#pragma once

#include <cstdint>

namespace kiv::broker {

inline constexpr std::uint32_t BROKER_RESOURCE_ABI = 1;

}  // namespace kiv::broker
