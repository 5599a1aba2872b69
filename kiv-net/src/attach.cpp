#include "kiv/net/attach.hpp"

#include <array>

namespace kiv::net {
namespace {
constexpr std::array<std::string_view, 3> kWireTexts = {"viewer", "control", "take"};
}  // namespace

std::string_view to_string(AttachIntent intent) {
  return kWireTexts[static_cast<std::size_t>(intent)];
}

std::optional<AttachIntent> attach_intent_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kWireTexts.size(); ++i) {
    if (kWireTexts[i] == text) return static_cast<AttachIntent>(i);
  }
  return std::nullopt;
}

}  // namespace kiv::net

namespace kiv::json {

Result<net::AttachIntent> Codec<net::AttachIntent>::decode(const Json& value) {
  auto index = decode_variant(value, net::kWireTexts);
  if (!index) return std::unexpected(index.error());
  return static_cast<net::AttachIntent>(*index);
}

}  // namespace kiv::json
