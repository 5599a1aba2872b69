// The agent address registry, and the provenance header of live-context texts.
//
// Registry: the SQLite table `agents` in `<folder>/.registry` (the listener
// passes the home's zezava folder) maps an endpoint id to the local socket
// address where its message listener accepts connections, with the id of
// the process that registered it. Every operation opens its own connection
// and closes it on return; each statement commits by itself. A lookup before
// delivery (`resolve_agent_address`) first prunes the rows of endpoints that
// are no longer online. Lookups turn every failure into none.
//
// Provenance: one line, written as an HTML-style comment, heading a
// live-context text: where the text came from (typed directly or produced by
// a model), when it was routed, which node wrote it and a version vector of
// per-node counters. The provenance functions are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/store/db.hpp"
#include "kiv/store/project.hpp"

namespace kiv::store {

namespace fs = std::filesystem;

// ---- agent address registry --------------------------------------------------------

inline constexpr std::string_view kRegistryFileName = ".registry";

// Whether the endpoint `id`, registered by process `pid`, still counts as
// online; `folder` holds the perches (the registry's own folder).
using EndpointOnlineFn =
    std::function<bool(std::string_view id, std::uint32_t pid, const fs::path& folder)>;

// The registry prunes by `endpoint_online` (kiv/store/project.hpp): the
// endpoint's perch record under `folder` decides when it holds a `status`
// text; otherwise the endpoint is online while process `pid` runs.

// An open, configured connection to `<folder>/.registry` with the table in
// place (the folder chain is created when missing).
[[nodiscard]] DbResult<DbConnection> open_registry(const fs::path& folder);

// Records (replacing any row of the id) the listener address of `id`, the
// calling process's id and the time in whole Unix seconds.
[[nodiscard]] DbResult<> register_agent(std::string_view id, std::string_view address,
                                        const fs::path& folder);
// The same with a given process id.
[[nodiscard]] DbResult<> insert_agent(std::string_view id, std::string_view address,
                                      std::uint32_t pid, const fs::path& folder);

// The stored address, or none (also when the registry cannot be read).
std::optional<std::string> registry_address(std::string_view id, const fs::path& folder);
// Prunes the endpoints that are not online (ignoring a failure), then looks up.
std::optional<std::string> resolve_agent_address(
    std::string_view id, const fs::path& folder,
    const EndpointOnlineFn& online = endpoint_online);
// The stored process id, or none.
std::optional<std::uint32_t> agent_pid(std::string_view id, const fs::path& folder);

// Removes the row of `id`; an id without a row is no error.
[[nodiscard]] DbResult<> unregister_agent(std::string_view id, const fs::path& folder);

// Removes the rows whose endpoint is not online, in the order they were
// read; the first failing delete is returned (rows before it are gone).
[[nodiscard]] DbResult<> prune_dead_agents(
    const fs::path& folder, const EndpointOnlineFn& online = endpoint_online);

// ---- message provenance --------------------------------------------------------------

class MessageSource {
 public:
  enum Value : std::uint8_t { Direct, Llm };
  constexpr MessageSource(Value value) : value_(value) {}  // NOLINT: implicit by design

  // "direct" or "llm".
  std::string_view as_str() const;
  // Exactly "direct" or "llm" (case matters), else none.
  static std::optional<MessageSource> parse(std::string_view text);

  constexpr Value value() const { return value_; }
  friend constexpr bool operator==(MessageSource, MessageSource) = default;

 private:
  Value value_;
};

// Node text -> counter, in ascending byte order of the node text.
using VersionVector = std::map<std::string, std::uint64_t>;

struct Provenance {
  MessageSource source = MessageSource::Direct;
  std::uint64_t routed_at_ms = 0;
  std::optional<std::string> node;
  VersionVector vector;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

// "<!-- kiv:source=S kiv:routed_at_ms=T[ kiv:node=N][ kiv:vector=V] -->", one line.
std::string render_provenance(const Provenance& provenance);
// The header of a text: only its first line is examined.
std::optional<Provenance> parse_provenance(std::string_view text);
// One header line; none unless it is a comment with a valid source and time.
std::optional<Provenance> parse_provenance_str(std::string_view line);

// "a:1,b:2" in ascending node order.
std::string join_vector(const VersionVector& vector);
// Pieces "node:counter" separated by ","; malformed pieces are skipped and a
// repeated node keeps its last counter.
VersionVector parse_vector(std::string_view text);
// The element-wise maximum of both.
VersionVector merge_vector(const VersionVector& a, const VersionVector& b);
// Adds the node with 0 when missing, then raises its counter to `value`
// when that is larger; a counter never goes down.
void bump_vector(VersionVector& vector, std::string_view node, std::uint64_t value);

}  // namespace kiv::store
