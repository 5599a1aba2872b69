/*
 * Folds a sequence of records into turns and keeps the most recent ones. The two line parsers make
 * records from JSON text; `project_digest` takes items already in order and feeds each to a
 * `Folder`. An input or a boundary closes the turn being built, and other records add to it. The
 * window is applied only after the fold, because it counts finished turns from the end.
 */
#include "kiv/term/projection.hpp"

#include <array>
#include <utility>

#include "kiv/base/json.hpp"
#include "kiv/base/text.hpp"

namespace kiv::term {

std::string ContractError::to_string() const {
  switch (kind) {
    case Kind::Invalid: return "not a valid contract record: " + message;
    case Kind::ToolWithoutTool: return "role \"tool\" without a `tool` object";
  }
  return {};
}

std::expected<DigestRecord, ContractError> parse_digest_line(std::string_view line) {
  auto invalid = [](json::Error e) {
    return std::unexpected(ContractError{ContractError::Kind::Invalid, std::move(e.message)});
  };
  auto value = json::parse(line, json::Duplicates::refuse);
  if (!value) return invalid(std::move(value.error()));
  auto record = json::decode<DigestRecord>(*value);
  if (!record) return invalid(std::move(record.error()));
  // Decoding accepts a tool role without its object, so the pairing is checked here and reported
  // as an error kind of its own.
  if (record->role == DigestRole::tool && !record->tool) {
    return std::unexpected(ContractError{ContractError::Kind::ToolWithoutTool, {}});
  }
  return std::move(*record);
}

// Gives none for every failure, so a caller can't tell malformed JSON from a record of another
// kind.
std::optional<ContextRecord> parse_context_line(std::string_view line) {
  auto value = json::parse(line, json::Duplicates::refuse);
  if (!value || !value->is_object() || !value->contains("context_kind")) return std::nullopt;
  auto record = json::decode<ContextRecord>(*value);
  if (!record) return std::nullopt;
  return std::move(*record);
}

const std::optional<std::string>& ProjectionItem::ts() const {
  return std::visit(
      [](const auto& item) -> const std::optional<std::string>& { return item.ts; }, value);
}

// The limit counts code points, not bytes, so no character is cut in half. The ellipsis comes on
// top: with limit 3, "abc" stays whole and "abcd" becomes "abc" plus the ellipsis.
std::string truncate_arg(std::string_view text, std::uint64_t limit) {
  std::size_t pos = 0;
  std::uint64_t kept = 0;
  while (pos < text.size() && kept < limit) {
    text::next_code_point(text, pos);
    ++kept;
  }
  if (pos >= text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  out += "\u2026";
  return out;
}

namespace {

// The fold of the projection: finished turns, the current turn, and whether
// the current turn holds anything worth keeping.
class Folder {
 public:
  // Only a reference is kept: the options must outlive the folder.
  explicit Folder(const DigestOptions& options) : options_(options) {}

  void add(DigestRecord&& record) {
    switch (record.role) {
      case DigestRole::input:
        close_if_open();
        current_.input = std::move(record.text);
        open_ = true;
        break;
      case DigestRole::agent:
        // Empty agent text adds no entry, so tool uses on either side of it can still share a
        // sprint.
        if (record.text.empty()) return;
        current_.entries.push_back({DigestEntry::Agent{std::move(record.text)}});
        open_ = true;
        break;
      case DigestRole::tool: {
        if (!record.tool) return;
        ToolUse use{std::move(record.tool->name),
                    truncate_arg(text::trim_unicode_whitespace(record.tool->arg),
                                 options_.arg_truncation)};
        // Only the last entry can take another use, so agent text or a context record in between
        // starts a new sprint.
        auto* sprint = current_.entries.empty()
                           ? nullptr
                           : std::get_if<DigestEntry::ToolSprint>(&current_.entries.back().value);
        if (options_.sprint_collapse && sprint != nullptr) {
          sprint->uses.push_back(std::move(use));
        } else {
          current_.entries.push_back({DigestEntry::ToolSprint{{std::move(use)}}});
        }
        open_ = true;
        break;
      }
    }
  }

  void add(ContextRecord&& record) {
    current_.entries.push_back({DigestEntry::Context{
        std::move(record.context_kind), std::move(record.body), std::move(record.ts)}});
    open_ = true;
  }

  void add(Boundary&& boundary) {
    close_if_open();
    // `close_if_open` leaves the flag raised. Without this reset, the next input would push an
    // empty turn after the boundary.
    open_ = false;
    turns_.push_back(Turn{std::nullopt, {DigestEntry{std::move(boundary)}}});
  }

  std::vector<Turn> finish() && {
    close_if_open();
    return std::move(turns_);
  }

 private:
  void close_if_open() {
    if (!open_) return;
    turns_.push_back(std::move(current_));
    current_ = Turn{};
  }

  const DigestOptions& options_;
  std::vector<Turn> turns_;
  Turn current_;
  bool open_ = false;
};

bool is_boundary_only(const Turn& turn) {
  if (turn.input || turn.entries.empty()) return false;
  for (const auto& entry : turn.entries) {
    if (!std::holds_alternative<Boundary>(entry.value)) return false;
  }
  return true;
}

}  // namespace

Digest project_digest(std::vector<ProjectionItem> items, const DigestOptions& options) {
  Folder folder(options);
  for (auto& item : items) {
    std::visit([&](auto& value) { folder.add(std::move(value)); }, item.value);
  }
  std::vector<Turn> turns = std::move(folder).finish();

  // The first turn that stays: after the window, past the leading turns that
  // hold only boundaries.
  std::size_t first = 0;
  // Turns without an input don't count towards the window. With a window of 2 and inputs in turns
  // 0, 2 and 4, the walk back exceeds it at turn 0, so `first` becomes 1; turn 1 then stays unless
  // it holds only boundaries.
  if (options.window_turns != kNoWindow) {
    std::uint64_t inputs = 0;
    for (std::size_t i = turns.size(); i-- > 0;) {
      if (turns[i].input && ++inputs > options.window_turns) {
        first = i + 1;
        break;
      }
    }
  }
  while (first < turns.size() && is_boundary_only(turns[first])) ++first;
  turns.erase(turns.begin(), turns.begin() + static_cast<std::ptrdiff_t>(first));
  return Digest{std::move(turns)};
}

}  // namespace kiv::term
