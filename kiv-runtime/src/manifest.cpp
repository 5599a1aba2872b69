// Every manifest record declared once, as its fields in member order, and the
// document read, written and printed through those declarations.
#include "kiv/runtime/manifest.hpp"

#include <fmt/format.h>

#include "kiv/base/text.hpp"
#include "toml_fields.hpp"

// The declarations live with the descriptor, in kiv::record.
namespace kiv::record {

using namespace kiv::runtime;
using Strings = std::vector<std::string>;

// `required` does not rule out a blank string: `validate` refuses that for `name` and `version`,
// and has no such rule for `min_kiv_core_version`. `kind` also decides whether the manifest must
// have a `[shell]` section or must not have one.
template <>
struct Record<Adapter> {
  static constexpr std::string_view name = "Adapter";
  static constexpr auto fields = std::tuple{
      required("name", &Adapter::name),
      defaulted("kind", &Adapter::kind),
      required("version", &Adapter::version),
      required("min_kiv_core_version", &Adapter::min_kiv_core_version),
      defaulted("hostable_types", &Adapter::hostable_types, when_empty<Strings>),
      optional("shortcut_basename", &Adapter::shortcut_basename),
      defaulted("host_binaries", &Adapter::host_binaries, when_empty<Strings>),
  };
};

template <>
struct Record<Hook> {
  static constexpr std::string_view name = "Hook";
  static constexpr auto fields = std::tuple{
      required("fires", &Hook::fires),
      defaulted("reads", &Hook::reads, when_empty<Strings>),
      defaulted("can_inject", &Hook::can_inject),
  };
};

template <>
struct Record<Hint> {
  static constexpr std::string_view name = "Hint";
  static constexpr auto fields = std::tuple{
      defaulted("keywords", &Hint::keywords, when_empty<Strings>),
      required("text", &Hint::text),
      defaulted("regex", &Hint::regex),
  };
};

// `command` is a template that `render_argv` splits and fills at launch. `validate` does not look
// at session roles, so a blank command or an unknown placeholder comes to light only when the
// command is rendered.
template <>
struct Record<SessionRole> {
  static constexpr std::string_view name = "SessionRole";
  static constexpr auto fields = std::tuple{
      required("command", &SessionRole::command),
      optional("cwd", &SessionRole::cwd),
      optional("recursion_guard_env", &SessionRole::recursion_guard_env),
      defaulted("detach", &SessionRole::detach),
      defaulted("env_remove", &SessionRole::env_remove, when_empty<Strings>),
      defaulted("keys", &SessionRole::keys, when_empty<Strings>),
  };
};

// A role added here must also go into `Session::roles` and `Session::is_empty`, which list the
// members by hand.
template <>
struct Record<Session> {
  static constexpr std::string_view name = "Session";
  static constexpr auto fields = std::tuple{
      optional("commune_dir", &Session::commune_dir),
      optional("signoff_dir", &Session::signoff_dir),
      optional("self", &Session::self),
      optional("resume", &Session::resume),
      optional("psyche_init", &Session::psyche_init),
      optional("psyche_resume", &Session::psyche_resume),
      optional("echo_commune", &Session::echo_commune),
      optional("signoff", &Session::signoff),
      optional("notif", &Session::notif),
  };
};

// `value` is optional because the need for it depends on `direction`: `validate` demands it for
// inject entries, and `prepare_harness_spawn` passes over entries of another direction.
template <>
struct Record<EnvVar> {
  static constexpr std::string_view name = "EnvVar";
  static constexpr auto fields = std::tuple{
      required("direction", &EnvVar::direction),
      optional("value", &EnvVar::value),
      optional("channel", &EnvVar::channel),
  };
};

// Which optional keys are needed depends on `strategy`, and `validate` checks it: the fetcher
// strategy needs `fetcher`, locate-normalize needs both `locate_template` and `normalize_command`.
// `locate_template` also serves a `[digest]` that has no `source`.
template <>
struct Record<History> {
  static constexpr std::string_view name = "History";
  static constexpr auto fields = std::tuple{
      required("strategy", &History::strategy),
      optional("fetcher", &History::fetcher),
      optional("locate_template", &History::locate_template),
      optional("normalize_command", &History::normalize_command),
  };
};

template <>
struct Record<Inject> {
  static constexpr std::string_view name = "Inject";
  static constexpr auto fields = std::tuple{
      defaulted("activity", &Inject::activity, when_empty<std::vector<InjectMethod>>),
      defaulted("idle", &Inject::idle, when_empty<std::vector<InjectMethod>>),
  };
};

template <>
struct Record<IdleTranslationBinary> {
  static constexpr std::string_view name = "IdleTranslationBinary";
  static constexpr auto fields = std::tuple{
      required("path", &IdleTranslationBinary::path),
  };
};

template <>
struct Record<Identity> {
  static constexpr std::string_view name = "Identity";
  static constexpr auto fields = std::tuple{
      required("session_id_source", &Identity::session_id_source),
      optional("parent_ancestor_name", &Identity::parent_ancestor_name),
  };
};

// `avenue` decides which optional keys `validate` insists on: `command` for delegated, `repo` and
// `signing_key` for file pull, `repo` alone for a GitHub release. It also settles the result of
// `registration_mode`.
template <>
struct Record<Update> {
  static constexpr std::string_view name = "Update";
  static constexpr auto fields = std::tuple{
      required("avenue", &Update::avenue),
      optional("command", &Update::command),
      optional("repo", &Update::repo),
      optional("path_regex", &Update::path_regex),
      optional("asset", &Update::asset),
      optional("signing_key", &Update::signing_key),
      defaulted("self_verifies", &Update::self_verifies),
      defaulted("version_check", &Update::version_check),
      optional("uninstall", &Update::uninstall),
  };
};

// `source` may be left out only if `[history]` gives a `locate_template`. An absent `window_turns`
// is accepted, but a 0 is refused by `validate`.
template <>
struct Record<Digest> {
  static constexpr std::string_view name = "Digest";
  static constexpr auto fields = std::tuple{
      required("extractor", &Digest::extractor),
      optional("source", &Digest::source),
      optional("window_turns", &Digest::window_turns),
      optional("arg_truncation", &Digest::arg_truncation),
      optional("sprint_collapse", &Digest::sprint_collapse),
  };
};

// A `class_key` next to an approval of `None` is refused by `validate`, so setting the key means
// setting `require_approval` as well.
template <>
struct Record<ShellCapability> {
  static constexpr std::string_view name = "ShellCapability";
  static constexpr auto fields = std::tuple{
      defaulted("args", &ShellCapability::args, when_empty<Strings>),
      defaulted("require_approval", &ShellCapability::require_approval,
                [](const ShellApproval& a) { return a == ShellApproval::None; }),
      optional("class_key", &ShellCapability::class_key),
  };
};

template <>
struct Record<Sensory> {
  static constexpr std::string_view name = "Sensory";
  static constexpr auto fields = std::tuple{
      defaulted("types", &Sensory::types, when_empty<Strings>),
  };
};

template <>
struct Record<Drive> {
  static constexpr std::string_view name = "Drive";
  static constexpr auto fields = std::tuple{
      defaulted("types", &Drive::types, when_empty<Strings>),
  };
};

template <>
struct Record<Tunnel> {
  static constexpr std::string_view name = "Tunnel";
  static constexpr auto fields = std::tuple{
      defaulted("enable", &Tunnel::enable),
      optional("protocol", &Tunnel::protocol),
  };
};

// The predicates for `sensory`, `drive` and `tunnel` spell out the members that make such a
// section count as default. A member added to one of those records must be added to its predicate
// too, or a section that sets just that member would pass for an untouched one. `tunnel` tests
// both members because a manifest that has not been validated can hold a protocol label with
// `enable` false.
template <>
struct Record<Shell> {
  static constexpr std::string_view name = "Shell";
  static constexpr auto fields = std::tuple{
      required("spawn", &Shell::spawn),
      defaulted("ephemeral", &Shell::ephemeral),
      optional("broadcast", &Shell::broadcast),
      optional("command_receipt", &Shell::command_receipt),
      optional("pre_close", &Shell::pre_close),
      optional("close_timeout_ms", &Shell::close_timeout_ms),
      defaulted("persistent", &Shell::persistent),
      optional("wake_command", &Shell::wake_command),
      defaulted("can_shutdown", &Shell::can_shutdown),
      defaulted("require_approval", &Shell::require_approval,
                [](const ShellApproval& a) { return a == ShellApproval::None; }),
      optional("max_instances_per_owner", &Shell::max_instances_per_owner),
      defaulted("over_cap", &Shell::over_cap, [](const OverCap& o) { return o == OverCap::Reject; }),
      defaulted("capabilities", &Shell::capabilities, when_empty<NameMap<ShellCapability>>),
      defaulted("sensory", &Shell::sensory, [](const Sensory& s) { return s.types.empty(); }),
      defaulted("drive", &Shell::drive, [](const Drive& d) { return d.types.empty(); }),
      defaulted("tunnel", &Shell::tunnel, [](const Tunnel& t) { return !t.enable && !t.protocol; }),
  };
};

// The key `message-idle-translation-binary` is written with hyphens, unlike its member, so the
// strings here and not the member names define the document format. `profiles` and `strings` hold
// generic TOML values, whose content no record declaration describes.
template <>
struct Record<Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{
      required("adapter", &Manifest::adapter),
      defaulted("hooks", &Manifest::hooks, when_empty<NameMap<Hook>>),
      defaulted("session", &Manifest::session, [](const Session& s) { return s.is_empty(); }),
      defaulted("env", &Manifest::env, when_empty<NameMap<EnvVar>>),
      optional("history", &Manifest::history),
      optional("digest", &Manifest::digest),
      optional("inject", &Manifest::inject),
      optional("message-idle-translation-binary", &Manifest::message_idle_translation_binary),
      optional("identity", &Manifest::identity),
      optional("update", &Manifest::update),
      optional("shell", &Manifest::shell),
      defaulted("profiles", &Manifest::profiles, when_empty<NameMap<toml::Value>>),
      defaulted("strings", &Manifest::strings, when_empty<toml::Table>),
      defaulted("hints", &Manifest::hints, when_empty<std::vector<Hint>>),
  };
};

}  // namespace kiv::record

