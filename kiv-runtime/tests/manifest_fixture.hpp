// Shared by the manifest tests: readable failure output and small documents.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "kiv/runtime/manifest.hpp"

namespace kiv::runtime {

inline void PrintTo(const Manifest& m, std::ostream* os) { *os << debug_form(m); }
inline void PrintTo(const Adapter& m, std::ostream* os) { *os << debug_form(m); }
inline void PrintTo(const Session& m, std::ostream* os) { *os << debug_form(m); }
inline void PrintTo(const SessionRole& m, std::ostream* os) { *os << debug_form(m); }
inline void PrintTo(const Shell& m, std::ostream* os) { *os << debug_form(m); }
inline void PrintTo(const ManifestError& e, std::ostream* os) { *os << e.debug(); }

namespace testing {

// The adapter table of the smallest valid harness manifest.
inline constexpr std::string_view kMinimalAdapter =
    "[adapter]\n"
    "name = \"h\"\n"
    "kind = \"harness\"\n"
    "version = \"1\"\n"
    "min_kiv_core_version = \"0\"\n";

inline constexpr std::string_view kShellAdapter =
    "[adapter]\n"
    "name = \"s\"\n"
    "kind = \"shell\"\n"
    "version = \"1\"\n"
    "min_kiv_core_version = \"0\"\n";

// The minimal harness manifest followed by `rest`. Plain keys in `rest`
// belong to the [adapter] table unless `rest` opens a table header first.
inline std::string harness(std::string_view rest = {}) {
  return std::string(kMinimalAdapter) + std::string(rest);
}

// A shell adapter whose [shell] table is `shell_body` (after the header),
// followed by `rest`.
inline std::string shell(std::string_view shell_body, std::string_view rest = {}) {
  return std::string(kShellAdapter) + "[shell]\n" + std::string(shell_body) + std::string(rest);
}

// The manifest, or the display text of its error.
struct Outcome {
  std::optional<Manifest> manifest;
  std::string error;
};

inline Outcome parse_text(std::string_view text) {
  auto m = Manifest::parse(text);
  if (m) return {std::move(*m), {}};
  return {std::nullopt, m.error().to_string()};
}

// The minimal harness manifest as a record built in code.
inline Manifest minimal_record() {
  Manifest m;
  m.adapter.name = "h";
  m.adapter.version = "1";
  m.adapter.min_kiv_core_version = "0";
  return m;
}

}  // namespace testing
}  // namespace kiv::runtime
