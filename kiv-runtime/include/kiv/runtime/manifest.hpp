// The adapter manifest: `manifest.toml` read into one plain value record.
//
// `Manifest::parse` reads the text, maps every section onto its record and
// validates the result; there is no way to obtain an unvalidated manifest
// from text. Reading is strict about types (a float is not an integer, a
// string is not a boolean), matches keys and enumeration texts exactly, skips
// keys it does not know without looking at their values, and accepts every
// section record also as an array of its values in member order. The
// messages follow the record readers' wording ("missing field `spawn`",
// "unknown variant `x`, expected `a` or `b`") with " at line L column C" for
// a document's text.
//
// A manifest writes back as a generic TOML table (for profile overlays) in
// member order, leaving out what is absent or at its default as each section
// says; reading that table back gives an equal manifest.
//
// Records are plain values: copies share nothing, equality is member by
// member, maps walk in ascending byte order of their keys.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/enumeration.hpp"
#include "kiv/runtime/toml.hpp"

namespace kiv::runtime {

template <class T>
using NameMap = std::map<std::string, T, std::less<>>;

// ---- enumerations ------------------------------------------------------------

enum class AdapterKind : std::uint8_t { Harness, Shell };
enum class UpdateAvenue : std::uint8_t { Delegated, FilePull, GhRelease };
enum class Broadcast : std::uint8_t { Subnet, SameNode, None };
enum class CommandReceipt : std::uint8_t { Http, Stdin, Relay };
enum class ShellApproval : std::uint8_t { None, Remembered, Always };
enum class OverCap : std::uint8_t { Reject, Approve };
enum class EnvDirection : std::uint8_t { Inject, Read };
enum class HistoryStrategy : std::uint8_t { Fetcher, LocateNormalize, Native };
enum class InjectMethod : std::uint8_t { Pty, Hook, Relay, Http };
enum class SessionIdSource : std::uint8_t { PostSpawn, UuidInject };

}  // namespace kiv::runtime

// The document texts and printed forms of the enumerations above.
namespace kiv::record {

template <>
struct EnumNames<runtime::AdapterKind> {
  static constexpr std::array<std::string_view, 2> text{"harness", "shell"};
  static constexpr std::array<std::string_view, 2> display{"Harness", "Shell"};
};
template <>
struct EnumNames<runtime::UpdateAvenue> {
  static constexpr std::array<std::string_view, 3> text{"delegated", "file_pull", "gh_release"};
  static constexpr std::array<std::string_view, 3> display{"Delegated", "FilePull", "GhRelease"};
};
template <>
struct EnumNames<runtime::Broadcast> {
  static constexpr std::array<std::string_view, 3> text{"subnet", "same-node", "none"};
  static constexpr std::array<std::string_view, 3> display{"Subnet", "SameNode", "None"};
};
template <>
struct EnumNames<runtime::CommandReceipt> {
  static constexpr std::array<std::string_view, 3> text{"http", "stdin", "relay"};
  static constexpr std::array<std::string_view, 3> display{"Http", "Stdin", "Relay"};
};
template <>
struct EnumNames<runtime::ShellApproval> {
  static constexpr std::array<std::string_view, 3> text{"none", "remembered", "always"};
  static constexpr std::array<std::string_view, 3> display{"None", "Remembered", "Always"};
};
template <>
struct EnumNames<runtime::OverCap> {
  static constexpr std::array<std::string_view, 2> text{"reject", "approve"};
  static constexpr std::array<std::string_view, 2> display{"Reject", "Approve"};
};
template <>
struct EnumNames<runtime::EnvDirection> {
  static constexpr std::array<std::string_view, 2> text{"inject", "read"};
  static constexpr std::array<std::string_view, 2> display{"Inject", "Read"};
};
template <>
struct EnumNames<runtime::HistoryStrategy> {
  static constexpr std::array<std::string_view, 3> text{"fetcher", "locate_normalize", "native"};
  static constexpr std::array<std::string_view, 3> display{"Fetcher", "LocateNormalize", "Native"};
};
template <>
struct EnumNames<runtime::InjectMethod> {
  static constexpr std::array<std::string_view, 4> text{"pty", "hook", "relay", "http"};
  static constexpr std::array<std::string_view, 4> display{"Pty", "Hook", "Relay", "Http"};
};
template <>
struct EnumNames<runtime::SessionIdSource> {
  static constexpr std::array<std::string_view, 2> text{"post_spawn", "uuid_inject"};
  static constexpr std::array<std::string_view, 2> display{"PostSpawn", "UuidInject"};
};

}  // namespace kiv::record

