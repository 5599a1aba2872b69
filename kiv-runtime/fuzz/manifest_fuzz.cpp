// Arbitrary text through the manifest reader: never a crash, and every
// manifest that parses writes, reads back (from the generic value and from
// its text) and validates to an equal manifest. Any document the TOML
// facility reads also survives its own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/runtime/manifest.hpp"
#include "kiv/runtime/toml.hpp"

using kiv::runtime::Manifest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto document = kiv::toml::parse(text)) {
    auto again = kiv::toml::parse(kiv::toml::to_text(*document));
    if (!again || kiv::toml::Value(*again) != kiv::toml::Value(*document)) std::abort();
  }

  auto manifest = Manifest::parse(text);
  if (!manifest) {
    (void)manifest.error().to_string();
    return 0;
  }
  // Everything read from text fits TOML's integers, so writing cannot fail.
  auto written = manifest->to_value();
  if (!written) std::abort();
  auto back = Manifest::read(kiv::toml::Value(*written));
  if (!back || *back != *manifest || !back->validate()) std::abort();
  auto reparsed = Manifest::parse(kiv::toml::to_text(*written));
  if (!reparsed || *reparsed != *manifest) std::abort();
  return 0;
}
