/*
 * Holds small helpers for message payloads: the fatal exit for a record that can't be serialized,
 * text for optional values, and base64 decoding with an IoError on failure.
 */
#include "kiv/ipc/payload.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "kiv/base/base64.hpp"
#include "kiv/base/text.hpp"

namespace kiv::ipc {

void serialize_fault(std::string_view record_name) {
  // A fault of ours, not of the peer: nothing sensible can go on.
  fmt::print(stderr, "{} serializes\n", record_name);
  std::fflush(stderr);
  std::abort();
}

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", text::debug_quote(*value)) : std::string("none");
}

std::string debug_optional(const std::optional<std::uint64_t>& value) {
  // 7 gives "Some(7)", and 0 gives "Some(0)": only an unset value reads "none".
  return value ? fmt::format("Some({})", *value) : std::string("none");
}

std::expected<std::string, platform::IoError> decode_data(std::string_view data_b64) {
  auto bytes = base64::decode_b64(data_b64);
  if (!bytes) {
    // Bad base64 gets the same invalid_data kind as an undecodable envelope in
    // ServedConn::read_frame.
    return std::unexpected(platform::IoError::make(platform::IoErrorKind::invalid_data, bytes.error().message()));
  }
  return std::move(*bytes);
}

}  // namespace kiv::ipc
