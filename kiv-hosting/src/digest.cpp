#include "kiv/hosting/digest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/live/digest.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/runtime/registry.hpp"
#include "kiv/store/history.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/sessions.hpp"

namespace kiv::hosting {

namespace fs = std::filesystem;
using term::ProjectionItem;

namespace {

// The first line that did not parse, and how many did not, for the one
// report of a projection.
struct Dropped {
  std::size_t count = 0;
  std::string first_session;
  std::size_t first_line = 0;
  std::string reason;

  void add(std::string_view session, std::size_t line, const term::ContractError& error) {
    if (count++ == 0) {
      first_session = session;
      first_line = line;
      reason = error.to_string();
    }
  }
};

// A transcript line as an item, or counted as dropped.
void take_line(std::string_view line, std::string_view session, std::size_t number,
               std::vector<ProjectionItem>& out, Dropped& dropped) {
  auto record = term::parse_digest_line(line);
  if (record) {
    out.push_back({std::move(*record)});
  } else {
    dropped.add(session, number, record.error());
  }
}

// Calls `each` with every line of a digest log and its number from 1, blank
// lines counted; the carriage return of a "\r\n" break is not part of a line.
template <class Each>
void for_each_log_line(std::string_view text, Each each) {
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    each(line, ++number);
    start = end + 1;
  }
}

// The time stamp before which the window cuts everything: that of the
// input opening the turn before the window's oldest, or none when the window
// keeps every record.
std::optional<std::string> window_cut_ts(const std::vector<ProjectionItem>& records, std::uint64_t window_turns) {
  if (window_turns == term::kNoWindow) return std::nullopt;
  std::uint64_t inputs = 0;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const auto* record = std::get_if<term::DigestRecord>(&it->value);
    if (record == nullptr || record->role != term::DigestRole::input) continue;
    if (++inputs > window_turns) return record->ts;
  }
  return std::nullopt;
}

// The rule of a log read for its contexts only: it starts after the newest
// context older than `cut` (never without a cut).
TailRule contexts_since_rule(std::optional<std::string> cut) {
  return [cut = std::move(cut)](std::string_view line) {
    if (!cut || line.empty()) return TailStart::Before;
    const auto context = term::parse_context_line(line);
    if (!context || !context->ts || *context->ts >= *cut) return TailStart::Before;
    return TailStart::StartAfter;
  };
}

}  // namespace

term::DigestOptions resolve_config(const std::optional<runtime::Digest>& section,
                                   const DigestOverride& override) {
  auto options = term::DigestOptions::defaults();
  auto overlay = [](auto& value, const auto& from_section, const auto& from_override) {
    if (from_section) value = *from_section;
    if (from_override) value = *from_override;
  };
  const runtime::Digest none{};
  const runtime::Digest& s = section ? *section : none;
  overlay(options.window_turns, s.window_turns, override.window_turns);
  overlay(options.arg_truncation, s.arg_truncation, override.arg_truncation);
  overlay(options.sprint_collapse, s.sprint_collapse, override.sprint_collapse);
  return options;
}

std::vector<ProjectionItem> merge_by_ts(std::vector<ProjectionItem> records,
                                        std::vector<ProjectionItem> contexts) {
  if (contexts.empty()) return records;

  // Sort keys point into the items, which stay where they are until the
  // order is known; the number of each is its place in records + contexts.
  struct Key {
    std::string_view ts;
    std::size_t number;
  };
  std::vector<Key> keys;
  keys.reserve(records.size() + contexts.size());
  std::string_view last_seen;
  for (const auto& item : records) {
    if (const auto& ts = item.ts()) last_seen = *ts;
    keys.push_back({last_seen, keys.size()});
  }
  for (const auto& item : contexts) {
    keys.push_back({item.ts() ? std::string_view(*item.ts()) : std::string_view(), keys.size()});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.ts != b.ts ? a.ts < b.ts : a.number < b.number;
  });

  std::vector<ProjectionItem> out;
  out.reserve(keys.size());
  for (const Key& key : keys) {
    out.push_back(key.number < records.size()
                      ? std::move(records[key.number])
                      : std::move(contexts[key.number - records.size()]));
  }
  return out;
}

std::size_t common_prefix_len(std::span<const term::Turn> a, std::span<const term::Turn> b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

std::vector<SessionSpan> session_spans(const fs::path& perch,
                                       const std::optional<std::string>& session_id) {
  std::vector<SessionSpan> spans;
  for (auto& entry : store::recent_sessions(perch, kDigestSessions)) {
    spans.push_back({std::move(entry.session_id), std::move(entry.ts),
                     std::string(store::as_str(entry.trigger))});
  }
  if (spans.empty() && session_id) spans.push_back({*session_id, std::nullopt, "boot"});
  return spans;
}

std::vector<ProjectionItem> records_from_extractor(
    std::string_view endpoint_id, const fs::path& perch, const runtime::Digest& section,
    const std::optional<runtime::History>& history, const std::optional<std::string>& session_id,
    const std::optional<fs::path>& source_dir) {
  std::vector<ProjectionItem> out;
  Dropped dropped;
  const auto spans = session_spans(perch, session_id);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const SessionSpan& span = spans[i];
    if (i > 0) out.push_back({term::Boundary{span.kind, span.ts}});
    const runtime::Variables variables{{"id", std::string(endpoint_id)},
                                       {"session_id", span.session_id}};
    // A session whose transcript cannot be extracted adds no records.
    auto lines = live::extract_digest_lines(section, history, variables, kExtractTimeout, source_dir);
    if (!lines) continue;
    for (std::size_t n = 0; n < lines->size(); ++n) {
      take_line((*lines)[n], span.session_id, n + 1, out, dropped);
    }
  }
  if (dropped.count > 0) {
    log::raw(fmt::format("{}:{} dropped={} first_session={} first_line={} reason={}",
                         kDigestSkipTag, endpoint_id, dropped.count, dropped.first_session,
                         dropped.first_line, dropped.reason));
  }
  return out;
}

