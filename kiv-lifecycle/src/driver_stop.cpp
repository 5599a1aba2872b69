/*
 * Keeps a per-thread pointer to a stop flag; each scope saves the previous pointer and restores
 * it, so scopes must nest.
 */
#include "kiv/lifecycle/driver_stop.hpp"

namespace kiv::lifecycle {
namespace {

thread_local const std::atomic<bool>* current_stop = nullptr;

}  // namespace

DriverStopScope::DriverStopScope(const std::atomic<bool>& stop) : previous_(current_stop) { current_stop = &stop; }

DriverStopScope::~DriverStopScope() { current_stop = previous_; }

bool driver_stop_requested() { return current_stop != nullptr && current_stop->load(); }

}  // namespace kiv::lifecycle
