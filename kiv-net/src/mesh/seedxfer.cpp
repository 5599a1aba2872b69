/*
 * Codes the list of subnet seeds one node hands to another: a count, then subnet name, seed and
 * generation for each item, read back in that same order.
 */
#include "kiv/net/mesh/seedxfer.hpp"

#include <fmt/format.h>

#include "frame_cursor.hpp"

namespace kiv::net::mesh {

// Shows the seed's length and not its bytes, so the text can be logged without giving the seed
// away.
std::string debug_text(const SeedTransferItem& item) {
  return fmt::format("SeedTransferItem {{ subnet: {:?}, seed: <{} bytes>, generation: {} }}", item.subnet,
                     item.seed.size(), item.generation);
}

crypto::Bytes encode_seedxfer(const std::vector<SeedTransferItem>& items) {
  crypto::Bytes out;
  detail::put_u32(out, static_cast<std::uint32_t>(items.size()));
  for (const auto& item : items) {
    detail::put_text(out, item.subnet);
    detail::put_bytes(out, item.seed.data(), item.seed.size());
    detail::put_u64(out, item.generation);
  }
  return out;
}

std::optional<std::vector<SeedTransferItem>> decode_seedxfer(crypto::ByteView body) {
  detail::FrameCursor c(body);
  auto count = c.take_u32();
  if (!count) return std::nullopt;
  std::vector<SeedTransferItem> items;
  // The peer's count only bounds the loop; the first item that cannot be read refuses the whole
  // list.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto subnet = c.take_text();
    auto seed = subnet ? c.take_bytes() : std::nullopt;
    auto generation = seed ? c.take_u64() : std::nullopt;
    if (!generation) return std::nullopt;
    // The seed is a view into `body`, so it is copied to let the item outlive the frame.
    items.push_back(SeedTransferItem{std::move(*subnet), crypto::Bytes(seed->begin(), seed->end()), *generation});
  }
  if (!c.at_end()) return std::nullopt;
  return items;
}

}  // namespace kiv::net::mesh
