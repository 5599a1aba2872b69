// The act gate: whether an op that an owner asks a shell on this node to
// run may run now, or must first be approved here.
//
// A shell adapter's manifest declares each op as a capability whose
// `require_approval` is "none", "remembered" or "always". "none" runs at
// once; "always" asks every time, and no grant waives it; "remembered"
// runs when the capability gate (kiv/trust/grants.hpp) allows
// "shell-act:<op>" for the asking agent on this node and the capability's
// class (`class_key`), that is when the user granted it, and asks otherwise,
// offering a lasting grant. A grant is not tied to one instance or adapter,
// and a grant for another class (or without a class where the capability
// has one, or the reverse) authorises nothing.
//
// The link host asks after the vocabulary check and before anything is
// composed, stamped or spooled; an ask is refused there, never queued. An op
// the shell does not declare gives no ask (the vocabulary check refused it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kiv/runtime/manifest.hpp"
#include "kiv/store/grants.hpp"
#include "kiv/trust/grants.hpp"

namespace kiv::shell {

// The prefix of the grant capability of a shell op: "shell-act:attach".
inline constexpr std::string_view kShellActPrefix = "shell-act:";

// The request put to the user (the capability gate's ask).
using EscalationAsk = trust::EscalationAsk;

// An op held for approval: the ask, and whether the user may answer it with
// a lasting grant (true exactly for a "remembered" capability).
struct ActHold {
  EscalationAsk ask;
  bool allow_always = false;
  friend bool operator==(const ActHold&, const ActHold&) = default;
};

// "shell-act:" followed by the op.
std::string shell_act_capability(std::string_view op);

// The gate over a given grant store and node id; reads nothing, changes
// nothing. Nothing when the op may run now.
std::optional<ActHold> act_gate_decide(const store::GrantStore& grants,
                                       const runtime::Shell& shell, std::string_view op,
                                       std::string_view agent, std::string_view node);

// The gate with this node's context: the node id (64 lower-case hex
// characters of its public key, empty when it has no key yet) and the home
// folder's grant store (empty when missing or damaged, so a "remembered" op
// then asks). Neither is read for an op that needs no approval.
std::optional<ActHold> act_gate(const runtime::Shell& shell, std::string_view op,
                                std::string_view agent);

}  // namespace kiv::shell
