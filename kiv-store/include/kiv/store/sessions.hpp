// The session log `sessions.log` of one endpoint: the most recent session
// starts (boot, clear, compact), oldest first, at most 64.
//
// One compact JSON object per line, keys `ts`, `session_id`, `trigger`, `cwd`
// (left out when absent), every line ending in "\n". Reading drops blank
// lines and lines that do not parse (a "\r" before the "\n" is dropped first);
// it accepts the keys in any order, a null `cwd` and the array form of the
// four values (`cwd` may be missing); a repeated key spoils its line.
// `read_sessions` and `recent_sessions` never fail: a log that cannot be read
// reads as empty.
//
// `append_session` rewrites the whole log atomically from what it parsed (so
// damaged lines go), skips an entry whose session id repeats the last entry's,
// and fails with the read error on a log that exists but cannot be read (or is
// not UTF-8) instead of starting it afresh. It holds the log's write lock
// (`sessions.log.lock`) from its read to its write, so two appenders never
// drop each other's entry, and refuses an entry whose text is not valid UTF-8
// (invalid_input), writing nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/record.hpp"
#include "kiv/platform/fs.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kSessionsLogName = "sessions.log";
inline constexpr std::size_t kSessionLogCapacity = 64;

enum class SessionTrigger : std::uint8_t { Boot = 0, Clear = 1, Compact = 2 };

// "boot", "clear" or "compact" (SessionTrigger::as_str).
std::string_view as_str(SessionTrigger trigger);

struct SessionEntry {
  std::string ts;  // UTC time text, made by the caller, not checked here
  std::string session_id;
  SessionTrigger trigger = SessionTrigger::Boot;
  std::optional<std::string> cwd;

  [[nodiscard]] static json::Result<SessionEntry> from_json(const json::Json& value);
  json::Json to_json() const;
  friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};

fs::path sessions_log_path(const fs::path& folder);  // <folder>/sessions.log

// The entries of a log text (the reading rules above).
std::vector<SessionEntry> parse_sessions(std::string_view text);

// true when added; false (nothing written) when the last entry has the same
// session id. Creates the folder chain (0700) when missing.
[[nodiscard]] platform::FsResult<bool> append_session(const fs::path& folder,
                                                      const SessionEntry& entry);

// Every valid entry, in file order.
std::vector<SessionEntry> read_sessions(const fs::path& folder);
// The last n entries, oldest first; n = 0 reads nothing.
std::vector<SessionEntry> recent_sessions(const fs::path& folder, std::size_t n);

}  // namespace kiv::store

// The stored form of each record: its fields in written order.
namespace kiv::record {

template <>
struct EnumNames<store::SessionTrigger> {
  static constexpr std::array<std::string_view, 3> text{"boot", "clear", "compact"};
  static constexpr std::array<std::string_view, 3> display{"Boot", "Clear", "Compact"};
};

template <>
struct Record<store::SessionEntry> {
  using R = store::SessionEntry;
  static constexpr std::string_view name = "SessionEntry";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      required("ts", &R::ts),
      required("session_id", &R::session_id),
      required("trigger", &R::trigger),
      defaulted("cwd", &R::cwd, when_absent),
  };
};

}  // namespace kiv::record