namespace kiv::runtime {

// Strictness for the consent floors, which a profile may keep or raise but
// never lower: none < remembered < always, and approve < reject (against the
// declaration order of `OverCap`).
constexpr std::uint8_t approval_strictness(ShellApproval approval) {
  return static_cast<std::uint8_t>(approval);
}
constexpr std::uint8_t over_cap_strictness(OverCap over_cap) {
  return over_cap == OverCap::Approve ? 0 : 1;
}

// ---- [adapter] ------------------------------------------------------------------

// Who the adapter is. `name` and `version` must not be blank (validation);
// the other strings are free text, kept exactly as written.
struct Adapter {
  std::string name;                                // required
  AdapterKind kind = AdapterKind::Harness;         // always written
  std::string version;                             // required
  std::string min_kiv_core_version;                // required
  std::vector<std::string> hostable_types;         // left out when empty
  std::optional<std::string> shortcut_basename;
  std::vector<std::string> host_binaries;          // left out when empty
  friend bool operator==(const Adapter&, const Adapter&) = default;
};

// ---- [hooks.<name>] and [[hints]] -------------------------------------------------

struct Hook {
  std::string fires;                // required
  std::vector<std::string> reads;   // left out when empty
  bool can_inject = false;          // always written
  friend bool operator==(const Hook&, const Hook&) = default;
};

struct Hint {
  std::vector<std::string> keywords;  // left out when empty
  std::string text;                   // required
  bool regex = false;                 // always written
  friend bool operator==(const Hint&, const Hint&) = default;
};

// ---- [session] -------------------------------------------------------------------

// One command of the adapter's session, a command template with the
// settings of the process it starts.
struct SessionRole {
  std::string command;                              // required
  std::optional<std::string> cwd;
  std::optional<std::string> recursion_guard_env;
  bool detach = false;                              // always written; nothing consults it
  std::vector<std::string> env_remove;              // left out when empty
  std::vector<std::string> keys;                    // left out when empty; nothing consults it
  friend bool operator==(const SessionRole&, const SessionRole&) = default;
};

struct SessionRoleRef {
  std::string_view name;
  const SessionRole& role;
};

struct Session {
  std::optional<std::string> commune_dir;
  std::optional<std::string> signoff_dir;
  std::optional<SessionRole> self;
  std::optional<SessionRole> resume;
  std::optional<SessionRole> psyche_init;
  std::optional<SessionRole> psyche_resume;
  std::optional<SessionRole> echo_commune;
  std::optional<SessionRole> signoff;
  std::optional<SessionRole> notif;

