#include "kiv/shell/actgate.hpp"

#include "kiv/proto/identity.hpp"
#include "kiv/store/nodeid.hpp"

namespace kiv::shell {
namespace {

// The capability entry of an op that needs approval, or none.
const runtime::ShellCapability* gated_capability(const runtime::Shell& shell, std::string_view op) {
  auto found = shell.capabilities.find(op);
  if (found == shell.capabilities.end()) return nullptr;
  if (found->second.require_approval == runtime::ShellApproval::None) return nullptr;
  return &found->second;
}

// The local node id, or the empty text when the node has no key yet.
std::string local_node_id() {
  auto identity = store::read_node_identity();
  return identity ? proto::public_key_hex(identity->public_key()) : std::string();
}

}  // namespace

std::string shell_act_capability(std::string_view op) {
  return std::string(kShellActPrefix) + std::string(op);
}

std::optional<ActHold> act_gate_decide(const store::GrantStore& grants,
                                       const runtime::Shell& shell, std::string_view op,
                                       std::string_view agent, std::string_view node) {
  const auto* capability = gated_capability(shell, op);
  if (capability == nullptr) return std::nullopt;
  EscalationAsk ask{shell_act_capability(op), std::string(agent), std::string(node),
                    capability->class_key};
  if (capability->require_approval == runtime::ShellApproval::Always) {
    // No grant waives an always-mode capability: the store is not asked.
    return ActHold{std::move(ask), false};
  }
  const auto decision =
      trust::grant_gate(grants, ask.capability, ask.agent, ask.node, ask.qualifier, std::nullopt);
  if (decision.is<trust::GrantDecision::Allowed>()) return std::nullopt;
  // A reserved capability is never granted, so no lasting grant is offered.
  const bool allow_always = decision.is<trust::GrantDecision::NeedsEscalation>();
  return ActHold{std::move(ask), allow_always};
}

std::optional<ActHold> act_gate(const runtime::Shell& shell, std::string_view op,
                                std::string_view agent) {
  if (gated_capability(shell, op) == nullptr) return std::nullopt;
  return act_gate_decide(store::load_grants(), shell, op, agent, local_node_id());
}

}  // namespace kiv::shell