namespace kiv::runtime {

// ---- session ----------------------------------------------------------------------

std::vector<SessionRoleRef> Session::roles() const {
  std::vector<SessionRoleRef> out;
  // Pointers avoid copying the optionals, and the array order is the order of the result: with
  // only `notif` and `self` declared, `self` comes first. The names repeat the keys of the
  // `Session` record and must stay in step with them.
  const std::pair<std::string_view, const std::optional<SessionRole>*> all[] = {
      {"self", &self},
      {"resume", &resume},
      {"psyche_init", &psyche_init},
      {"psyche_resume", &psyche_resume},
      {"echo_commune", &echo_commune},
      {"signoff", &signoff},
      {"notif", &notif},
  };
  for (const auto& [name, role] : all) {
    if (*role) out.push_back(SessionRoleRef{name, **role});
  }
  return out;
}

// Serves as the default test for `session` in the `Manifest` record, so each member has to appear
// here. The two directories count as well: a session with only `commune_dir` is not empty,
// although `roles` returns nothing for it.
bool Session::is_empty() const {
  return !commune_dir && !signoff_dir && !self && !resume && !psyche_init && !psyche_resume &&
         !echo_commune && !signoff && !notif;
}

// A manifest without an update section is treated like file pull and copied; the other two avenues
// register a pointer.
RecordMode registration_mode(const std::optional<Update>& update) {
  if (!update) return RecordMode::Copy;
  switch (update->avenue) {
    case UpdateAvenue::FilePull: return RecordMode::Copy;
    case UpdateAvenue::Delegated:
    case UpdateAvenue::GhRelease: return RecordMode::Pointer;
  }
  // Reached only for a value outside the listed avenues. With no `default` in the switch,
  // compilers can warn when a new avenue is left out.
  return RecordMode::Copy;
}

// ---- errors -------------------------------------------------------------------------

ManifestError ManifestError::parse(const toml::Error& reader_error) {
  return ManifestError{Kind::Parse, reader_error.to_string()};
}

ManifestError ManifestError::validation(std::string message) {
  return ManifestError{Kind::Validation, std::move(message)};
}

ManifestError ManifestError::unknown_profile(std::string name) {
  // `content` holds just the profile name; `to_string` builds the sentence around it.
  return ManifestError{Kind::UnknownProfile, std::move(name)};
}

std::string ManifestError::to_string() const {
  switch (kind) {
    case Kind::Parse: return fmt::format("manifest parse error: {}", content);
    case Kind::Validation: return fmt::format("manifest invalid: {}", content);
    case Kind::UnknownProfile: return fmt::format("unknown adapter profile '{}'", content);
  }
  return content;
}

std::string ManifestError::debug() const {
  // Indexed by the numeric value of `kind`, so the entries must follow the order of the
  // enumerators, and a new kind needs an entry or the index runs past the end.
  constexpr std::string_view names[] = {"Parse", "Validation", "UnknownProfile"};
  return fmt::format("{}({})", names[static_cast<std::size_t>(kind)], text::debug_quote(content));
}

// ---- the document ------------------------------------------------------------------------

std::expected<Manifest, ManifestError> Manifest::parse(std::string_view text) {
  // Three stages, each relying on the one before: syntax, then the shape of the records, then the
  // cross-field rules. Failures of the first two are both of kind `Parse`; only the last gives
  // `Validation`.
  auto document = toml::parse(text);
  if (!document) return std::unexpected(ManifestError::parse(document.error()));
  auto manifest = fields::Codec<Manifest>::read_table(*document, toml::Position{});
  if (!manifest) return std::unexpected(ManifestError::parse(manifest.error()));
  // The rules compare sections with each other and so need the complete manifest. Their error is
  // already a `ManifestError` and is passed on unwrapped.
  if (auto valid = manifest->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*manifest);
}

std::expected<Manifest, ManifestError> Manifest::read(const toml::Value& document) {
  // Unlike `parse`, this stops after the shape of the records: `validate` is not called, so a
  // caller that depends on the cross-field rules must run it on the result.
  auto manifest = fields::read<Manifest>(document);
  if (!manifest) {
    // A generic value has no text to point into.
    toml::Error error = std::move(manifest.error());
    error.position = {};
    return std::unexpected(ManifestError::parse(error));
  }
  return std::move(*manifest);
}

toml::Result<toml::Table> Manifest::to_value() const {
  auto written = fields::write(*this);
  if (!written) return std::unexpected(std::move(written.error()));
  // `as_table` returns null for any other kind of value, so this line depends on a `Manifest`
  // being written as a table. The table is moved out, which leaves `written` spent.
  return std::move(*written->as_table());
}

// The body is defined in this source file, so other sources can link only against the
// instantiations listed below.
template <class R>
std::string debug_form(const R& record) {
  return fields::debug(record);
}

// A new record type needs a line here as well as its `Record` declaration. These lines must stay
// after the declarations, since a specialization has to be declared before the first use that
// would instantiate it.
template std::string debug_form(const Adapter&);
template std::string debug_form(const Hook&);
template std::string debug_form(const Hint&);
template std::string debug_form(const SessionRole&);
template std::string debug_form(const Session&);
template std::string debug_form(const EnvVar&);
template std::string debug_form(const History&);
template std::string debug_form(const Inject&);
template std::string debug_form(const IdleTranslationBinary&);
template std::string debug_form(const Identity&);
template std::string debug_form(const Update&);
template std::string debug_form(const Digest&);
template std::string debug_form(const ShellCapability&);
template std::string debug_form(const Sensory&);
template std::string debug_form(const Drive&);
template std::string debug_form(const Tunnel&);
template std::string debug_form(const Shell&);
template std::string debug_form(const Manifest&);

}  // namespace kiv::runtime
