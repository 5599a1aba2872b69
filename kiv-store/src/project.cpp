/*
 * Derives a readable project name for a folder and decides whether a perch or an endpoint counts
 * as online. A name is sought first in the git remote, then in the top folder of the work tree,
 * then in the folder itself; each candidate is normalised, and the first non-empty result wins.
 * The online checks read the perch's info record and let its status text decide before any process
 * id is looked at. They differ when that gives no answer: one falls back to the record's own pid
 * or to true, the other to the pid its caller supplied.
 */
#include "kiv/store/project.hpp"

#include <vector>

#include "gitfs.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/proto/endpoint.hpp"
#include "kiv/store/gitrun.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::store {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The last named component of a path ("b" for "/a/b/"), or none ("/", "..").
std::optional<std::string> last_component(const fs::path& path) {
  std::optional<std::string> last;
  // Dropping the root leaves "/" with no parts, and a trailing slash gives an empty part that is
  // skipped.
  for (const auto& part : path.relative_path()) {
    const auto& s = part.native();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  // Only a final ".." is refused: "a/../b" still gives "b".
  if (last && *last == "..") return std::nullopt;
  return last;
}

// Runs one naming command in the folder; its trimmed output when git ran and
// exited with 0.
std::optional<std::string> git_in(const fs::path& folder, std::vector<std::string> rest) {
  std::vector<std::string> args{"-C", git_path_arg(folder)};
  args.insert(args.end(), rest.begin(), rest.end());
  auto ran = run_git_with_timeout(args, std::nullopt, std::nullopt, kProjectGitTimeout);
  if (!ran || !ran->success()) return std::nullopt;
  return ran->stdout_text();
}

}  // namespace

std::string project_name_from(std::string_view text) {
  std::string s(gitfs::trim(text));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (auto p = s.find("://"); p != std::string::npos) s.erase(0, p + 3);
  if (auto p = s.find('@'); p != std::string::npos) s.erase(0, p + 1);
  if (s.ends_with(".git")) s.resize(s.size() - 4);

  std::string out;
  bool pending_dash = false;
  for (char c : s) {
    if (is_ascii_alnum(c)) {
      // The dash waits for the next letter or digit, so runs collapse and none leads or trails:
      // "--a__b--" gives "a-b". Text without ASCII letters or digits gives an empty name, which
      // callers must handle.
      if (pending_dash && !out.empty()) out += '-';
      pending_dash = false;
      out += c;
    } else {
      pending_dash = true;
    }
  }
  return out;
}

std::string project_name(const fs::path& folder) {
  if (auto remote = git_in(folder, {"remote", "get-url", "origin"})) {
    auto name = project_name_from(*remote);
    if (!name.empty()) return name;
  }
  if (auto top = git_in(folder, {"rev-parse", "--show-toplevel"})) {
    if (auto last = last_component(fs::path(*top))) {
      auto name = project_name_from(text::utf8_lossy(*last));
      if (!name.empty()) return name;
    }
  }
  if (auto last = last_component(folder)) {
    auto name = project_name_from(text::utf8_lossy(*last));
    if (!name.empty()) return name;
  }
  return std::string(kUnnamedProject);
}

std::optional<json::Json> read_info_value(const fs::path& perch) {
  const fs::path path = info_path_in(perch);
  for (unsigned attempt = 0; attempt < kInfoReadAttempts; ++attempt) {
    auto bytes = platform::read_file(path);
    // A failed read or parse uses up one attempt, and the next follows without a pause.
    if (!bytes) continue;
    auto value = json::parse(*bytes, json::Duplicates::keep_last);
    if (value) return std::move(*value);
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> status_of(const json::Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("status");
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> perch_status(const fs::path& perch) {
  auto record = read_info_value(perch);
  if (!record) return std::nullopt;
  return status_of(*record);
}

bool perch_online(const fs::path& perch) {
  auto record = read_info_value(perch);
  if (!record) return true;
  // A status settles the matter: any other text means offline, even while the process is alive.
  if (auto status = status_of(*record)) return *status == kOnlineStatus;
  if (record->is_object()) {
    auto it = record->find("pid");
    // The parser keeps every non-negative integer as unsigned; a negative or
    // fractional pid counts as missing.
    if (it != record->end() && it->is_number_unsigned()) {
      const auto pid = static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xffffffffu);
      return platform::pid_alive(pid);
    }
  }
  return true;
}

bool endpoint_online(std::string_view id, std::uint32_t pid, const fs::path& perches) {
  // An id that is no endpoint id could name a folder outside the perches:
  // it has no record to consult.
  if (proto::validate_endpoint_id(id)) {
    // A record without a status does not decide here; the caller's pid does.
    if (auto status = perch_status(endpoint_dir(perches, id))) return *status == kOnlineStatus;
  }
  return platform::pid_alive(pid);
}

}  // namespace kiv::store
