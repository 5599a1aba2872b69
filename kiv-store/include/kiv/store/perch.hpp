// The home folder and the perch layout: where every durable file lives.
//
// The home folder is resolved anew on every call (nothing is cached): the
// `KIV_HOME` environment variable when it is set, valid UTF-8 and not empty;
// else `kiv-core` under `LOCALAPPDATA`; else `AppData/Local/kiv-core` under
// `USERPROFILE`; on this platform, when neither of those is set, `kiv-core`
// under `XDG_DATA_HOME`, else `.local/share/kiv-core` under `HOME`. The path
// is used unchanged (no trimming, no normalisation). When none of these is
// available, `home_dir` reports "LOCALAPPDATA or USERPROFILE must be set on
// Windows" on standard error and ends the process with status 1.
//
// Every other operation is a pure path computation (nothing is created,
// opened or locked) except `list_perches`, which lists one folder. Callers
// create the folders they need right before they write; the store helpers in
// kiv/store/jsonfile.hpp create them private (0700).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/proto/endpoint.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

inline constexpr std::string_view kHomeEnv = "KIV_HOME";
inline constexpr std::string_view kNoHomeMessage = "LOCALAPPDATA or USERPROFILE must be set on Windows";

// ---- home folder -------------------------------------------------------------------

// The home folder, or nothing when no environment variable names one.
std::optional<fs::path> resolve_home_dir();
// The home folder when `KIV_HOME` does not apply, or nothing.
std::optional<fs::path> resolve_default_home_dir();

// The home folder; a missing configuration is fatal (message above, exit status 1).
fs::path home_dir();
fs::path default_home_dir();

// ---- fixed layout ------------------------------------------------------------------

fs::path zezava_dir();            // <home>/zezava
fs::path identity_dir();          // <home>/identity
fs::path trust_dir();             // <home>/identity/trust
fs::path tracked_path();          // <home>/tracked
fs::path adapters_dir();          // <home>/adapters
fs::path locks_dir();             // <home>/locks
fs::path epoch_path();            // <home>/identity/epoch
fs::path node_key_path();         // <home>/identity/node.key
fs::path notifs_db_path();        // <home>/identity/notifs.db
fs::path roster_json_path();      // <home>/identity/roster.json
fs::path subnet_json_path();      // <home>/identity/subnet.json
fs::path visibility_json_path();  // <home>/identity/visibility.json
fs::path access_json_path();      // <home>/identity/trust/access.json
fs::path grants_json_path();      // <home>/identity/trust/grants.json
fs::path recent_outbound_path();  // <home>/identity/trust/recent-outbound.json

// ---- endpoint kinds and perches --------------------------------------------------------

// How an endpoint id places its perch. Psyche: the id ends with "-psyche" and
// is longer than that suffix. Numbered: the last "-w" does not start the id
// and is followed by one or more ASCII digits (tested first). All byte-exact.
enum class EndpointKind : std::uint8_t { Plain = 0, Psyche = 1, Numbered = 2 };

EndpointKind endpoint_kind(std::string_view id);
bool is_w_endpoint(std::string_view id);
bool is_nested_kind(EndpointKind kind);
// The parent the kind's rule strips off; nothing for Plain or when the id
// does not have the form of `kind`.
std::optional<std::string> parent_endpoint_id(std::string_view id, EndpointKind kind);

// The perch folder of `id` below `base`: <base>/<id> for a plain id (a parent
// hint is ignored), <base>/<parent>/nested/<id> for a sub-endpoint whose
// parent is the hint or else the one its id names. One level of nesting only.
fs::path endpoint_dir(const fs::path& base, std::string_view id,
                      std::optional<std::string_view> parent = std::nullopt);
// endpoint_dir below zezava_dir().
fs::path perch_dir(std::string_view id, std::optional<std::string_view> parent = std::nullopt);

fs::path info_path_in(const fs::path& folder);  // <folder>/info.json
fs::path info_path(std::string_view id, std::optional<std::string_view> parent = std::nullopt);
fs::path ready_marker_path(std::string_view id,
                           std::optional<std::string_view> parent = std::nullopt);
fs::path more_done_marker_path(std::string_view id,
                               std::optional<std::string_view> parent = std::nullopt);
// <base>/<endpoint>/shells and .../shells/<shell>: the endpoint id is joined
// unchanged, without the nested rule.
fs::path shells_dir(const fs::path& base, std::string_view endpoint);
fs::path shell_path(const fs::path& base, std::string_view endpoint, std::string_view shell);

// Checked forms for ids that come from outside (IPC, mesh, files): the id,
// and the parent hint when one is given, must pass validate_endpoint_id, so
// no id can name a folder outside its perch ("..", "/", an empty id).
[[nodiscard]] std::expected<fs::path, proto::EndpointIdError> checked_endpoint_dir(
    const fs::path& base, std::string_view id,
    std::optional<std::string_view> parent = std::nullopt);
[[nodiscard]] std::expected<fs::path, proto::EndpointIdError> checked_perch_dir(
    std::string_view id, std::optional<std::string_view> parent = std::nullopt);
[[nodiscard]] std::expected<fs::path, proto::EndpointIdError> checked_shells_dir(
    const fs::path& base, std::string_view endpoint);

// The names of the perch folders directly inside `folder`, in the order the
// file system gives them: real folders (not links) holding a regular file
// `info.json`, with UTF-8 names. A folder that cannot be listed gives an
// empty list; unreadable entries are skipped.
std::vector<std::string> list_perches(const fs::path& folder);

}  // namespace kiv::store
