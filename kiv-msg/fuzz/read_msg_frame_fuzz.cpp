// Arbitrary bytes as the stream of one inbox connection: `read_msg_frame`
// either fails with invalid data or the stream's end, or returns a message
// that writes back to exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/msg/wire.hpp"
#include "kiv/platform/memory_stream.hpp"

using namespace kiv::msg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kiv::platform::MemoryReader stream(input);
  auto frame = read_msg_frame(stream);
  if (!frame) {
    const auto kind = frame.error().kind;
    if (kind != IoErrorKind::invalid_data && kind != IoErrorKind::unexpected_eof) std::abort();
    if (frame.error().message.empty()) std::abort();
    return 0;
  }
  kiv::platform::MemoryWriter out;
  if (!write_msg_frame(out, frame->from_id, frame->body)) std::abort();
  const std::size_t used = size - stream.remaining();
  if (out.data() != input.substr(0, used)) std::abort();
  return 0;
}
