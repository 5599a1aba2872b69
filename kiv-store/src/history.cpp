/*
 * Appends lines to log files, creating the folder first if needed. append_digest formats an entry
 * as JSON, append_digest_line chooses the digest log, and append_log_line does the writing.
 */
#include "kiv/store/history.hpp"

#include "kiv/base/json.hpp"
#include "kiv/store/atomic.hpp"

namespace kiv::store {

platform::FsResult<> append_log_line(const fs::path& folder, std::string_view file_name,
                                     std::string_view line) {
  if (auto r = platform::create_dir_all(folder, kPrivateDirMode); !r) return r;
  std::string text(line);
  // "a" becomes "a\n" and "a\n" stays as it is. The newline is joined on beforehand so that line
  // and ending go out in one append.
  if (!text.ends_with('\n')) text += '\n';
  return platform::append_file(folder / file_name, text, kPrivateFileMode);
}

platform::FsResult<> append_digest_line(const fs::path& folder, std::string_view line) {
  return append_log_line(folder, kDigestLogName, line);
}

// JSON escapes line breaks within the body, so an entry always fills one line. The final newline
// is left to append_log_line.
std::string context_entry_line(std::string_view context_kind, std::string_view body,
                               std::string_view ts) {
  json::Json entry = json::Json::object();
  entry["context_kind"] = std::string(context_kind);
  entry["body"] = std::string(body);
  entry["ts"] = std::string(ts);
  return json::to_compact(entry);
}

platform::FsResult<> append_digest(const fs::path& folder, std::string_view context_kind,
                                   std::string_view body, std::string_view ts) {
  return append_digest_line(folder, context_entry_line(context_kind, body, ts));
}

}  // namespace kiv::store
