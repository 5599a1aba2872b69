// Append-only line logs: the digest log and the helper every log uses.
//
// `append_log_line` creates the folder chain (0700) and the file (0600) when
// missing, never truncates, and adds the line with a line feed at its end
// (one is added when the line has none) in a single write, so concurrent
// appenders add whole lines. Nothing is retried and nothing is trimmed.
//
// `digest.log` in a perch folder holds one JSON value per line; a context
// entry is the compact object {"context_kind":..,"body":..,"ts":..} with the
// members in that order and line breaks of the body escaped.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kiv/platform/fs.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kDigestLogName = "digest.log";

[[nodiscard]] platform::FsResult<> append_log_line(const fs::path& folder,
                                                   std::string_view file_name,
                                                   std::string_view line);

[[nodiscard]] platform::FsResult<> append_digest_line(const fs::path& folder,
                                                      std::string_view line);

// The compact context entry line (without the line feed).
std::string context_entry_line(std::string_view context_kind, std::string_view body,
                               std::string_view ts);

[[nodiscard]] platform::FsResult<> append_digest(const fs::path& folder,
                                                 std::string_view context_kind,
                                                 std::string_view body, std::string_view ts);

}  // namespace kiv::store
