// How a local client wants to attach to a pseudo-terminal session: only to
// watch (`Viewer`), to become controller without displacing anyone
// (`Control`), or to take control even from a present controller (`Take`).
//
// On the wire an intent is the bare JSON string "viewer", "control" or
// "take", matched exactly and case-sensitively; anything else, of any JSON
// type, is refused. The default of a request that leaves its intent out
// belongs to that request, not to this type.
#pragma once

#include <optional>
#include <string_view>

#include "kiv/base/record.hpp"

namespace kiv::net {

enum class AttachIntent { Viewer, Control, Take };

// The wire text: "viewer", "control" or "take".
std::string_view to_string(AttachIntent intent);
// The intent whose wire text is exactly `text`.
std::optional<AttachIntent> attach_intent_from_text(std::string_view text);

}  // namespace kiv::net

namespace kiv::record {

template <>
struct EnumNames<net::AttachIntent> {
  static constexpr std::array<std::string_view, 3> text{"viewer", "control", "take"};
  static constexpr std::array<std::string_view, 3> display{"Viewer", "Control", "Take"};
};

}  // namespace kiv::record
