/*
 * Keeps a database table of agents with their addresses and process ids, and converts message
 * provenance to and from a one-line HTML comment. Each registry operation opens its own connection
 * through open_registry, which also creates the folder and table when needed, so no connection is
 * shared between calls. Resolving an address first prunes the rows that the caller's online check
 * rejects, then looks the id up. The provenance half works on text alone: rendering writes
 * key=value tokens, parsing splits them at white space, and version vectors travel inside one
 * token as node:counter pairs.
 */
#include "kiv/store/registry.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "decimal.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/proto/endpoint.hpp"
#include "kiv/store/jsonfile.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/spool.hpp"

namespace kiv::store {

namespace {

constexpr std::string_view kAgentsTable =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "id TEXT PRIMARY KEY,\n"
    "address TEXT NOT NULL,\n"
    "pid INTEGER NOT NULL,\n"
    "started TEXT NOT NULL\n"
    ")";
// Since id is the primary key, registering an id again replaces its whole row, including pid and
// start time.
constexpr std::string_view kInsertAgent =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kSelectAddress = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kSelectPid = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kDeleteAgent = "DELETE FROM agents WHERE id = ?1";
constexpr std::string_view kSelectAll = "SELECT id, pid FROM agents";


// The column holds signed 64-bit integers, so a stored value may lie outside the pid range; such a
// value is refused rather than cut to 32 bits.
std::optional<std::uint32_t> as_pid(std::int64_t value) {
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Runs a one-parameter query on its first row and reads column 0 with
// `read`; every failure gives none.
template <class T, class Read>
std::optional<T> lookup(const fs::path& folder, std::string_view sql, std::string_view id,
                        Read read) {
  // Opening creates a missing folder and table, so even a plain lookup can write to disk.
  auto conn = open_registry(folder);
  if (!conn) return std::nullopt;
  auto stmt = conn->prepare(sql);
  if (!stmt || !stmt->bind(1, id)) return std::nullopt;
  auto row = stmt->step();
  // The step can fail or succeed without a row; both end as none.
  if (!row || !*row) return std::nullopt;
  return read(*stmt);
}

DbResult<> delete_agent(DbConnection& conn, std::string_view id) {
  auto stmt = conn.prepare(kDeleteAgent);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind(1, id); !b) return b;
  return stmt->run();
}

// ---- provenance text helpers ----

// Unicode White_Space, decoded from UTF-8; returns the length of the space
// character at the front of `s`, or 0 when it does not start with one.
std::size_t space_len(std::string_view s) {
  if (s.empty()) return 0;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  if (b0 == 0xc2 && s.size() >= 2) {
    auto b1 = static_cast<unsigned char>(s[1]);
    return (b1 == 0x85 || b1 == 0xa0) ? 2 : 0;
  }
  if ((b0 == 0xe1 || b0 == 0xe2 || b0 == 0xe3) && s.size() >= 3) {
    // Joins the payload bits of a three-byte sequence: e2 80 83 gives 0x2003, which lies in the
    // range of spaces below. The continuation bytes are checked before the result is used.
    char32_t cp = (char32_t(b0 & 0x0f) << 12) | (char32_t(static_cast<unsigned char>(s[1]) & 0x3f) << 6) |
                  char32_t(static_cast<unsigned char>(s[2]) & 0x3f);
    if ((static_cast<unsigned char>(s[1]) & 0xc0) != 0x80 ||
        (static_cast<unsigned char>(s[2]) & 0xc0) != 0x80)
      return 0;
    bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
                 cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
    return space ? 3 : 0;
  }
  return 0;
}

// The length of the space character that ends `s`, or 0.
std::size_t trailing_space_len(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    // The match must cover the whole tail. Otherwise a space followed by other bytes, such as " a"
    // at length 2, would count as trailing.
    if (space_len(tail) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = space_len(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space_len(s)) s.remove_suffix(n);
  return s;
}

// Splits at runs of white space, leaving out empty tokens.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    if (std::size_t n = space_len(s.substr(i))) {
      if (i > start) tokens.push_back(s.substr(start, i - start));
      i += n;
      start = i;
    } else {
      // Stepping one byte at a time is fine inside a multi-byte character, because space_len
      // accepts no continuation byte as the start of a space.
      ++i;
    }
  }
  if (start < s.size()) tokens.push_back(s.substr(start));
  return tokens;
}

