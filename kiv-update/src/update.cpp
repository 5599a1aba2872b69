/*
 * Works out how far an update reaches by comparing a candidate's two version numbers with those of
 * the running build. For an offered release this happens last: the metadata is verified against
 * the policy, then the artifact bytes against the digest in that metadata, and only then do the
 * metadata's numbers reach `classify`. The first refusal ends the planning and is handed back
 * unchanged.
 */
#include "kiv/update/update.hpp"

#include <ostream>

#include "kiv/broker/resource_abi.hpp"
#include "kiv/ipc/codec.hpp"

namespace kiv::update {

std::string_view debug_name(UpdateClass update_class) {
  switch (update_class) {
    case UpdateClass::BrainOnly: return "BrainOnly";
    case UpdateClass::BrokerCompatible: return "BrokerCompatible";
    case UpdateClass::BrokerBreaking: return "BrokerBreaking";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "UpdateClass(?)";
}

std::ostream& operator<<(std::ostream& out, UpdateClass update_class) { return out << debug_name(update_class); }

UpdateClass BrokerCompat::classify(std::uint32_t candidate_brain_ipc_version,
                                   std::uint32_t candidate_broker_resource_abi) const {
  // Tested first, so a different ABI number, higher or lower, is breaking whatever the IPC version
  // is.
  if (candidate_broker_resource_abi != broker_resource_abi) return UpdateClass::BrokerBreaking;
  // With a floor of 3, candidate 2 is BrokerCompatible, while 3 and anything above it is
  // BrainOnly.
  if (candidate_brain_ipc_version < brain_ipc_floor) return UpdateClass::BrokerCompatible;
  return UpdateClass::BrainOnly;
}

BrokerCompat broker_compat_current() {
  return BrokerCompat{
      .brain_ipc_version = ipc::PROTOCOL_VERSION,
      .brain_ipc_floor = ipc::MIN_SUPPORTED_VERSION,
      .broker_resource_abi = broker::BROKER_RESOURCE_ABI,
  };
}

UpdatePlan UpdatePlan::make(const BrokerCompat& compat, std::uint32_t brain_ipc_version,
                            std::uint32_t broker_resource_abi) {
  return UpdatePlan{brain_ipc_version, broker_resource_abi, compat.classify(brain_ipc_version, broker_resource_abi)};
}

std::ostream& operator<<(std::ostream& out, const UpdatePlan& plan) {
  return out << "UpdatePlan { brain_ipc_version: " << plan.brain_ipc_version
             << ", broker_resource_abi: " << plan.broker_resource_abi << ", class: " << plan.update_class << " }";
}

Verdict<UpdatePlan> plan_verified(const BrokerCompat& compat, const SignedRelease& release, ByteView artifact,
                                  const ReleasePolicy& policy) {
  auto metadata = verify_release(release, policy);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  if (auto digest = verify_artifact(*metadata, artifact); !digest) return std::unexpected(std::move(digest.error()));
  return UpdatePlan::make(compat, metadata->brain_ipc_version, metadata->broker_resource_abi);
}

Verdict<UpdatePlan> plan_verified_update_set(const BrokerCompat& compat, const SignedUpdateSet& set,
                                             std::string_view platform, ByteView artifact,
                                             const ReleasePolicy& policy) {
  auto metadata = verify_update_set(set, policy);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  // `entry` holds a pointer into `metadata`, which must stay alive and unchanged until the plan is
  // made.
  auto entry = artifact_for_platform(*metadata, platform);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (auto digest = verify_update_set_artifact(*metadata, platform, artifact); !digest) {
    return std::unexpected(std::move(digest.error()));
  }
  // The numbers of the chosen platform's own entry.
  return UpdatePlan::make(compat, (*entry)->brain_ipc_version, (*entry)->broker_resource_abi);
}

}  // namespace kiv::update
