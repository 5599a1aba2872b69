// Consent routing: which live session of this node is asked when an action
// needs the user's consent, and whether consent is needed at all.
//
// The question goes to the session the user touched last: of the perches
// under the perches folder (`<home>/zezava`), the live one with the greatest
// `last_active_ms`. A perch is live as the store judges it
// (`store::perch_online`: a "status" text rules, else a "pid" that runs,
// else live); a live perch without a readable `last_active_ms` competes
// with 0. On equal times the perch listed first stays. With
// `full_auto_update` on, nothing is asked (`AutoApproved`).
//
// Nothing here fails, writes, locks or caches: an unreadable folder or
// record narrows the scan, and the result is at worst no target. Any thread
// may call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kiv::trust {

namespace fs = std::filesystem;

// The live endpoint that receives a consent question.
struct ConsentTarget {
  std::string id;                   // the endpoint id (the perch folder's name)
  fs::path perch_path;              // its perch folder
  std::uint64_t last_active_ms = 0;  // 0 when its record has none
  friend bool operator==(const ConsentTarget&, const ConsentTarget&) = default;
};

// Ask the user, at the target when there is one (none: no live session to
// ask; the caller carries the absent target on).
struct NeedsConsent {
  std::optional<ConsentTarget> target;
  friend bool operator==(const NeedsConsent&, const NeedsConsent&) = default;
};
// Nothing is asked.
struct AutoApproved {
  friend bool operator==(const AutoApproved&, const AutoApproved&) = default;
};
using ConsentDecision = std::variant<NeedsConsent, AutoApproved>;

using EndpointFilter = std::function<bool(std::string_view endpoint)>;

// The most recently active live perch under `base`, or nothing.
std::optional<ConsentTarget> most_recently_active(const fs::path& base);
// The same over only the endpoint ids `filter` accepts.
std::optional<ConsentTarget> most_recently_active_scan(const fs::path& base,
                                                       const EndpointFilter& filter);

// `AutoApproved` when `full_auto_update` is set (the target is dropped);
// else `NeedsConsent` with the target as given.
ConsentDecision decide(bool full_auto_update, std::optional<ConsentTarget> target);

// Diagnostic forms: `ConsentTarget { id: "a", perch_path: "/x", last_active_ms: 9 }`;
// `NeedsConsent(Some(ConsentTarget { … }))`, `NeedsConsent(none)`, `AutoApproved`.
std::string debug_text(const ConsentTarget& target);
std::string debug_text(const ConsentDecision& decision);

}  // namespace kiv::trust
