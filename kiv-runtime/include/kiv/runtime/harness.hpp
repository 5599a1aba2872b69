// What the start of a harness session needs besides its manifest: fresh
// session ids.
#pragma once

#include <string>

namespace kiv::runtime {

// A new session id: 16 lower-case hex digits, the first 8 bytes of the
// public key of a freshly generated node identity (whose secret is dropped
// at once). Never fails; two calls give different ids.
std::string mint_session_id();

}  // namespace kiv::runtime
