// Seed transfer: the frame in which a node hands a peer that missed a seed
// rotation the current seed of a subnet, after their seed proof.
//
//   u32 item count, then per item: subnet (text), seed (bytes, any length
//   here), generation (u64: the epoch under which the seed is current).
// Integers are big-endian; texts and byte strings carry a u32 length and
// texts must be UTF-8. No items is the 4 bytes 00 00 00 00.
//
// `decode_seedxfer` is strict: a short take, a subnet that is not UTF-8 or
// any byte after the last item refuses the whole frame; it reserves nothing
// on the word of a count. Whether a seed is taken is the receiver's rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/base/crypto.hpp"
#include "kiv/base/record.hpp"

namespace kiv::net::mesh {

struct SeedTransferItem {
  std::string subnet;
  crypto::Bytes seed;
  std::uint64_t generation = 0;
  friend bool operator==(const SeedTransferItem&, const SeedTransferItem&) = default;
};

// The debug form names the seed's length only: seeds stay out of logs.
std::string debug_text(const SeedTransferItem& item);

crypto::Bytes encode_seedxfer(const std::vector<SeedTransferItem>& items);
std::optional<std::vector<SeedTransferItem>> decode_seedxfer(crypto::ByteView body);

}  // namespace kiv::net::mesh

namespace kiv::record {

template <>
struct Record<net::mesh::SeedTransferItem> {
  using R = net::mesh::SeedTransferItem;
  static constexpr std::string_view name = "SeedTransferItem";
  static constexpr auto fields = std::tuple{required("subnet", &R::subnet), required("seed", &R::seed),
                                            required("generation", &R::generation)};
};

}  // namespace kiv::record
