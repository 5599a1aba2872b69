/*
 * Decides, for each adapter, whether its update is delegated to a command, verified, rejected or
 * skipped, and carries none of them out. One planner judges a single update section; the two
 * ripple functions run it over a given list or over the active registry entries and pair each
 * result with the adapter's name. A refusal by one adapter becomes its outcome and does not stop
 * the rest.
 */
#include "kiv/update/adapter_update.hpp"

#include <algorithm>
#include <ostream>

#include "kiv/runtime/registry.hpp"
#include "kiv/update/policy.hpp"
#include "kiv/update/verify.hpp"

namespace kiv::update {
namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

AdapterUpdateOutcome skipped(SkipReason reason) { return AdapterUpdateOutcome::Skipped{reason}; }
AdapterUpdateOutcome rejected(RejectReason reason) { return AdapterUpdateOutcome::Rejected{std::move(reason)}; }

}  // namespace

std::ostream& operator<<(std::ostream& out, SkipReason reason) { return out << record::display_name(reason); }

std::string AdapterUpdateOutcome::debug_form() const {
  return std::visit(Overload{
                        [](const Delegate& o) { return "Delegate(" + text::debug_quote(o.command) + ")"; },
                        [](const Rejected& o) { return "Rejected(" + o.reason.debug_form() + ")"; },
                        [](const Skipped& o) {
                          return "Skipped(" + std::string(record::display_name(o.reason)) + ")";
                        },
                        [](const Verified& o) { return "Verified(" + json::debug_form(o.metadata) + ")"; },
                    },
                    value_);
}

std::ostream& operator<<(std::ostream& out, const AdapterUpdateOutcome& outcome) {
  return out << outcome.debug_form();
}

AdapterUpdateOutcome plan_adapter_update(const runtime::Update& section, const AdapterPayload* payload) {
  switch (section.avenue) {
    case runtime::UpdateAvenue::Delegated:
      // Tested before the command, so a section that lacks both self-verification and a command
      // reports UnverifiableDelegated, not DelegatedMissingCommand.
      if (!section.self_verifies) return skipped(SkipReason::UnverifiableDelegated);
      if (section.command) return AdapterUpdateOutcome::Delegate{*section.command};
      return skipped(SkipReason::DelegatedMissingCommand);
    case runtime::UpdateAvenue::FilePull: {
      if (!section.signing_key) return skipped(SkipReason::FilePullMissingKey);
      auto key = parse_verifying_key(*section.signing_key);
      // The key is parsed before the payload is looked at: a malformed key is rejected even when
      // there is nothing to verify.
      if (!key) return rejected(std::move(key.error()));
      if (payload == nullptr) return skipped(SkipReason::NoPayload);
      auto metadata = verify_with_key(payload->release, *key);
      if (!metadata) return rejected(std::move(metadata.error()));
      // The digest counts only once the signature over the metadata has held, so this check must
      // come second.
      if (auto digest = verify_artifact(*metadata, payload->artifact); !digest) {
        return rejected(std::move(digest.error()));
      }
      return AdapterUpdateOutcome::Verified{std::move(*metadata)};
    }
    // Leaves the switch for the final return, which a value outside the enumerators would also
    // reach.
    case runtime::UpdateAvenue::GhRelease:
      break;
  }
  return skipped(SkipReason::GhReleaseManaged);
}

AdapterPlans ripple(const std::vector<RippleEntry>& entries) {
  AdapterPlans plans;
  plans.reserve(entries.size());
  for (const auto& entry : entries) {
    plans.emplace_back(entry.name, plan_adapter_update(entry.section, entry.payload ? &*entry.payload : nullptr));
  }
  return plans;
}

AdapterPlans ripple_registered(const std::filesystem::path& registry_root) {
  auto adapters = runtime::list_active(registry_root);
  // Oldest registration first; adapters with equal times keep the order in which the registry
  // listed them.
  std::ranges::stable_sort(adapters, {}, [](const runtime::RegisteredAdapter& a) { return a.record.registered_at_ms; });
  AdapterPlans plans;
  plans.reserve(adapters.size());
  for (const auto& adapter : adapters) {
    // No payload is passed here, unlike in ripple. A manifest without an update section still gets
    // an entry, so the plans match the adapters one to one.
    plans.emplace_back(adapter.record.name, adapter.manifest.update ? plan_adapter_update(*adapter.manifest.update)
                                                                    : skipped(SkipReason::NoAvenue));
  }
  return plans;
}

}  // namespace kiv::update
