// Arbitrary text through the registry document reader: never a crash, and a
// readable document writes and reads back to an equal registry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/net/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reg = kiv::net::read_registry(text);
  if (!reg) return 0;
  auto again = kiv::net::read_registry(kiv::json::to_compact(reg->to_json()));
  if (!again || !(*again == *reg)) std::abort();
  (void)reg->live_resources([](std::string_view) { return false; });
  (void)reg->evict_rows_where([](std::string_view node) { return node.size() % 2 == 0; });
  return 0;
}
