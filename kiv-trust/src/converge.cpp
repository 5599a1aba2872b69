/*
 * Turns a peer's answer about its updates into one state relative to a target version and channel.
 * The tests run in a fixed order and the first match wins, so moving one changes the result for
 * answers that fit several.
 */
#include "kiv/trust/converge.hpp"

namespace kiv::trust {
namespace {

// Joins lambdas into one visitor. For the types named explicitly their own lambda is preferred
// over the generic `auto` one, which takes the states that carry data.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

json::Result<PeerUpdateStatus> PeerUpdateStatus::from_json(const json::Json& value) {
  return json::decode<PeerUpdateStatus>(value);
}

json::Json PeerUpdateStatus::to_json() const { return json::encode(*this); }

ConvergeState classify_convergence(std::uint64_t target_version, std::string_view target_channel,
                                   const std::optional<PeerUpdateStatus>& answer) {
  // An answer that names no channel is treated like no answer at all.
  if (!answer || !answer->channel) return ConvergeState::Offline{};
  if (*answer->channel != target_channel) return ConvergeState::NotPinned{*answer->channel};
  // A newer version counts as well: with target 7, an applied 8 gives `Applied{8}`.
  if (answer->applied && *answer->applied >= target_version) return ConvergeState::Applied{*answer->applied};
  const auto& outcome = answer->last_outcome;
  if (answer->staged && *answer->staged >= target_version) {
    // Only a staged target can be held back by the broker check.
    if (outcome && outcome->find(kBrokerBreakingMark) != std::string::npos) {
      return ConvergeState::BlockedByBrokerResources{};
    }
    return ConvergeState::StagedAwaitingConsent{*answer->staged};
  }
  if (outcome && outcome->starts_with(kRejectedPrefix)) {
    return ConvergeState::Rejected{outcome->substr(kRejectedPrefix.size())};
  }
  return ConvergeState::Pending{};
}

std::string ConvergeState::debug_form() const {
  return std::visit(Overload{
                        [](const BlockedByBrokerResources&) { return std::string("BlockedByBrokerResources"); },
                        [](const Pending&) { return std::string("Pending"); },
                        [](const Offline&) { return std::string("Offline"); },
                        [](const auto& state) { return json::debug_form(state); },
                    },
                    value_);
}

}  // namespace kiv::trust
