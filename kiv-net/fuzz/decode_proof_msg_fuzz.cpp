// Arbitrary frames through the seed-proof message decoder: never a crash,
// and whatever decodes encodes back to exactly the same bytes (the format
// has one encoding per message).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kiv/net/mesh/seedproof.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::crypto::ByteView frame(data, size);
  auto msg = kiv::net::mesh::decode_proof_msg(frame);
  if (!msg) return 0;
  auto bytes = kiv::net::mesh::encode_proof_msg(*msg);
  if (bytes.size() != size || !std::equal(bytes.begin(), bytes.end(), frame.begin())) std::abort();
  return 0;
}
