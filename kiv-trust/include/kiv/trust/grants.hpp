// Capability grants: whether an agent acting from a node may use a
// capability now, and the question put to the user when no grant says so.
//
// `grant_gate` refuses the reserved capabilities whatever the grant store
// holds, allows a request that one grant row covers exactly (capability,
// agent, node and qualifier, byte for byte; an absent qualifier only by a row
// without one), and otherwise answers that the user must be asked, carrying
// the consent target the caller resolved (consent.hpp).
//
// The question is a notification of kind "consent" whose body is two lines:
//   consent-needed cap=<capability> agent=<agent> node=<node>[ qual=<qualifier>]
//   allow always: `kiv grant add <capability> <agent>[ --qualifier <qualifier>]` — or answer once / dismiss to deny
// The body goes unescaped into a command the user is told to run and is read
// back by splitting at white space, so every field is checked before it is
// rendered and again when it is read back: the capability kebab-case
// (optionally after "shell-act:"), the agent an endpoint id, the node 1 to 64
// lower-case hex digits, the qualifier 1 to 64 of letters, digits, ".", "_",
// ":" and "-". Anything else is "escalation field refused: <field>".
//
// Only the answer "go ahead and always allow" writes a grant. The gate and
// the renderers are pure; the `_at` forms change `grants.json` under its
// write lock (kiv/store/grants.hpp).
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/base/record.hpp"
#include "kiv/store/grants.hpp"
#include "kiv/trust/consent.hpp"

namespace kiv::trust {

// Never allowed by the gate, in this order.
inline constexpr std::array<std::string_view, 2> kReservedCapabilities = {"remote-exec",
                                                                          "instantiate-anywhere"};
inline constexpr std::string_view kOwnerShutdownCapability = "owner-shutdown";
inline constexpr std::string_view kInstantiateAnywhereCapability = "instantiate-anywhere";
inline constexpr std::string_view kShellWakeQualifier = "shell-wake";
// The notification kind of the question.
inline constexpr std::string_view kConsentKind = "consent";
inline constexpr std::string_view kConsentNeededToken = "consent-needed";

// The request put to the user.
struct EscalationAsk {
  std::string capability;
  std::string agent;  // the asking agent
  std::string node;
  std::optional<std::string> qualifier;
  friend bool operator==(const EscalationAsk&, const EscalationAsk&) = default;
};

// The gate's answer.
struct GrantDecision {
  // A grant row covers the request.
  struct Allowed {
    friend bool operator==(const Allowed&, const Allowed&) = default;
  };
  // No grant covers it: ask the user, at the target when there is one.
  struct NeedsEscalation {
    std::optional<ConsentTarget> target;
    friend bool operator==(const NeedsEscalation&, const NeedsEscalation&) = default;
  };
  // The capability is reserved.
  struct RefusedReserved {
    friend bool operator==(const RefusedReserved&, const RefusedReserved&) = default;
  };

  std::variant<Allowed, NeedsEscalation, RefusedReserved> decision;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(decision);
  }
  friend bool operator==(const GrantDecision&, const GrantDecision&) = default;
};

// The user's answer.
enum class EscalationAnswer {
  ProceedOnce,     // go ahead this time
  ProceedGranted,  // go ahead and always allow
  Denied,
};

// An ask field that may not go into a body: "escalation field refused: <field>".
struct EscalationFieldRefused {
  std::string field;  // "capability", "agent", "node" or "qualifier"
  std::string message() const { return "escalation field refused: " + field; }
  friend bool operator==(const EscalationFieldRefused&, const EscalationFieldRefused&) = default;
};

// Exactly one of the reserved names (letter case counts).
bool is_reserved(std::string_view capability);

// Reserved: `RefusedReserved`; else a covering row: `Allowed`; else
// `NeedsEscalation` with `target` as given. Never fails, writes nothing.
GrantDecision grant_gate(const store::GrantStore& grants, std::string_view capability,
                         std::string_view agent, std::string_view node,
                         std::optional<std::string_view> qualifier,
                         std::optional<ConsentTarget> target);

// The first field (in field order) that may not go into a body, or none.
[[nodiscard]] std::expected<void, EscalationFieldRefused> check_escalation_ask(
    const EscalationAsk& ask);
// The two-line body, without a final line feed; refused fields render nothing.
[[nodiscard]] std::expected<std::string, EscalationFieldRefused> render_escalation_ask(
    const EscalationAsk& ask);
// The ask of a body's first line, or none for anything that is not a
// well-formed question: another first token, a token without "=", an
// unknown or repeated key, a missing capability, agent or node, or a field
// the check refuses.
std::optional<EscalationAsk> parse_escalation_ask(std::string_view body);

// `ProceedGranted` adds the ask as a grant row unless an equal one is there;
// the other answers change nothing. Returns `answer`.
EscalationAnswer apply_escalation_answer(store::GrantStore& grants, const EscalationAsk& ask,
                                         EscalationAnswer answer);
// The same on the grant file at `path`, under its write lock, after the
// field check (a refused ask writes nothing). `answer` on success.
[[nodiscard]] std::expected<EscalationAnswer, std::string> apply_escalation_answer_at(
    const std::filesystem::path& path, const EscalationAsk& ask, EscalationAnswer answer);

// ("owner-shutdown", agent, node, no qualifier).
void preconsent_owner_shutdown(store::GrantStore& grants, std::string_view agent,
                               std::string_view node);
// ("instantiate-anywhere", agent, node, "shell-wake"): stored, yet still
// refused by the gate, since the capability is reserved.
void preconsent_shell_wake(store::GrantStore& grants, std::string_view agent,
                           std::string_view node);

// `Allowed`, `NeedsEscalation(Some(ConsentTarget { … }))`, `NeedsEscalation(none)`,
// `RefusedReserved`; `ProceedOnce`, `ProceedGranted`, `Denied`.
std::string debug_text(const GrantDecision& decision);
std::string debug_text(EscalationAnswer answer);

}  // namespace kiv::trust

namespace kiv::record {

// The ask as a record: `EscalationAsk { capability: "…", agent: "…", node: "…", qualifier: … }`.
template <>
struct Record<trust::EscalationAsk> {
  using R = trust::EscalationAsk;
  static constexpr std::string_view name = "EscalationAsk";
  static constexpr auto fields = std::tuple{
      required("capability", &R::capability),
      required("agent", &R::agent),
      required("node", &R::node),
      optional("qualifier", &R::qualifier),
  };
};

}  // namespace kiv::record
