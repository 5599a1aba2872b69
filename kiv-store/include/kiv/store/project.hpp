// Project names and perch liveness: two small readers of outside state that
// own no file.
//
// Project naming: a working folder is known under the name of its git
// `origin` remote, normalised so that every form of one address (with a
// scheme, a user, scp-like) gives the same name on every node; else under the
// name of its repository's top folder; else under its own name; else
// "unnamed-project". Names hold only a-z, 0-9 and single "-". Each git run is
// bounded by 10 s; git missing or failing only moves on to the next rule.
//
// Perch liveness: whether an endpoint counts as live, judged from its perch
// record `info.json` read as loose JSON (no lock: writers replace it
// atomically; a read is tried 5 times back to back): a string `status` rules
// ("online" is live, anything else is not); without one a non-negative
// integer `pid` is live while that process runs; everything else is live.
//
// Nothing here fails, caches or locks; any thread may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/json.hpp"
#include "kiv/store/info.hpp"  // kInfoReadAttempts

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kUnnamedProject = "unnamed-project";
inline constexpr std::chrono::milliseconds kProjectGitTimeout = std::chrono::seconds(10);
inline constexpr std::string_view kOnlineStatus = "online";

// The project name of a working folder; never empty.
std::string project_name(const fs::path& folder);

// The normalisation: trim, ASCII lower case, drop everything up to the first
// "://" and then up to the first "@", drop one trailing ".git", then keep
// ASCII letters and digits with each run of anything else turned into one
// "-" (none at either end). May be empty.
std::string project_name_from(std::string_view text);

// The parsed `info.json` of a perch folder (any JSON shape), or none.
std::optional<json::Json> read_info_value(const fs::path& perch);
// The record's string `status`, or none.
std::optional<std::string> perch_status(const fs::path& perch);
// True when the perch's endpoint counts as live (a missing record is live).
bool perch_online(const fs::path& perch);
// The same judgement for endpoint `id` under the perches folder `perches`,
// except that without a status the given process id decides (a missing
// record too). An id that is no valid endpoint id has no perch to read.
bool endpoint_online(std::string_view id, std::uint32_t pid, const fs::path& perches);

}  // namespace kiv::store
