// Arbitrary bodies through the pairing frame decoder: never a crash, and
// whatever decodes survives its own encoder (decode, encode, decode gives
// the same frame; the bytes may differ, since bytes after a frame's last
// field are ignored and any non-zero `Done` byte reads as true).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kiv/net/pairing/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kiv::crypto::ByteView body(data, size);
  auto frame = kiv::net::pairing::decode_frame(body);
  if (!frame) return 0;
  auto again = kiv::net::pairing::decode_frame(kiv::net::pairing::encode_frame(*frame));
  if (!again || !(*again == *frame)) std::abort();
  return 0;
}
