#include "kiv/net/attach.hpp"

namespace kiv::net {

std::string_view to_string(AttachIntent intent) { return record::enum_text(intent); }

std::optional<AttachIntent> attach_intent_from_text(std::string_view text) {
  return record::enum_from_text<AttachIntent>(text);
}

}  // namespace kiv::net
