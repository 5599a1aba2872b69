#include "kiv/runtime/harness.hpp"

#include <span>

#include "kiv/base/text.hpp"
#include "kiv/proto/identity.hpp"

namespace kiv::runtime {

std::string mint_session_id() {
  const auto key = proto::NodeIdentity::generate().public_key();
  return text::to_hex(std::span(key.to_bytes()).first<8>());
}

}  // namespace kiv::runtime
