// Arbitrary text through the envelope parser: never a crash, and whatever
// parses renders and re-parses to the same attributes and body (the body
// comes back with its carriage returns as line feeds).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/proto/event.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto event = kiv::proto::parse_event(text);
  (void)kiv::proto::looks_like_event(text);
  if (!event || !event->type) return 0;
  // Re-render everything but the leading type; keys that hold `="` or white
  // space would read back differently, so only plain keys take part.
  std::vector<kiv::proto::AttrView> pairs;
  for (std::size_t i = 1; i < event->attrs.size(); ++i) {
    const auto& key = event->attrs[i].first;
    if (key.find_first_of(" \t\r\n\v\f=\"") != std::string::npos) return 0;
    pairs.emplace_back(key, event->attrs[i].second);
  }
  if (event->attrs.empty() || event->attrs.front().first != "type") return 0;
  std::string rendered = kiv::proto::render_event(*event->type, pairs, event->body);
  auto again = kiv::proto::parse_event(rendered);
  if (!again) std::abort();
  std::string body;
  for (std::size_t i = 0; i < event->body.size(); ++i) {
    char c = event->body[i];
    if (c == '\r') {
      if (i + 1 < event->body.size() && event->body[i + 1] == '\n') ++i;
      c = '\n';
    }
    body += c;
  }
  if (again->body != body || again->attrs != event->attrs) std::abort();
  return 0;
}
