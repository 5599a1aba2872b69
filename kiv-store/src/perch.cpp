/*
 * Works out where things live on disk: the home folder comes from the environment, a fixed layout
 * hangs below it, and each endpoint's folder follows from its id. The ending of an id decides its
 * kind, and the nested kinds are placed under their parent. Nothing is cached, so a changed
 * variable takes effect on the next call. The checked functions validate ids before joining them
 * into a path, while the plain ones join what they are given. list_perches goes the other way,
 * from folders back to ids.
 */
#include "kiv/store/perch.hpp"

#include <cstdio>
#include <cstdlib>

#include "kiv/base/text.hpp"
#include "kiv/platform/env.hpp"

namespace kiv::store {
namespace {

constexpr std::string_view kPsycheSuffix = "-psyche";
constexpr std::string_view kWorkerMark = "-w";

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> unicode_env(std::string_view name) {
  auto v = platform::get_env(name);
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// A variable set to nothing counts as unset, so the next source is tried.
std::optional<std::string> non_empty_env(std::string_view name) {
  auto v = unicode_env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Ends the process, which is why home_dir and default_home_dir can use their result without
// another check. The length is passed to the format because a string_view need not end in a zero
// byte.
[[noreturn]] void no_home() {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(kNoHomeMessage.size()), kNoHomeMessage.data());
  std::fflush(stderr);
  std::exit(1);
}

// Position of the last "-w" when it makes a numbered sub-endpoint.
std::optional<std::size_t> numbered_mark(std::string_view id) {
  // The last mark counts, so the parent of "a-w1-w2" is "a-w1". A mark at the very start is
  // refused, since it would leave an empty parent.
  const auto pos = id.rfind(kWorkerMark);
  if (pos == std::string_view::npos || pos == 0) return std::nullopt;
  const auto digits = id.substr(pos + kWorkerMark.size());
  // At least one digit must follow and nothing else may: "a-w3" is numbered, "a-w" and "a-work"
  // are not.
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return pos;
}

}  // namespace

std::optional<fs::path> resolve_default_home_dir() {
  if (auto local = non_empty_env("LOCALAPPDATA")) return fs::path(*local) / "kiv-core";
  // No emptiness test here: an empty USERPROFILE gives the relative folder.
  if (auto profile = unicode_env("USERPROFILE")) {
    return fs::path(*profile) / "AppData" / "Local" / "kiv-core";
  }
  // Where neither Windows variable exists, the XDG data folder takes
  // LOCALAPPDATA's place.
  if (auto xdg = non_empty_env("XDG_DATA_HOME")) return fs::path(*xdg) / "kiv-core";
  // The XDG rules name this folder as the default when XDG_DATA_HOME is unset.
  if (auto home = non_empty_env("HOME")) return fs::path(*home) / ".local" / "share" / "kiv-core";
  return std::nullopt;
}

std::optional<fs::path> resolve_home_dir() {
  // The override is taken as the home folder itself; no "kiv-core" is added below it.
  if (auto home = non_empty_env(kHomeEnv)) return fs::path(*home);
  return resolve_default_home_dir();
}

// For callers that cannot go on without a home folder. resolve_home_dir returns an empty optional
// for those that can.
fs::path home_dir() {
  auto home = resolve_home_dir();
  if (!home) no_home();
  return *home;
}

fs::path default_home_dir() {
  auto home = resolve_default_home_dir();
  if (!home) no_home();
  return *home;
}

// The paths from here on are only computed: no folder is created, and each call can end the
// process when no home is found.
fs::path zezava_dir() { return home_dir() / "zezava"; }
fs::path identity_dir() { return home_dir() / "identity"; }
fs::path trust_dir() { return identity_dir() / "trust"; }
fs::path tracked_path() { return home_dir() / "tracked"; }
fs::path adapters_dir() { return home_dir() / "adapters"; }
fs::path locks_dir() { return home_dir() / "locks"; }
fs::path epoch_path() { return identity_dir() / "epoch"; }
fs::path node_key_path() { return identity_dir() / "node.key"; }
fs::path notifs_db_path() { return identity_dir() / "notifs.db"; }
fs::path roster_json_path() { return identity_dir() / "roster.json"; }
fs::path subnet_json_path() { return identity_dir() / "subnet.json"; }
fs::path visibility_json_path() { return identity_dir() / "visibility.json"; }
fs::path access_json_path() { return trust_dir() / "access.json"; }
fs::path grants_json_path() { return trust_dir() / "grants.json"; }
fs::path recent_outbound_path() { return trust_dir() / "recent-outbound.json"; }

bool is_w_endpoint(std::string_view id) { return numbered_mark(id).has_value(); }

// Only the last ending decides: "a-psyche-w2" is numbered and "a-w2-psyche" is a psyche. The bare
// "-psyche" is plain, because nothing would be left for the parent.
EndpointKind endpoint_kind(std::string_view id) {
  if (is_w_endpoint(id)) return EndpointKind::Numbered;
  if (id.size() > kPsycheSuffix.size() && id.ends_with(kPsycheSuffix)) return EndpointKind::Psyche;
  return EndpointKind::Plain;
}

bool is_nested_kind(EndpointKind kind) { return kind != EndpointKind::Plain; }

std::optional<std::string> parent_endpoint_id(std::string_view id, EndpointKind kind) {
  switch (kind) {
    case EndpointKind::Plain: return std::nullopt;
    case EndpointKind::Psyche:
      // The ending is tested again because `kind` comes from the caller. A kind that does not fit
      // the id gives no parent instead of a wrong cut.
      if (!id.ends_with(kPsycheSuffix)) return std::nullopt;
      return std::string(id.substr(0, id.size() - kPsycheSuffix.size()));
    case EndpointKind::Numbered:
      if (auto pos = numbered_mark(id)) return std::string(id.substr(0, *pos));
      return std::nullopt;
  }
  return std::nullopt;
}

// "crow" lies at base/crow and "crow-w2" at base/crow/nested/crow-w2. A parent given by the caller
// replaces the one derived from the id, but for a plain id it is ignored.
fs::path endpoint_dir(const fs::path& base, std::string_view id,
                      std::optional<std::string_view> parent) {
  const auto kind = endpoint_kind(id);
  if (!is_nested_kind(kind)) return base / id;
  std::optional<std::string> p;
  if (parent) {
    p = std::string(*parent);
  } else {
    p = parent_endpoint_id(id, kind);
  }
  if (!p) return base / id;
  return base / *p / "nested" / id;
}

fs::path perch_dir(std::string_view id, std::optional<std::string_view> parent) {
  return endpoint_dir(zezava_dir(), id, parent);
}

fs::path info_path_in(const fs::path& folder) { return folder / "info.json"; }

fs::path info_path(std::string_view id, std::optional<std::string_view> parent) {
  return info_path_in(perch_dir(id, parent));
}

fs::path ready_marker_path(std::string_view id, std::optional<std::string_view> parent) {
  return perch_dir(id, parent) / "ready";
}

fs::path more_done_marker_path(std::string_view id, std::optional<std::string_view> parent) {
  return perch_dir(id, parent) / ".more-done";
}

// The endpoint is joined straight below `base`, whatever its kind; the nested layout of
// endpoint_dir does not apply here.
fs::path shells_dir(const fs::path& base, std::string_view endpoint) {
  return base / endpoint / "shells";
}

fs::path shell_path(const fs::path& base, std::string_view endpoint, std::string_view shell) {
  return shells_dir(base, endpoint) / shell;
}

std::expected<fs::path, proto::EndpointIdError> checked_endpoint_dir(
    const fs::path& base, std::string_view id, std::optional<std::string_view> parent) {
  // Both ids are checked before the join because they become path parts, and joining an absolute
  // path would replace `base` altogether. On an error no path is built.
  if (auto ok = proto::validate_endpoint_id(id); !ok) return std::unexpected(ok.error());
  if (parent) {
    if (auto ok = proto::validate_endpoint_id(*parent); !ok) return std::unexpected(ok.error());
  }
  return endpoint_dir(base, id, parent);
}

std::expected<fs::path, proto::EndpointIdError> checked_perch_dir(
    std::string_view id, std::optional<std::string_view> parent) {
  return checked_endpoint_dir(zezava_dir(), id, parent);
}

std::expected<fs::path, proto::EndpointIdError> checked_shells_dir(const fs::path& base,
                                                                  std::string_view endpoint) {
  if (auto ok = proto::validate_endpoint_id(endpoint); !ok) return std::unexpected(ok.error());
  return shells_dir(base, endpoint);
}

// Returns the direct subfolders that hold an info.json, in the order the file system lists them.
// Nested endpoints lie deeper and are not included. A folder that cannot be opened gives an empty
// list, and an error midway keeps the names found so far.
std::vector<std::string> list_perches(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // The entry's own type: a link or junction to a folder is no perch.
    const auto status = it->symlink_status(entry_ec);
    // An entry that vanished since it was listed is skipped too, and the walk goes on.
    if (entry_ec || !fs::is_directory(status)) continue;
    // Links are followed for the record itself; a folder named info.json is none.
    if (!fs::is_regular_file(info_path_in(it->path()), entry_ec)) continue;
    auto name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace kiv::store
