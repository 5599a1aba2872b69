#include "kiv/store/sessions.hpp"

#include <array>
#include <utility>

#include "kiv/base/text.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/store/jsonfile.hpp"

namespace kiv::store {
namespace {

using json::Json;

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// The log's text; an empty text for a missing log, the error for any other
// trouble (no access, a folder, not UTF-8).
platform::FsResult<std::string> read_log_text(const fs::path& folder) {
  auto text = platform::read_file(sessions_log_path(folder));
  if (!text) {
    if (text.error().kind == platform::FsErrorKind::not_found) return std::string();
    return std::unexpected(text.error());
  }
  if (!text::is_valid_utf8(*text)) {
    return std::unexpected(platform::fs_error(platform::FsErrorKind::invalid_input,
                                              "sessions.log is not valid UTF-8"));
  }
  return text;
}

}  // namespace

std::string_view as_str(SessionTrigger trigger) {
  return record::enum_text(trigger);
}

json::Result<SessionEntry> SessionEntry::from_json(const json::Json& value) { return json::decode<SessionEntry>(value); }

json::Json SessionEntry::to_json() const { return json::encode(*this); }

fs::path sessions_log_path(const fs::path& folder) { return folder / kSessionsLogName; }

std::vector<SessionEntry> parse_sessions(std::string_view text) {
  std::vector<SessionEntry> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_blank(line)) continue;
    auto value = json::parse(line, json::Duplicates::refuse);
    if (!value) continue;
    if (auto entry = SessionEntry::from_json(*value)) out.push_back(std::move(*entry));
  }
  return out;
}

std::vector<SessionEntry> read_sessions(const fs::path& folder) {
  auto text = read_log_text(folder);
  if (!text) return {};
  return parse_sessions(*text);
}

std::vector<SessionEntry> recent_sessions(const fs::path& folder, std::size_t n) {
  if (n == 0) return {};
  auto entries = read_sessions(folder);
  if (entries.size() > n) entries.erase(entries.begin(), entries.end() - static_cast<long>(n));
  return entries;
}

platform::FsResult<bool> append_session(const fs::path& folder, const SessionEntry& entry) {
  auto line = serialize_json(entry.to_json(), JsonLayout::compact);
  if (!line) return std::unexpected(std::move(line.error()));
  if (auto made = platform::create_dir_all(folder, kPrivateDirMode); !made) {
    return std::unexpected(made.error());
  }
  // Held from the read to the write, so an entry another writer appends in
  // between is not dropped by this rewrite.
  auto lock = WriteLock::acquire(sessions_log_path(folder));
  if (!lock) return std::unexpected(std::move(lock.error()));
  // The old entries are kept by rewriting them, so a log that cannot be read
  // must not be taken for an empty one.
  auto text = read_log_text(folder);
  if (!text) return std::unexpected(text.error());
  auto entries = parse_sessions(*text);
  if (!entries.empty() && entries.back().session_id == entry.session_id) return false;
  entries.push_back(entry);
  if (entries.size() > kSessionLogCapacity) {
    entries.erase(entries.begin(),
                  entries.end() - static_cast<long>(kSessionLogCapacity));
  }
  std::string out;
  for (const auto& e : entries) {
    // Entries read back from the log are UTF-8 already; only the new one can
    // be refused, and it was checked above.
    out += json::to_compact(e.to_json());
    out += '\n';
  }
  if (auto written = atomic_write(*lock, out); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace kiv::store
