// The text of a role run that ended without exit code 0, as the live
// operations report it: "<who> exited Some(3): <standard error, trimmed>",
// "None" in place of Some(...) for a run ended by a signal.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/text.hpp"
#include "kiv/store/gitrun.hpp"

namespace kiv::live {

inline std::string role_exit_message(std::string_view who, std::optional<std::int32_t> code,
                                     std::string_view stderr_text) {
  return fmt::format("{} exited {}: {}", who, store::exit_code_text(code),
                     text::trim_unicode_whitespace(stderr_text));
}

}  // namespace kiv::live
