/*
 * Sorts a stream into a family by the JSON of its first line, using the text of `kind` and the
 * presence of other keys. The values of those other keys are not looked at, so a match says which
 * handler fits and not that the line is well formed.
 */
#include "kiv/net/mesh/family.hpp"

namespace kiv::net::mesh {
namespace {

// Keys are short literals: the lookups stay within the small-string buffer
// and allocate nothing.
bool has(const json::Json& line, const char* key) { return line.find(key) != line.end(); }

}  // namespace

// The tests run in order and the first match wins: a request with both `sync_id` and `session_id`
// is Sync.
StreamFamily classify_first_line(const json::Json& line) {
  if (!line.is_object()) return StreamFamily::Unknown;
  const auto kind_at = line.find("kind");
  if (kind_at != line.end() && kind_at->is_string()) {
    const auto& kind = kind_at->get_ref<const std::string&>();
    if (kind == "request") {
      if (has(line, "sync_id")) return StreamFamily::Sync;
      if (has(line, "session_id")) return StreamFamily::Attach;
      if (has(line, "endpoint") && has(line, "event")) return StreamFamily::Rest;
      if (has(line, "owner") && has(line, "shell_ref")) return StreamFamily::ShellLink;
      if (has(line, "serve_probe")) return StreamFamily::ServeProbe;
      return StreamFamily::Unknown;
    }
    if (kind == "query" || kind == "status_query") return StreamFamily::Update;
    if (kind == "row") return StreamFamily::Notif;
    if (kind == "fetch" || kind == "push") return StreamFamily::Xfer;
    return StreamFamily::Unknown;
  }
  // Reached when `kind` is absent or not a string; a string `kind` that matches nothing has
  // already returned Unknown.
  if (has(line, "target") && has(line, "op_id")) return StreamFamily::WanMsg;
  if (has(line, "subnet") && has(line, "instance")) return StreamFamily::Registry;
  if (has(line, "subnet") && has(line, "node") && has(line, "label")) return StreamFamily::Registry;
  return StreamFamily::Unknown;
}

std::string_view family_name(StreamFamily family) { return record::display_name(family); }

}  // namespace kiv::net::mesh
