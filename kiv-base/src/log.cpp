#include "kiv/base/log.hpp"

#include <cstdio>
#include <string>

namespace kiv::log {

namespace {

void write_line(std::string out) {
  // A line never spans more than one line of the log.
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void line(std::string_view tag, std::string_view text) {
  std::string out;
  out.reserve(tag.size() + text.size() + 3);
  out.append(tag).append(": ").append(text);
  write_line(std::move(out));
}

void raw_line(std::string_view text) { write_line(std::string(text)); }

}  // namespace kiv::log
