// The release keys compiled into the build. Their values come from the build
// settings KIV_RELEASE_KEY_REL_PRIMARY_2026 and KIV_RELEASE_KEY_REL_RECOVERY_2026
// (kiv-update/CMakeLists.txt), whose defaults are the public halves of the
// project's release key pairs.
#include "kiv/update/policy.hpp"

#ifndef KIV_RELEASE_KEY_REL_PRIMARY_2026
#error "KIV_RELEASE_KEY_REL_PRIMARY_2026 is set by the build"
#endif
#ifndef KIV_RELEASE_KEY_REL_RECOVERY_2026
#error "KIV_RELEASE_KEY_REL_RECOVERY_2026 is set by the build"
#endif

namespace kiv::update {

const std::array<BuiltinReleaseKey, 2> BUILTIN_RELEASE_KEYS{{
    {"rel-primary-2026", KIV_RELEASE_KEY_REL_PRIMARY_2026},
    {"rel-recovery-2026", KIV_RELEASE_KEY_REL_RECOVERY_2026},
}};

}  // namespace kiv::update
