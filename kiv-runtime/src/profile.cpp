/*
 * Lays a profile, a partial TOML table, over an adapter manifest and returns a complete manifest
 * or an error. The base becomes a TOML value, the overlay is merged into it, and the result is
 * read back, validated and held against the base's consent settings. Helpers split an
 * `adapter:profile` reference and recognise string entries that point to a file. No state is kept
 * between calls.
 */
#include "kiv/runtime/profile.hpp"

#include <utility>

#include <fmt/format.h>

namespace kiv::runtime {
namespace {

// Merges `overlay` into `target` in place, copying only what the overlay adds.
void merge_into(toml::Value& target, const toml::Value& overlay) {
  auto* table = target.as_table();
  const auto* additions = overlay.as_table();
  // Only two tables merge; any other pair, arrays included, is replaced whole. Over {a=1, t={x=1,
  // y=2}}, the overlay {t={y=3}} gives {a=1, t={x=1, y=3}}. An overlay can therefore replace a key
  // but not remove one.
  if (table == nullptr || additions == nullptr) {
    target = overlay;
    return;
  }
  for (const auto& [key, value] : *additions) {
    if (auto it = table->find(key); it != table->end()) {
      merge_into(it->second, value);
    } else {
      table->emplace(key, value);
    }
  }
}

std::unexpected<ManifestError> loosened(std::string_view key, std::string_view effective,
                                        std::string_view base) {
  return std::unexpected(ManifestError::validation(fmt::format(
      "profile loosens a consent floor: {} {} is laxer than parent {} (tighten-only)", key, effective, base)));
}

}  // namespace

AdapterReference split_ref(std::string_view reference) {
  // Splits at the first colon: "a:b:c" gives adapter "a" and profile "b:c", while "a:" gives an
  // empty profile, not an absent one.
  const auto colon = reference.find(':');
  if (colon == std::string_view::npos) return {std::string(reference), std::nullopt};
  return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

toml::Value merge_tables(const toml::Value& base, const toml::Value& overlay) {
  toml::Value out = base;
  merge_into(out, overlay);
  return out;
}

std::expected<Manifest, ManifestError> apply_profile(const Manifest& base, const toml::Value& overlay) {
  auto written = base.to_value();
  if (!written) {
    return std::unexpected(ManifestError::validation(
        fmt::format("profile base serialize failed: {}", written.error().to_string())));
  }
  // The effective manifest carries no profiles whatever the base shipped, so
  // the base's are not carried through the merge and the re-read.
  written->erase("profiles");
  toml::Value merged(std::move(*written));
  merge_into(merged, overlay);

  auto effective = Manifest::read(merged);
  if (!effective) return std::unexpected(std::move(effective.error()));
  // The overlay may bring its own `profiles` key, so clearing the base's before the merge is not
  // enough.
  effective->profiles.clear();
  if (auto valid = effective->validate(); !valid) return std::unexpected(std::move(valid.error()));
  // Compared with the untouched base, since the merged value already holds the overlay's settings.
  if (auto floors = check_consent_floors(base, *effective); !floors) {
    return std::unexpected(std::move(floors.error()));
  }
  return std::move(*effective);
}

std::expected<Manifest, ManifestError> apply_named_profile(const Manifest& manifest, std::string_view name) {
  const auto it = manifest.profiles.find(name);
  if (it == manifest.profiles.end()) return std::unexpected(ManifestError::unknown_profile(std::string(name)));
  return apply_profile(manifest, it->second);
}

std::expected<void, ManifestError> check_consent_floors(const Manifest& base, const Manifest& effective) {
  if (!base.shell || !effective.shell) return {};
  const Shell& was = *base.shell;
  const Shell& now = *effective.shell;
  // Equal strictness passes; only a lower rank than the base's is refused.
  if (approval_strictness(now.require_approval) < approval_strictness(was.require_approval)) {
    return loosened("require_approval", record::display_name(now.require_approval), record::display_name(was.require_approval));
  }
  if (over_cap_strictness(now.over_cap) < over_cap_strictness(was.over_cap)) {
    return loosened("over_cap", record::display_name(now.over_cap), record::display_name(was.over_cap));
  }
  return {};
}

std::optional<std::string_view> string_file_pointer(const toml::Value& value) {
  const auto* table = value.as_table();
  // Exactly one key is required, so `begin()` is valid and {file="a.txt", x=1} counts as an
  // ordinary table. The returned view borrows from `value`.
  if (table == nullptr || table->size() != 1) return std::nullopt;
  const auto& [key, entry] = *table->begin();
  const auto* path = entry.as_string();
  if (key != "file" || path == nullptr) return std::nullopt;
  return *path;
}

}  // namespace kiv::runtime
