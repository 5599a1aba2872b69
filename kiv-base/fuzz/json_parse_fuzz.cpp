// Arbitrary bytes through the strict JSON decoder and back out: never a
// crash, and whatever parses writes and re-parses to an equal value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto mode : {kiv::json::Duplicates::refuse, kiv::json::Duplicates::keep_last}) {
    auto value = kiv::json::parse(text, mode);
    if (!value) continue;
    auto again = kiv::json::parse(kiv::json::to_compact(*value), mode);
    if (!again || !kiv::json::equal_ignoring_order(*value, *again)) std::abort();
    (void)kiv::json::parse(kiv::json::to_pretty(*value), mode);
  }
  return 0;
}
