// The peer pump as the brain runs it for the home folder: the registry leg
// and the notification leg over a broker client of its own, under the
// supervisor (kiv/feeds/pump.hpp).
//
// Each run connects a fresh client to the broker, with a read deadline well
// past the network host's own bound on an operation, so an unresponsive
// peer comes back as an ordinary per-peer error and only a broker that
// stops answering ends the run. The legs' stamps and connections are not
// kept across runs: a fresh run primes every leg at once.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "kiv/brain/client.hpp"
#include "kiv/feeds/pump.hpp"
#include "kiv/feeds/pump_legs.hpp"
#include "kiv/feeds/registryhost.hpp"
#include "kiv/lifecycle/config.hpp"

namespace kiv::feeds {

inline constexpr std::chrono::milliseconds kPumpFloor{5'000};
inline constexpr std::chrono::milliseconds kPumpTick{1'000};
// How long the pump's client waits for one answer of the broker.
inline constexpr std::chrono::milliseconds kPumpReadDeadline{30'000};

// The broker's mesh operations over one brain client.
class BrainPumpNet final : public PumpNet {
 public:
  explicit BrainPumpNet(brain::BrainClient& client) : client_(client) {}
  [[nodiscard]] std::expected<Dialed, IoError> dial(const json::Json& addr) override;
  [[nodiscard]] std::expected<std::uint64_t, IoError> open_stream(std::uint64_t conn_id) override;
  [[nodiscard]] StepResult send(std::uint64_t stream_id, std::string_view bytes, bool finish) override;

 private:
  brain::BrainClient& client_;
};

// The pump's legs for the home: registry, then notifications, with the
// settings' periods.
PumpLegs home_pump_legs(RegistryHost& host, const lifecycle::DaemonConfig& config);

// Supervises the home's pump until `stop` is set (the caller's thread).
void run_home_pump(const std::atomic<bool>& stop, RegistryHost& host, const lifecycle::DaemonConfig& config,
                   std::string broker_name);

}  // namespace kiv::feeds
