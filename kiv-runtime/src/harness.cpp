/*
 * Works out what is needed to bring up a harness endpoint, without starting anything: the argument
 * list, the environment entries to inject and the path of an optional translation program. The
 * manifest's kind is checked first, then a session role is chosen, and its command and the
 * injected values are rendered with one shared set of variables. The first problem ends the work
 * and comes back as a finished message.
 */
#include "kiv/runtime/harness.hpp"

#include <fmt/format.h>

#include <span>
#include <tuple>

#include "kiv/base/text.hpp"
#include "kiv/proto/identity.hpp"
#include "kiv/runtime/manifest.hpp"
#include "kiv/runtime/template.hpp"
#include "toml_fields.hpp"

template <>
struct kiv::record::Record<kiv::runtime::PreparedSpawn> {
  using PreparedSpawn = kiv::runtime::PreparedSpawn;
  static constexpr std::string_view name = "PreparedSpawn";
  static constexpr auto fields = std::tuple{
      required("tokens", &PreparedSpawn::tokens),
      required("env", &PreparedSpawn::env),
      optional("translation_binary", &PreparedSpawn::translation_binary),
  };
};

namespace kiv::runtime {

std::string debug_form(const PreparedSpawn& spawn) { return fields::debug(spawn); }

std::expected<PreparedSpawn, std::string> prepare_harness_spawn(std::string_view endpoint_id,
                                                                std::string_view adapter_name,
                                                                std::string_view session_id,
                                                                const Manifest& manifest,
                                                                bool resume) {
  if (manifest.adapter.kind != AdapterKind::Harness) {
    return std::unexpected(fmt::format(
        "adapter '{}' is kind={}, not a harness \u2014 `kiv endpoint run` brings up harness endpoints",
        adapter_name, record::display_name(manifest.adapter.kind)));
  }

  // A resume falls back to the self role, so one message serves both.
  const auto& session = manifest.session;
  // The resume role is used only when a resume is asked for and the role is declared; then a
  // missing self role does no harm. With `resume` false, a manifest that declares only the resume
  // role fails below.
  const auto& role = resume && session.resume ? session.resume : session.self;
  if (!role) {
    return std::unexpected(fmt::format(
        "adapter '{}' declares no [session.self] \u2014 nothing to bring up", adapter_name));
  }

  // The only names a command or env value may use; another one, say `{cwd}`, fails as a missing
  // key. `id` and `session_name` both carry the endpoint id.
  const Variables variables = {
      {"id", std::string(endpoint_id)},
      {"adapter_name", std::string(adapter_name)},
      {"session_id", std::string(session_id)},
      {"session_name", std::string(endpoint_id)},
  };

  PreparedSpawn spawn;
  auto tokens = render_argv(role->command, variables);
  if (!tokens) return std::unexpected(tokens.error().message());
  // A blank command splits into no arguments and stops here, while `""` yields one empty argument
  // and passes.
  if (tokens->empty()) return std::unexpected(std::string("empty session command"));
  spawn.tokens = std::move(*tokens);

  for (const auto& [name, entry] : manifest.env) {
    // `Manifest::read` does not run `validate`, so an inject entry may arrive without a value; it
    // is skipped rather than dereferenced.
    if (entry.direction != EnvDirection::Inject || !entry.value) continue;
    // Rendered whole, not split: spaces and quotes in the value stay as written.
    auto value = render_template(*entry.value, variables);
    if (!value) return std::unexpected(value.error().message());
    spawn.env.emplace_hint(spawn.env.end(), name, std::move(*value));
  }

  if (manifest.message_idle_translation_binary) {
    spawn.translation_binary = manifest.message_idle_translation_binary->path;
  }
  return spawn;
}

std::string mint_session_id() {
  const auto key = proto::NodeIdentity::generate().public_key();
  // Eight bytes of a fresh public key give 16 hex digits; the identity itself is not kept.
  return text::to_hex(std::span(key.to_bytes()).first<8>());
}

}  // namespace kiv::runtime
