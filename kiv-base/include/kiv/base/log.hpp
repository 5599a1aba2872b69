// Operational log lines: `TAG: text` on standard error, one line per call.
//
// A best-effort step that fails logs its tag and carries on; nothing else in
// the system prints diagnostics. Each line is written with a single call so
// lines from concurrent threads do not interleave.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kiv::log {

void line(std::string_view tag, std::string_view text);

// A whole line whose tag is joined to its text in another way than ": "
// (for example "TAG:a:b"); line breaks inside it become blanks as above.
void raw_line(std::string_view text);

template <class... Args>
void linef(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  line(tag, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kiv::log