// Leaves the text untouched when the prefix does not match, so callers can try several prefixes in
// turn on the same view.
bool take_prefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

// ---- agent address registry --------------------------------------------------------

DbResult<DbConnection> open_registry(const fs::path& folder) {
  // A folder that cannot be made shows as a failure to open the file.
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) (void)platform::create_dir_all(folder, kPrivateDirMode);
  auto conn = open_configured(folder / kRegistryFileName);
  if (!conn) return conn;
  if (auto t = conn->execute(kAgentsTable); !t) return std::unexpected(std::move(t.error()));
  return conn;
}

DbResult<> register_agent(std::string_view id, std::string_view address, const fs::path& folder) {
  return insert_agent(id, address, platform::current_pid(), folder);
}

DbResult<> insert_agent(std::string_view id, std::string_view address, std::uint32_t pid,
                        const fs::path& folder) {
  auto conn = open_registry(folder);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stmt = conn->prepare(kInsertAgent);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind(1, id); !b) return b;
  if (auto b = stmt->bind(2, address); !b) return b;
  // Widened to 64 bits so that a pid above 2147483647 is not stored as a negative number.
  if (auto b = stmt->bind(3, std::int64_t{pid}); !b) return b;
  if (auto b = stmt->bind(4, std::to_string(now_unix_secs())); !b) return b;
  return stmt->run();
}

std::optional<std::string> registry_address(std::string_view id, const fs::path& folder) {
  return lookup<std::string>(folder, kSelectAddress, id,
                             [](const DbStatement& s) -> std::optional<std::string> {
                               auto text = s.column_text(0);
                               if (!text) return std::nullopt;
                               return std::move(*text);
                             });
}

// Pruning comes first so that the address of an agent found offline is not handed out. Its result
// is ignored: when pruning fails, the lookup still runs and may return a row that would have been
// removed.
std::optional<std::string> resolve_agent_address(std::string_view id, const fs::path& folder,
                                                 const EndpointOnlineFn& online) {
  (void)prune_dead_agents(folder, online);
  return registry_address(id, folder);
}

std::optional<std::uint32_t> agent_pid(std::string_view id, const fs::path& folder) {
  return lookup<std::uint32_t>(folder, kSelectPid, id,
                               [](const DbStatement& s) -> std::optional<std::uint32_t> {
                                 auto value = s.column_int(0);
                                 if (!value) return std::nullopt;
                                 return as_pid(*value);
                               });
}

DbResult<> unregister_agent(std::string_view id, const fs::path& folder) {
  auto conn = open_registry(folder);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return delete_agent(*conn, id);
}

// Collects the rows first and deletes afterwards, so the table is not changed while it is being
// read. The inner block also ends the SELECT statement before the online checks and deletes begin.
DbResult<> prune_dead_agents(const fs::path& folder, const EndpointOnlineFn& online) {
  auto conn = open_registry(folder);
  if (!conn) return std::unexpected(std::move(conn.error()));
  std::vector<std::pair<std::string, std::uint32_t>> rows;
  {
    auto stmt = conn->prepare(kSelectAll);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto more = stmt->step();
      if (!more || !*more) break;  // a stepping failure ends the list
      auto id = stmt->column_text(0);
      auto pid = stmt->column_int(1);
      if (!id || !pid) continue;  // unreadable rows stay
      auto narrow = as_pid(*pid);
      // A row whose pid does not fit 32 bits is left in place, since there is no valid pid to ask
      // about.
      if (!narrow) continue;
      rows.emplace_back(std::move(*id), *narrow);
    }
  }
  for (const auto& [id, pid] : rows) {
    if (online(id, pid, folder)) continue;
    // The first failed delete ends the pass; rows already deleted stay deleted, and the remaining
    // ones wait for another call.
    if (auto removed = delete_agent(*conn, id); !removed) return removed;
  }
  return {};
}

// ---- message provenance --------------------------------------------------------------

