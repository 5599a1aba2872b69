// Trimming of message bodies: white space in the Unicode sense (ASCII
// blanks and line ends, NEL, no-break space, the ideographic space, ...) is
// dropped from both ends, so a body of only blanks and line breaks counts as
// empty however it was typed.
#pragma once

#include <string_view>

namespace kiv::msg::detail {

// `text` must be valid UTF-8.
std::string_view trim_whitespace(std::string_view text);

}  // namespace kiv::msg::detail
