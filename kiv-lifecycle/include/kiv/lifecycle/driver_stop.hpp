// The stop flag of the pulse driver that runs on this thread.
//
// A rest edge's effects run on the thread that applies the edge, which for a
// hosted agent is its pulse driver. An effect that waits (a shell's close
// grace) looks at the driver's stop flag through `driver_stop_requested`, so
// that an agent being un-hosted does not keep its driver, and whoever joins
// it, waiting out a grace meant for an orderly close.
#pragma once

#include <atomic>

namespace kiv::lifecycle {

// While it lives, `stop` is this thread's driver stop flag (scopes nest; the
// previous flag comes back when one ends).
class DriverStopScope {
 public:
  explicit DriverStopScope(const std::atomic<bool>& stop);
  ~DriverStopScope();
  DriverStopScope(const DriverStopScope&) = delete;
  DriverStopScope& operator=(const DriverStopScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// True when this thread runs under a driver stop flag that is set.
bool driver_stop_requested();

}  // namespace kiv::lifecycle
