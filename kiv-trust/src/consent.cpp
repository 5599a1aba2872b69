/*
 * Picks the endpoint to ask for consent and decides whether asking is needed. The scan keeps the
 * online perch with the latest activity, and `decide` drops that target when updates are fully
 * automatic.
 */
#include "kiv/trust/consent.hpp"

#include <fmt/format.h>

#include "kiv/base/text.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/project.hpp"

namespace kiv::trust {

std::optional<ConsentTarget> most_recently_active(const fs::path& base) {
  return most_recently_active_scan(base, [](std::string_view) { return true; });
}

std::optional<ConsentTarget> most_recently_active_scan(const fs::path& base,
                                                       const EndpointFilter& filter) {
  std::optional<ConsentTarget> best;
  for (std::string& name : store::list_perches(base)) {
    if (!filter(name)) continue;
    fs::path perch = store::endpoint_dir(base, name);
    if (!store::perch_online(perch)) continue;
    const auto info = store::read_info(perch);
    // Missing info or a missing time counts as 0, so such a perch is still chosen when no other is
    // online. Perches listed with times 0, 50 and 50 give the second.
    const std::uint64_t last = info && info->last_active_ms ? *info->last_active_ms : 0;
    // Strictly greater: of equal times the perch listed first stays.
    if (!best || last > best->last_active_ms) best = ConsentTarget{std::move(name), std::move(perch), last};
  }
  return best;
}

ConsentDecision decide(bool full_auto_update, std::optional<ConsentTarget> target) {
  if (full_auto_update) return AutoApproved{};
  // The target may be empty: finding no online endpoint still needs consent and never turns into
  // approval.
  return NeedsConsent{std::move(target)};
}

std::string debug_text(const ConsentTarget& target) {
  return fmt::format("ConsentTarget {{ id: {}, perch_path: {}, last_active_ms: {} }}",
                     text::debug_quote(target.id), text::debug_quote(target.perch_path.string()),
                     target.last_active_ms);
}

std::string debug_text(const ConsentDecision& decision) {
  if (std::holds_alternative<AutoApproved>(decision)) return "AutoApproved";
  const auto& target = std::get<NeedsConsent>(decision).target;
  return target ? "NeedsConsent(Some(" + debug_text(*target) + "))" : std::string("NeedsConsent(none)");
}

}  // namespace kiv::trust
