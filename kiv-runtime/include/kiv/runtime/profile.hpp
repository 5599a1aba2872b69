// Profile overlays: a named, partial manifest laid over an adapter's manifest
// to give the effective manifest of one use of the adapter.
//
// A profile is a generic TOML value whose keys mirror the manifest's own
// (`adapter`, `shell`, `hints`, ...). Shipped profiles live in the manifest's
// `profiles` map; local ones are files the adapter registry reads. The overlay
// writes the base manifest back as a generic table, deep-merges the profile
// into it (tables merge key by key, everything else is replaced whole, no key
// is ever removed), reads the result back, empties its `profiles`, validates
// it and checks the consent floors: a profile may make the shell's approval
// policy stricter, never laxer.
//
// Everything here is a pure function of its inputs: the base is never
// changed, nothing is cached, and any thread may call any of it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/runtime/manifest.hpp"
#include "kiv/runtime/toml.hpp"

namespace kiv::runtime {

// An adapter reference split at its first ':' ("name" or "name:profile").
// Everything after that colon, further colons included, is the profile name;
// a reference ending in ':' has an empty (present) profile name.
struct AdapterReference {
  std::string adapter;
  std::optional<std::string> profile;
  friend bool operator==(const AdapterReference&, const AdapterReference&) = default;
};

AdapterReference split_ref(std::string_view reference);

// The overlay merged into the base: two tables merge key by key, recursively;
// otherwise the overlay's value replaces the base's whole (arrays are never
// joined). Keys of the base are never removed.
toml::Value merge_tables(const toml::Value& base, const toml::Value& overlay);

// The effective manifest of `base` with `overlay` laid over it. Errors, in
// the order the steps run: `Validation` "profile base serialize failed: ..."
// (the base holds an integer TOML cannot write), `Parse` (the merged value is
// no manifest document, e.g. the overlay is not a table), `Validation` of the
// manifest rules, then of the consent floors.
[[nodiscard]] std::expected<Manifest, ManifestError> apply_profile(const Manifest& base,
                                                                   const toml::Value& overlay);

// `apply_profile` with the manifest's own shipped profile `name` (matched
// exactly); `UnknownProfile` when it ships none of that name.
[[nodiscard]] std::expected<Manifest, ManifestError> apply_named_profile(const Manifest& manifest,
                                                                         std::string_view name);

// The effective shell's `require_approval` and then its `over_cap` must be at
// least as strict as the base's; passes when either side has no [shell].
[[nodiscard]] std::expected<void, ManifestError> check_consent_floors(const Manifest& base,
                                                                      const Manifest& effective);

// The path of a `[strings]` file pointer: a table whose only entry is "file"
// holding a string. Anything else is no pointer. The view points into `value`.
std::optional<std::string_view> string_file_pointer(const toml::Value& value);

}  // namespace kiv::runtime
