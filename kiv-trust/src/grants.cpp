/*
 * Decides whether an agent on a node may use a capability, and carries the open question to the
 * user and back. When `grant_gate` finds no grant, an ask can be rendered as a message body,
 * parsed again from the first line of that body and answered; the answer `ProceedGranted` adds the
 * grant that later gate calls look up. Rendering, parsing and the file-based apply share the same
 * field checks. The two preconsent functions add grants without an ask.
 */
#include "kiv/trust/grants.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "kiv/proto/endpoint.hpp"

namespace kiv::trust {
namespace {

constexpr std::string_view kShellActPrefix = "shell-act:";
// Counted in bytes, and applied to the node and the qualifier only.
constexpr std::size_t kMaxFieldChars = 64;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// `[a-z0-9]+(-[a-z0-9]+)*`.
bool is_kebab(std::string_view text) {
  if (text.empty() || text.front() == '-' || text.back() == '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '-') {
      // Reading `text[i - 1]` stays in range because a leading '-' was refused above. "a-b"
      // passes, "a--b" does not.
      if (text[i - 1] == '-') return false;
    } else if (!is_lower_alnum(c)) {
      return false;
    }
  }
  return true;
}

bool capability_ok(std::string_view capability) {
  // The prefix is removed once and the rest must be kebab text: "shell-act:run-tests" passes,
  // while "shell-act:" alone leaves an empty rest and fails.
  if (capability.starts_with(kShellActPrefix)) capability.remove_prefix(kShellActPrefix.size());
  return is_kebab(capability);
}

// Upper-case hex is refused, and any length from 1 to 64 is accepted.
bool node_ok(std::string_view node) {
  return !node.empty() && node.size() <= kMaxFieldChars &&
         std::ranges::all_of(node, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// White space, '=' and backquotes are excluded, so a qualifier stays one token of the first line
// and stays inside the quoted command on the second.
bool qualifier_ok(std::string_view qualifier) {
  return !qualifier.empty() && qualifier.size() <= kMaxFieldChars &&
         std::ranges::all_of(qualifier, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == ':' || c == '-';
         });
}

// The white space that separates tokens of the first line.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

bool is_reserved(std::string_view capability) {
  return std::ranges::find(kReservedCapabilities, capability) != kReservedCapabilities.end();
}

GrantDecision grant_gate(const store::GrantStore& grants, std::string_view capability,
                         std::string_view agent, std::string_view node,
                         std::optional<std::string_view> qualifier,
                         std::optional<ConsentTarget> target) {
  // Tested before the store is asked, so even a stored grant for a reserved capability has no
  // effect.
  if (is_reserved(capability)) return {GrantDecision::RefusedReserved{}};
  if (grants.has_grant(capability, agent, node, qualifier)) return {GrantDecision::Allowed{}};
  return {GrantDecision::NeedsEscalation{std::move(target)}};
}

// The fields are tested in a fixed order, and the error names just the first one that fails.
std::expected<void, EscalationFieldRefused> check_escalation_ask(const EscalationAsk& ask) {
  if (!capability_ok(ask.capability)) return std::unexpected(EscalationFieldRefused{"capability"});
  if (!proto::validate_endpoint_id(ask.agent)) return std::unexpected(EscalationFieldRefused{"agent"});
  if (!node_ok(ask.node)) return std::unexpected(EscalationFieldRefused{"node"});
  if (ask.qualifier && !qualifier_ok(*ask.qualifier)) {
    return std::unexpected(EscalationFieldRefused{"qualifier"});
  }
  return {};
}

std::expected<std::string, EscalationFieldRefused> render_escalation_ask(const EscalationAsk& ask) {
  if (auto checked = check_escalation_ask(ask); !checked) return std::unexpected(checked.error());
  // The first line is what `parse_escalation_ask` reads back, so its keys and the parser's must
  // change together. The second line is for the user and is not parsed.
  std::string body = std::string(kConsentNeededToken) + " cap=" + ask.capability + " agent=" + ask.agent +
                     " node=" + ask.node;
  if (ask.qualifier) body += " qual=" + *ask.qualifier;
  body += "\nallow always: `kiv grant add " + ask.capability + " " + ask.agent;
  if (ask.qualifier) body += " --qualifier " + *ask.qualifier;
  body += "` \u2014 or answer once / dismiss to deny";
  return body;
}

std::optional<EscalationAsk> parse_escalation_ask(std::string_view body) {
  // Without a newline `find` gives `npos`, and `substr` then takes the whole body.
  std::string_view line = body.substr(0, body.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);

  std::optional<std::string> capability, agent, node, qualifier;
  bool first = true;
  std::size_t at = 0;
  while (true) {
    while (at < line.size() && is_space(line[at])) ++at;
    if (at == line.size()) break;
    std::size_t end = at;
    while (end < line.size() && !is_space(line[end])) ++end;
    const std::string_view token = line.substr(at, end - at);
    at = end;
    if (first) {
      // The first token must be exactly the marker; any other message body is therefore turned
      // away before its fields are looked at.
      if (token != kConsentNeededToken) return std::nullopt;
      first = false;
      continue;
    }
    // Splits at the first '=', so later ones stay in the value. "cap=" yields an empty value,
    // which the field check at the end refuses.
    const auto eq = token.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = token.substr(0, eq);
    // Points at the variable that receives the value; it stays null for an unknown key.
    std::optional<std::string>* slot = nullptr;
    if (key == "cap") slot = &capability;
    else if (key == "agent") slot = &agent;
    else if (key == "node") slot = &node;
    else if (key == "qual") slot = &qualifier;
    // An unknown key, or one given twice (our bodies never repeat one).
    if (slot == nullptr || slot->has_value()) return std::nullopt;
    *slot = std::string(token.substr(eq + 1));
  }
  // `first` is still true when the line was blank. The qualifier alone may be missing.
  if (first || !capability || !agent || !node) return std::nullopt;
  EscalationAsk ask{std::move(*capability), std::move(*agent), std::move(*node), std::move(qualifier)};
  // The body may not have come from `render_escalation_ask`, so its values have to pass the same
  // checks as a fresh ask.
  if (!check_escalation_ask(ask)) return std::nullopt;
  return ask;
}

// Only `ProceedGranted` changes the store; the other answers are handed back for the caller to act
// on. The ask is not checked here, so pass one that was parsed or checked before.
EscalationAnswer apply_escalation_answer(store::GrantStore& grants, const EscalationAsk& ask,
                                         EscalationAnswer answer) {
  if (answer == EscalationAnswer::ProceedGranted) {
    grants.add_grant(ask.capability, ask.agent, ask.node, ask.qualifier);
  }
  return answer;
}

std::expected<EscalationAnswer, std::string> apply_escalation_answer_at(const std::filesystem::path& path,
                                                                        const EscalationAsk& ask,
                                                                        EscalationAnswer answer) {
  if (auto checked = check_escalation_ask(ask); !checked) return std::unexpected(checked.error().message());
  // A one-time or denied answer returns without opening the grants file.
  if (answer != EscalationAnswer::ProceedGranted) return answer;
  auto saved = store::update_grants_at(path, [&](store::StoreLoad<store::GrantStore>& loaded) {
    return !loaded.store.add_grant(ask.capability, ask.agent, ask.node, ask.qualifier);
  });
  if (!saved) return std::unexpected(saved.error().message);
  return answer;
}

void preconsent_owner_shutdown(store::GrantStore& grants, std::string_view agent, std::string_view node) {
  grants.add_grant(kOwnerShutdownCapability, agent, node, std::nullopt);
}

// Unlike the shutdown grant, this one is recorded with a qualifier, so it names the shell wake and
// not the capability alone.
void preconsent_shell_wake(store::GrantStore& grants, std::string_view agent, std::string_view node) {
  grants.add_grant(kInstantiateAnywhereCapability, agent, node, kShellWakeQualifier);
}

std::string debug_text(const GrantDecision& decision) {
  if (decision.is<GrantDecision::Allowed>()) return "Allowed";
  if (decision.is<GrantDecision::RefusedReserved>()) return "RefusedReserved";
  const auto& target = std::get<GrantDecision::NeedsEscalation>(decision.decision).target;
  return target ? "NeedsEscalation(Some(" + debug_text(*target) + "))" : "NeedsEscalation(none)";
}

std::string debug_text(EscalationAnswer answer) {
  switch (answer) {
    case EscalationAnswer::ProceedOnce:
      return "ProceedOnce";
    case EscalationAnswer::ProceedGranted:
      return "ProceedGranted";
    case EscalationAnswer::Denied:
      return "Denied";
  }
  // Reached only by a value outside the enumerators, which reads as the strictest answer.
  return "Denied";
}

}  // namespace kiv::trust
