// The cross-field rules every accepted manifest satisfies. They run in a
// fixed order and the first that fails is the answer: adapter name and
// version, the kind against the [shell] section, the tunnel and capability
// rules, history, digest, the translation program, env entries, update.
//
// "Blank" means empty once Unicode white space is trimmed from both ends; an
// optional key given as an empty string is present. Values are quoted in
// the messages exactly as written.
#include <fmt/format.h>

#include "kiv/base/text.hpp"
#include "kiv/runtime/manifest.hpp"

namespace kiv::runtime {
namespace {

bool blank(std::string_view s) { return text::trim_unicode_whitespace(s).empty(); }

std::unexpected<ManifestError> fail(std::string message) {
  return std::unexpected(ManifestError::validation(std::move(message)));
}

}  // namespace

std::expected<void, ManifestError> Manifest::validate() const {
  if (blank(adapter.name)) return fail("adapter.name must not be empty");
  if (blank(adapter.version))
    return fail(fmt::format("adapter '{}': version must not be empty", adapter.name));
  if (adapter.kind == AdapterKind::Shell && !shell)
    return fail(fmt::format("shell adapter '{}' is missing its [shell] section", adapter.name));
  if (adapter.kind == AdapterKind::Harness && shell)
    return fail(fmt::format(
        "harness adapter '{}' must not declare a [shell] section (set kind = \"shell\")", adapter.name));

  if (shell) {
    if (shell->tunnel.protocol && !shell->tunnel.enable)
      return fail(
          "[shell.tunnel]: `protocol` label needs `enable = true` \u2014 the label only describes an "
          "enabled tunnel's opaque wire");
    for (const auto& [op, capability] : shell->capabilities) {
      if (capability.class_key && capability.require_approval == ShellApproval::None)
        return fail(fmt::format(
            "[shell.capabilities.{}]: `class_key` needs a gated `require_approval` (remembered|always) "
            "\u2014 a class key only scopes a grant",
            op));
    }
  }

  if (history) {
    if (history->strategy == HistoryStrategy::Fetcher && !history->fetcher)
      return fail("[history] strategy = \"fetcher\" requires `fetcher`");
    if (history->strategy == HistoryStrategy::LocateNormalize &&
        (!history->locate_template || !history->normalize_command))
      return fail(
          "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
          "`normalize_command`");
  }

  if (digest) {
    if (blank(digest->extractor)) return fail("[digest] requires a non-empty `extractor` command");
    if (!digest->source && !(history && history->locate_template))
      return fail(
          "[digest] needs `source` (own-source) or a [history] `locate_template` to read from (a "
          "log-less adapter pushes via `api digest-entry` and declares no [digest])");
    if (digest->window_turns && *digest->window_turns == 0)
      return fail("[digest] `window_turns` must be greater than 0");
  }

  if (message_idle_translation_binary && blank(message_idle_translation_binary->path))
    return fail(
        "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely for no "
        "translation binary)");

  for (const auto& [name, var] : env) {
    if (var.direction == EnvDirection::Inject && !var.value)
      return fail(fmt::format("[env.{}] direction = \"inject\" requires a `value`", name));
  }

  if (update) {
    switch (update->avenue) {
      case UpdateAvenue::Delegated:
        if (!update->command) return fail("[update] avenue = \"delegated\" requires `command`");
        break;
      case UpdateAvenue::FilePull:
        if (!update->repo) return fail("[update] avenue = \"file_pull\" requires `repo`");
        if (!update->signing_key)
          return fail("[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)");
        break;
      case UpdateAvenue::GhRelease:
        if (!update->repo)
          return fail(
              "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub releases "
              "ship updates)");
        break;
    }
  }
  return {};
}

}  // namespace kiv::runtime
