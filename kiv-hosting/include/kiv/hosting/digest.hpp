// The session digest of an agent endpoint, built on demand.
//
// `project_endpoint` reads the endpoint's perch afresh on every call: its
// record names the adapter and the session; the adapter's `[digest]` section
// says how to extract the transcript records of each of the last five
// sessions in `sessions.log` (a boundary item between two sessions), and an
// adapter without one has its records in the perch's `digest.log`; the
// context entries of `digest.log` are interleaved by time stamp, and the
// result is folded into a `Digest` under the options of the adapter and the
// caller. It never fails: a missing source reads as empty, an extractor that
// fails drops its session, and lines that do not parse are dropped and
// reported once per projection on standard error ("DIGEST_SKIP:...").
//
// Nothing here keeps state or takes a lock; extractor runs happen one after
// the other on the caller's thread, each bounded by 30 seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/runtime/manifest.hpp"
#include "kiv/term/projection.hpp"

namespace kiv::hosting {

inline constexpr std::string_view kDigestSkipTag = "DIGEST_SKIP";
// How many recent sessions are extracted, and the bound of each run.
inline constexpr std::size_t kDigestSessions = 5;
inline constexpr std::chrono::seconds kExtractTimeout{30};

// The caller's settings, each overriding the adapter's.
struct DigestOverride {
  std::optional<std::uint64_t> window_turns;
  std::optional<std::uint64_t> arg_truncation;
  std::optional<bool> sprint_collapse;
};

// One session whose transcript is extracted.
struct SessionSpan {
  std::string session_id;
  std::optional<std::string> ts;  // when the session began, as the session log has it
  std::string kind;               // what began it: "boot", "clear" or "compact"
  friend bool operator==(const SessionSpan&, const SessionSpan&) = default;
};

// The endpoint's digest now. An endpoint id that is not valid has no perch
// and projects to an empty digest.
term::Digest project_endpoint(std::string_view endpoint_id, const DigestOverride& override);

// The defaults, overlaid by the section's values, overlaid by the override's.
term::DigestOptions resolve_config(const std::optional<runtime::Digest>& section,
                                   const DigestOverride& override);

// Records and contexts in one list ordered by time stamp (compared as byte
// text): a record without one takes the last stamp seen before it, a context
// without one sorts first; on equal stamps records come before contexts, and
// each kind keeps its own order. No contexts: the records unchanged.
std::vector<term::ProjectionItem> merge_by_ts(std::vector<term::ProjectionItem> records,
                                              std::vector<term::ProjectionItem> contexts);

// How many leading turns the two lists share.
std::size_t common_prefix_len(std::span<const term::Turn> a, std::span<const term::Turn> b);

// ---- steps of the projection ------------------------------------------------------------

// The sessions to extract: the last five of the perch's session log, oldest
// first; without any, one "boot" span of `session_id` when there is one.
std::vector<SessionSpan> session_spans(const std::filesystem::path& perch,
                                       const std::optional<std::string>& session_id);

// The records of the transcripts of the session spans, extracted one span
// after the other, with a boundary before every span after the first.
std::vector<term::ProjectionItem> records_from_extractor(
    std::string_view endpoint_id, const std::filesystem::path& perch,
    const runtime::Digest& section, const std::optional<runtime::History>& history,
    const std::optional<std::string>& session_id,
    const std::optional<std::filesystem::path>& source_dir);

// The text of the perch's `digest.log`; empty when it is missing, cannot be
// read or is not UTF-8.
std::string read_digest_log(const std::filesystem::path& perch);

// Where the part of a digest log that a projection needs begins, judged one
// line at a time from the end: `Before` the line is not the start yet,
// `StartHere` it is the first line needed, `StartAfter` it and everything
// before it are not needed.
enum class TailStart { Before, StartHere, StartAfter };
using TailRule = std::function<TailStart(std::string_view line)>;

// The part of the perch's `digest.log` from where `rule` starts it to the
// end, read back from the end in bounded chunks (the whole log when the rule
// never starts it); empty when it is missing, cannot be read or the part is
// not UTF-8. `digest.log` is appended in time order, so what lies before a
// window's oldest turn never reaches the projection.
std::string read_digest_log_tail(const std::filesystem::path& perch, const TailRule& rule);

// The rule of a log that holds the records: starts at the input that opens
// the turn before the window's `window_turns` newest (that turn is cut by
// the window); never for `term::kNoWindow`.
TailRule inputs_window_rule(std::uint64_t window_turns);

// The transcript records among the lines of a digest log.
std::vector<term::ProjectionItem> records_from_digest_log(std::string_view endpoint_id,
                                                          std::string_view log_text);

// The context entries among the lines of a digest log, in file order.
std::vector<term::ProjectionItem> contexts_from_digest_log(std::string_view log_text);

}  // namespace kiv::hosting
