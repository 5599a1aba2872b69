// The transcript contract and the digest projection.
//
// An agent session's transcript reaches the daemon as one JSON object per
// line: a `DigestRecord` for each event (the operator's input, the agent's
// text, a tool use) and a `ContextRecord` for each context entry that other
// components note beside it. The two line parsers read them strictly (a
// repeated key, a value of the wrong type or anything after the value
// rejects the line; keys not listed are ignored; the array form of a record
// is read by position). `project_digest` folds a sequence of records,
// context entries and session boundaries into a `Digest`: the recent turns,
// each opened by an input and holding what followed it, cut to a window of
// turns.
//
// Everything here is pure: no files, no state between calls, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/base/record.hpp"

namespace kiv::term {

// ---- contract records --------------------------------------------------------------

enum class DigestRole : std::uint8_t { input, agent, tool };

// The tool that a tool event used.
struct ToolRef {
  std::string name;  // required
  std::string arg;   // default ""
  friend bool operator==(const ToolRef&, const ToolRef&) = default;
};

// One transcript event: keys "role", "text", "tool", "ts".
struct DigestRecord {
  DigestRole role = DigestRole::input;  // required
  std::string text;                     // default ""
  std::optional<ToolRef> tool;          // absent or null: none
  std::optional<std::string> ts;        // carried opaquely
  friend bool operator==(const DigestRecord&, const DigestRecord&) = default;
};

// One context entry, the form of the context lines of a digest log: keys
// "context_kind", "body", "ts".
struct ContextRecord {
  std::string context_kind;  // required
  std::string body;          // default ""
  std::optional<std::string> ts;
  friend bool operator==(const ContextRecord&, const ContextRecord&) = default;
};

// Why a transcript line is not a record.
struct ContractError {
  enum class Kind : std::uint8_t {
    Invalid,          // the JSON reader's message is in `message`
    ToolWithoutTool,  // role "tool" without a tool object
  };
  Kind kind = Kind::Invalid;
  std::string message;

  // "not a valid contract record: <message>",
  // "role \"tool\" without a `tool` object".
  std::string to_string() const;
  friend bool operator==(const ContractError&, const ContractError&) = default;
};

// A transcript line as a record.
[[nodiscard]] std::expected<DigestRecord, ContractError> parse_digest_line(std::string_view line);

// A context line as a record; nothing for any line that is not one (no
// "context_kind" key, or a value that does not read as a ContextRecord).
std::optional<ContextRecord> parse_context_line(std::string_view line);

// ---- projection ----------------------------------------------------------------------

// Where one session of an endpoint ends and the next begins; also the entry
// that marks that point in a digest.
struct Boundary {
  std::string kind;  // what began the next session: "boot", "clear", "compact"
  std::optional<std::string> ts;
  friend bool operator==(const Boundary&, const Boundary&) = default;
};

// One input of the projection, in transcript order.
struct ProjectionItem {
  std::variant<DigestRecord, ContextRecord, Boundary> value;

  // The item's time stamp: the record's "ts", the boundary's own.
  const std::optional<std::string>& ts() const;
  friend bool operator==(const ProjectionItem&, const ProjectionItem&) = default;
};

inline constexpr std::uint64_t kNoWindow = std::numeric_limits<std::uint64_t>::max();

struct DigestOptions {
  std::uint64_t window_turns = 3;     // kNoWindow keeps every turn
  std::uint64_t arg_truncation = 25;  // characters of a tool's arg
  bool sprint_collapse = true;        // consecutive tool uses share one sprint

  static DigestOptions defaults() { return {}; }
  friend bool operator==(const DigestOptions&, const DigestOptions&) = default;
};

struct ToolUse {
  std::string name;
  std::string arg;  // trimmed and cut to the truncation limit
  friend bool operator==(const ToolUse&, const ToolUse&) = default;
};

struct DigestEntry {
  struct Agent {
    std::string text;
    friend bool operator==(const Agent&, const Agent&) = default;
  };
  // A run of tool uses, never empty.
  struct ToolSprint {
    std::vector<ToolUse> uses;
    friend bool operator==(const ToolSprint&, const ToolSprint&) = default;
  };
  struct Context {
    std::string kind;
    std::string body;
    std::optional<std::string> ts;
    friend bool operator==(const Context&, const Context&) = default;
  };

  std::variant<Agent, ToolSprint, Boundary, Context> value;
  friend bool operator==(const DigestEntry&, const DigestEntry&) = default;
};

struct Turn {
  // The operator's input that opened the turn; none for the turn before the
  // first input and for a boundary turn.
  std::optional<std::string> input;
  std::vector<DigestEntry> entries;
  friend bool operator==(const Turn&, const Turn&) = default;
};

struct Digest {
  std::vector<Turn> turns;
  friend bool operator==(const Digest&, const Digest&) = default;
};

// The text cut to `limit` characters (code points) with "…" appended when
// it is longer; a limit of 0 makes any non-empty text "…".
std::string truncate_arg(std::string_view text, std::uint64_t limit);

// Folds the items, in order, into turns and applies the window: at most
// `window_turns` turns with an input stay, with the turns without input that
// follow them, and leading turns that hold only boundaries go.
Digest project_digest(std::vector<ProjectionItem> items, const DigestOptions& options);

}  // namespace kiv::term

// The contract records as declared records: keys not listed are passed
// over, the array form is read by position, and `tool` and `ts` read a
// missing or null member (or one past the end of an array) as none.
namespace kiv::record {

template <>
struct EnumNames<term::DigestRole> {
  static constexpr std::array<std::string_view, 3> text{"input", "agent", "tool"};
  static constexpr std::array<std::string_view, 3> display{"Input", "Agent", "Tool"};
};

template <>
struct Record<term::ToolRef> {
  static constexpr std::string_view name = "ToolRef";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      required("name", &term::ToolRef::name),
      defaulted("arg", &term::ToolRef::arg),
  };
};

template <>
struct Record<term::DigestRecord> {
  static constexpr std::string_view name = "DigestRecord";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      required("role", &term::DigestRecord::role),
      defaulted("text", &term::DigestRecord::text),
      defaulted("tool", &term::DigestRecord::tool, when_absent),
      defaulted("ts", &term::DigestRecord::ts, when_absent),
  };
};

template <>
struct Record<term::ContextRecord> {
  static constexpr std::string_view name = "ContextRecord";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::tuple{
      required("context_kind", &term::ContextRecord::context_kind),
      defaulted("body", &term::ContextRecord::body),
      defaulted("ts", &term::ContextRecord::ts, when_absent),
  };
};

}  // namespace kiv::record