std::string_view MessageSource::as_str() const {
  return value_ == Llm ? std::string_view("llm") : std::string_view("direct");
}

std::optional<MessageSource> MessageSource::parse(std::string_view text) {
  if (text == "direct") return MessageSource(Direct);
  if (text == "llm") return MessageSource(Llm);
  return std::nullopt;
}

std::string join_vector(const VersionVector& vector) {
  std::string out;
  for (const auto& [node, counter] : vector) {
    if (!out.empty()) out += ',';
    out += node;
    out += ':';
    out += std::to_string(counter);
  }
  return out;
}

// Skips malformed pieces instead of failing: "a:3,b,c:5" gives a=3 and c=5. An empty node name or
// an unreadable counter drops just that piece, and a repeated node keeps its last readable
// counter.
VersionVector parse_vector(std::string_view text) {
  VersionVector out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      std::string_view node = trim(piece.substr(0, colon));
      auto counter = detail::parse_u64_decimal(trim(piece.substr(colon + 1)));
      if (!node.empty() && counter) out.insert_or_assign(std::string(node), *counter);
    }
    // Checked after the piece is handled, so the text behind the last comma, or a text without
    // commas, is still parsed.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

VersionVector merge_vector(const VersionVector& a, const VersionVector& b) {
  VersionVector out = a;
  for (const auto& [node, counter] : b) {
    // A node missing from the first vector starts at 0, so the maximum takes the other side's
    // counter. Merging a=3,b=1 with b=4 gives a=3,b=4.
    auto& mine = out[node];
    mine = std::max(mine, counter);
  }
  return out;
}

void bump_vector(VersionVector& vector, std::string_view node, std::uint64_t value) {
  auto& counter = vector[std::string(node)];
  // Counters never go down: a value below the present one changes nothing, and an unseen node is
  // added even for value 0.
  counter = std::max(counter, value);
}

// Writes a line that parse_provenance_str can read back, such as "<!-- kiv:source=llm
// kiv:routed_at_ms=1500 kiv:node=a kiv:vector=a:2 -->". The node and vector are left out when
// absent or empty. Values are written unquoted, so white space inside a node would end its token
// on reading.
std::string render_provenance(const Provenance& p) {
  std::string out = "<!-- kiv:source=";
  out += p.source.as_str();
  out += " kiv:routed_at_ms=";
  out += std::to_string(p.routed_at_ms);
  if (p.node) {
    out += " kiv:node=";
    out += *p.node;
  }
  if (!p.vector.empty()) {
    out += " kiv:vector=";
    out += join_vector(p.vector);
  }
  out += " -->";
  return out;
}

std::optional<Provenance> parse_provenance(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // A carriage return is removed only where a newline followed it; what remains is one bare line.
  if (text.find('\n') != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return parse_provenance_str(line);
}

std::optional<Provenance> parse_provenance_str(std::string_view line) {
  std::string_view rest = trim(line);
  // The opening is removed before the ending is tested, so the two cannot share dashes: "<!-->"
  // leaves ">" and is refused.
  if (!take_prefix(rest, "<!--") || !rest.ends_with("-->")) return std::nullopt;
  rest.remove_suffix(3);
  std::optional<MessageSource> source;
  std::optional<std::uint64_t> routed_at;
  std::optional<std::string> node;
  VersionVector vector;
  // Tokens may come in any order, and unknown ones are ignored. When a key repeats, the last one
  // counts, even if its value is unreadable and so clears an earlier good source or time.
  for (std::string_view token : split_whitespace(trim(rest))) {
    if (take_prefix(token, "kiv:source=")) {
      source = MessageSource::parse(token);
    } else if (take_prefix(token, "kiv:routed_at_ms=")) {
      routed_at = detail::parse_u64_decimal(token);
    } else if (take_prefix(token, "kiv:node=")) {
      node = std::string(token);
    } else if (take_prefix(token, "kiv:vector=")) {
      vector = parse_vector(token);
    }
  }
  // Source and time are required; a missing node stays none and a missing vector stays empty.
  if (!source || !routed_at) return std::nullopt;
  return Provenance{*source, *routed_at, std::move(node), std::move(vector)};
}

}  // namespace kiv::store