  // The declared roles, always in the order "self", "resume", "psyche_init",
  // "psyche_resume", "echo_commune", "signoff", "notif"; the references live
  // as long as this session.
  std::vector<SessionRoleRef> roles() const;
  // Both folders and all seven roles absent.
  bool is_empty() const;
  friend bool operator==(const Session&, const Session&) = default;
};

// ---- [env.<name>], [history], [inject], [message-idle-translation-binary], [identity]

struct EnvVar {
  EnvDirection direction = EnvDirection::Inject;  // required
  std::optional<std::string> value;               // a command template
  std::optional<std::string> channel;             // kept; nothing consults it
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

struct History {
  HistoryStrategy strategy = HistoryStrategy::Fetcher;  // required
  std::optional<std::string> fetcher;
  std::optional<std::string> locate_template;
  std::optional<std::string> normalize_command;
  friend bool operator==(const History&, const History&) = default;
};

struct Inject {
  std::vector<InjectMethod> activity;  // left out when empty
  std::vector<InjectMethod> idle;      // left out when empty
  friend bool operator==(const Inject&, const Inject&) = default;
};

struct IdleTranslationBinary {
  std::string path;  // required
  friend bool operator==(const IdleTranslationBinary&, const IdleTranslationBinary&) = default;
};

struct Identity {
  SessionIdSource session_id_source = SessionIdSource::PostSpawn;  // required
  std::optional<std::string> parent_ancestor_name;
  friend bool operator==(const Identity&, const Identity&) = default;
};

// ---- [update] ------------------------------------------------------------------------

struct Update {
  UpdateAvenue avenue = UpdateAvenue::Delegated;  // required
  std::optional<std::string> command;
  std::optional<std::string> repo;
  std::optional<std::string> path_regex;
  std::optional<std::string> asset;
  std::optional<std::string> signing_key;
  bool self_verifies = false;   // always written
  bool version_check = false;   // always written
  std::optional<std::string> uninstall;
  friend bool operator==(const Update&, const Update&) = default;
};

// Where the registry keeps an adapter's manifest: a copy in the registry, or
// a pointer to the source folder, read afresh each time.
enum class RecordMode : std::uint8_t { Copy, Pointer };

}  // namespace kiv::runtime

namespace kiv::record {
template <>
struct EnumNames<runtime::RecordMode> {
  static constexpr std::array<std::string_view, 2> text{"copy", "pointer"};
  static constexpr std::array<std::string_view, 2> display{"Copy", "Pointer"};
};
}  // namespace kiv::record

namespace kiv::runtime {

// The avenue picks the mode: no [update] and `file_pull` copy (the registry
// holds what was verified), `delegated` and `gh_release` point (the adapter
// or the user's tool updates the source in place).
RecordMode registration_mode(const std::optional<Update>& update);

// ---- [digest] ---------------------------------------------------------------------------

// How the daemon builds a session digest from the harness's transcripts (not
// the session digest itself).
struct Digest {
  std::string extractor;  // required
  std::optional<std::string> source;
  std::optional<std::uint64_t> window_turns;
  std::optional<std::uint64_t> arg_truncation;
  std::optional<bool> sprint_collapse;
  friend bool operator==(const Digest&, const Digest&) = default;
};

// ---- [shell] ------------------------------------------------------------------------------

struct ShellCapability {
  std::vector<std::string> args;                         // left out when empty
  ShellApproval require_approval = ShellApproval::None;  // left out when none
  std::optional<std::string> class_key;
  friend bool operator==(const ShellCapability&, const ShellCapability&) = default;
};

struct Sensory {
  std::vector<std::string> types;  // left out when empty
  friend bool operator==(const Sensory&, const Sensory&) = default;
};

struct Drive {
  std::vector<std::string> types;  // left out when empty
  friend bool operator==(const Drive&, const Drive&) = default;
};

struct Tunnel {
  bool enable = false;
  std::optional<std::string> protocol;
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

struct Shell {
  std::string spawn;  // required
  bool ephemeral = false;
  std::optional<Broadcast> broadcast;
  std::optional<CommandReceipt> command_receipt;
  std::optional<std::string> pre_close;
  std::optional<std::uint64_t> close_timeout_ms;
  bool persistent = false;
  std::optional<std::string> wake_command;
  bool can_shutdown = false;
  ShellApproval require_approval = ShellApproval::None;  // left out when none
  std::optional<std::uint32_t> max_instances_per_owner;
  OverCap over_cap = OverCap::Reject;                    // left out when reject
  NameMap<ShellCapability> capabilities;                 // left out when empty
  Sensory sensory;                                       // left out when its types are empty
  Drive drive;                                           // left out when its types are empty
  Tunnel tunnel;                                         // left out when at its default
  friend bool operator==(const Shell&, const Shell&) = default;
};

// ---- the document ----------------------------------------------------------------------------

struct ManifestError {
  enum class Kind { Parse, Validation, UnknownProfile };
  Kind kind;
  // Parse: the reader's description; Validation: the rule's message;
  // UnknownProfile: the profile name.
  std::string content;

  static ManifestError parse(const toml::Error& reader_error);
  static ManifestError validation(std::string message);
  static ManifestError unknown_profile(std::string name);

  // "manifest parse error: {}", "manifest invalid: {}", "unknown adapter profile '{}'".
  std::string to_string() const;
  // The variant name and its content: `Validation("adapter.name must not be empty")`.
  std::string debug() const;
  friend bool operator==(const ManifestError&, const ManifestError&) = default;
};

struct Manifest {
  Adapter adapter;
  NameMap<Hook> hooks;
  Session session;
  NameMap<EnvVar> env;
  std::optional<History> history;
  std::optional<Digest> digest;
  std::optional<Inject> inject;
  std::optional<IdleTranslationBinary> message_idle_translation_binary;
  std::optional<Identity> identity;
  std::optional<Update> update;
  std::optional<Shell> shell;
  NameMap<toml::Value> profiles;  // uninterpreted until a profile is applied
  toml::Table strings;            // free-form
  std::vector<Hint> hints;

  // Reads and validates a whole `manifest.toml` text: `Parse` for anything
  // the reader refuses, else `Validation` for the first rule that fails.
  [[nodiscard]] static std::expected<Manifest, ManifestError> parse(std::string_view text);

  // Maps a generic TOML value (a merged overlay, a written manifest) onto a
  // manifest by the same rules as `parse`, without validating it. The value
  // must be a table; its errors carry no position.
  [[nodiscard]] static std::expected<Manifest, ManifestError> read(const toml::Value& document);

  // The cross-field rules, in their fixed order; the first that fails is the
  // `Validation` error.
  [[nodiscard]] std::expected<void, ManifestError> validate() const;

  // The manifest as a generic TOML table. Fails only for an integer above
  // the largest TOML integer (9223372036854775807), with the writer's
  // description.
  [[nodiscard]] toml::Result<toml::Table> to_value() const;

  // A deep copy: every section, list, map and generic value is copied.
  Manifest clone() const { return *this; }

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The debug form of any record above and of `Manifest`: the type name and
// its members by name, enumerations by their printed names, absent members
// as None: `Tunnel { enable: true, protocol: None }`.
template <class R>
std::string debug_form(const R& record);

}  // namespace kiv::runtime