std::string read_digest_log(const fs::path& perch) {
  auto text = platform::read_file(perch / store::kDigestLogName);
  if (!text || !text::is_valid_utf8(*text)) return {};
  return std::move(*text);
}

std::string read_digest_log_tail(const fs::path& perch, const TailRule& rule) {
  // Bytes read per step back.
  constexpr std::uint64_t kChunk = 64 * 1024;
  std::ifstream in(perch / store::kDigestLogName, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  auto pos = static_cast<std::uint64_t>(size);
  std::optional<std::uint64_t> start;
  // The end part of a line whose start lies before `pos`, without its break.
  std::string carry;
  while (pos > 0 && !start) {
    const std::uint64_t take = std::min(pos, kChunk);
    pos -= take;
    std::string text(take, '\0');
    in.seekg(static_cast<std::streamoff>(pos));
    if (!in.read(text.data(), static_cast<std::streamsize>(take))) return {};
    text += carry;
    // Lines that start inside `text`, newest first; the first part of
    // `text` is a line only at the start of the file.
    std::size_t end = text.size();
    for (;;) {
      const std::size_t brk = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
      if (brk == std::string::npos && pos > 0) {
        carry = text.substr(0, end);
        break;
      }
      const std::size_t line_start = brk == std::string::npos ? 0 : brk + 1;
      std::string_view line(text.data() + line_start, end - line_start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      const TailStart verdict = rule(line);
      if (verdict == TailStart::StartHere) start = pos + line_start;
      if (verdict == TailStart::StartAfter) start = pos + end + (end < text.size() ? 1 : 0);
      if (start || brk == std::string::npos) break;
      end = brk;
    }
  }
  const std::uint64_t from = start.value_or(0);
  std::string tail(static_cast<std::size_t>(static_cast<std::uint64_t>(size) - from), '\0');
  in.clear();
  in.seekg(static_cast<std::streamoff>(from));
  if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return {};
  if (!text::is_valid_utf8(tail)) return {};
  return tail;
}

TailRule inputs_window_rule(std::uint64_t window_turns) {
  return [window_turns, inputs = std::uint64_t{0}](std::string_view line) mutable {
    if (window_turns == term::kNoWindow || line.empty()) return TailStart::Before;
    const auto record = term::parse_digest_line(line);
    if (!record || record->role != term::DigestRole::input) return TailStart::Before;
    return ++inputs > window_turns ? TailStart::StartHere : TailStart::Before;
  };
}

std::vector<ProjectionItem> records_from_digest_log(std::string_view endpoint_id,
                                                    std::string_view log_text) {
  std::vector<ProjectionItem> out;
  Dropped dropped;
  for_each_log_line(log_text, [&](std::string_view line, std::size_t number) {
    if (text::trim_unicode_whitespace(line).empty()) return;
    if (term::parse_context_line(line)) return;  // a context entry, read on its own
    take_line(line, {}, number, out, dropped);
  });
  if (dropped.count > 0) {
    log::raw(fmt::format("{}:{} dropped={} first_line={} reason={}", kDigestSkipTag, endpoint_id,
                         dropped.count, dropped.first_line, dropped.reason));
  }
  return out;
}

std::vector<ProjectionItem> contexts_from_digest_log(std::string_view log_text) {
  std::vector<ProjectionItem> out;
  for_each_log_line(log_text, [&](std::string_view line, std::size_t) {
    if (auto context = term::parse_context_line(line)) out.push_back({std::move(*context)});
  });
  return out;
}

term::Digest project_endpoint(std::string_view endpoint_id, const DigestOverride& override) {
  auto perch = store::checked_perch_dir(endpoint_id);
  if (!perch) return {};

  std::optional<std::string> session_id;
  std::optional<runtime::RegisteredAdapter> adapter;
  if (auto info = store::read_info(*perch)) {
    if (!info->session_id.empty()) session_id = std::move(info->session_id);
    if (info->adapter) {
      // An adapter that does not resolve counts as none.
      if (auto resolved = runtime::resolve(store::adapters_dir(), *info->adapter)) {
        adapter = std::move(*resolved);
      }
    }
  }
  const std::optional<runtime::Digest> no_section;
  const std::optional<runtime::Digest>& section = adapter ? adapter->manifest.digest : no_section;
  const term::DigestOptions options = resolve_config(section, override);

  // Only the part of the log the window needs is read: `digest.log` grows by
  // a line per echo for as long as the endpoint lives.
  std::vector<ProjectionItem> records;
  std::string log_text;
  if (section) {
    records = records_from_extractor(endpoint_id, *perch, *section, adapter->manifest.history,
                                     session_id, fs::path(adapter->record.source_dir));
    log_text = read_digest_log_tail(*perch, contexts_since_rule(window_cut_ts(records, options.window_turns)));
  } else {
    log_text = read_digest_log_tail(*perch, inputs_window_rule(options.window_turns));
    records = records_from_digest_log(endpoint_id, log_text);
  }
  auto contexts = contexts_from_digest_log(log_text);
  return term::project_digest(merge_by_ts(std::move(records), std::move(contexts)), options);
}

}  // namespace kiv::hosting
