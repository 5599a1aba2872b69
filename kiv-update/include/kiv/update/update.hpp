// The update's trial record and its rule of readability, and update
// planning.
//
// The applied-state record (`AppliedRecord`: applied-pending, then applied or
// rolled-back) and the files "last-outcome.json" and "applied.json" lie in
// the staged release cache's folder and are read and written through the
// `ReleaseCache` (kiv/update/relcache.hpp); their codec lives with the store
// (kiv/store/applied_state.hpp), where the brain supervisor reads the same
// record at every brain start.
//
// A version on trial may write some durable files that the previous version
// has to read again after a rollback. `PRE_READY_DURABLE_FILES` lists them;
// their shapes only ever grow by keys: a later version may add keys, never
// rename or remove a field the previous version reads, change its JSON type,
// or stop writing an object, and every reader of them skips keys it does not
// know. A file added to the list is added to the readability test too.
//
// Planning verifies a candidate (signature, trust policy, artifact digest)
// and classes it against the compatibility numbers of the running build:
//   - `BrokerBreaking`: it declares another broker resource ABI (this test
//     comes first: a changed ABI outranks any brain IPC version);
//   - `BrokerCompatible`: its brain IPC version is below the lowest the
//     running broker accepts;
//   - `BrainOnly`: otherwise, a brain IPC version above the running build's
//     own included (the broker accepts any brain at or above its floor).
// The class is never a refusal: a verified broker-breaking candidate still
// gives a plan, and the apply step decides what to do with it. Planning fails
// only with the `RejectReason` of the first check that fails. Pure functions:
// no I/O, no log, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "kiv/brain/ready.hpp"
#include "kiv/store/applied_state.hpp"
#include "kiv/update/policy.hpp"
#include "kiv/update/release.hpp"
#include "kiv/update/verify.hpp"

namespace kiv::update {

using store::Applied;
using store::AppliedPending;
using store::AppliedRecord;
using store::RolledBack;

inline constexpr std::string_view kApplyPendingOutcome = "apply-pending";

// The durable files a version on trial may write and the previous version
// must still read, in this order: the schedule grids ("deadline-<key>.json"
// in the home folder), the applied-state record, the brain's ready stamp.
inline constexpr std::array<std::string_view, 3> PRE_READY_DURABLE_FILES = {
    "deadline-<key>.json",
    store::kAppliedStateFile,
    brain::kReadyStampFile,
};

// ---- planning ----------------------------------------------------------------------

enum class UpdateClass : std::uint8_t {
  BrainOnly = 0,         // applied by restarting the brain alone
  BrokerCompatible = 1,  // the running broker refuses the candidate's brain IPC version
  BrokerBreaking = 2,    // another broker resource ABI: applying it would touch the broker
};

// "BrainOnly", "BrokerCompatible", "BrokerBreaking".
std::string_view debug_name(UpdateClass update_class);
std::ostream& operator<<(std::ostream& out, UpdateClass update_class);

// The compatibility numbers of a running build.
struct BrokerCompat {
  std::uint32_t brain_ipc_version = 0;    // the brain IPC this build speaks (classing ignores it)
  std::uint32_t brain_ipc_floor = 0;      // the lowest brain IPC the running broker accepts
  std::uint32_t broker_resource_abi = 0;  // the running broker's resource ABI

  UpdateClass classify(std::uint32_t candidate_brain_ipc_version, std::uint32_t candidate_broker_resource_abi) const;

  friend bool operator==(const BrokerCompat&, const BrokerCompat&) = default;
};

// This build's numbers: the IPC codec's protocol version and its floor, and
// the broker's resource ABI (kiv/broker/resource_abi.hpp).
BrokerCompat broker_compat_current();

struct UpdatePlan {
  std::uint32_t brain_ipc_version = 0;    // the candidate's
  std::uint32_t broker_resource_abi = 0;  // the candidate's
  UpdateClass update_class = UpdateClass::BrainOnly;

  // The two numbers and their class against `compat`.
  static UpdatePlan make(const BrokerCompat& compat, std::uint32_t brain_ipc_version,
                         std::uint32_t broker_resource_abi);

  friend bool operator==(const UpdatePlan&, const UpdatePlan&) = default;
};

std::ostream& operator<<(std::ostream& out, const UpdatePlan& plan);

// `verify_release` under the policy, then `verify_artifact` of the bytes,
// then the plan of the metadata's numbers.
[[nodiscard]] Verdict<UpdatePlan> plan_verified(const BrokerCompat& compat, const SignedRelease& release,
                                                ByteView artifact, const ReleasePolicy& policy);

// `verify_update_set` under the policy, the entry of `platform` (exact key;
// `NoArtifactForPlatform` when there is none), the digest of the bytes
// against that entry, then the plan of that entry's numbers.
[[nodiscard]] Verdict<UpdatePlan> plan_verified_update_set(const BrokerCompat& compat, const SignedUpdateSet& set,
                                                           std::string_view platform, ByteView artifact,
                                                           const ReleasePolicy& policy);

}  // namespace kiv::update
