// Trimming of the small text files of the identity folder (node key, epoch):
// leading and trailing white space in the Unicode sense (ASCII blanks and line
// ends, NEL, no-break space, the ideographic space, ...) is dropped, so a file
// edited by hand with a line end or surrounding blanks still reads.
#pragma once

#include <string_view>

namespace kiv::store::detail {

// `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace kiv::store::detail
