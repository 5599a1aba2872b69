// Arbitrary bytes as a local IPC stream: frames are read until the first
// error; every envelope read must write back and read again unchanged, a
// hello payload goes through the handshake test, and the client's reading of
// each body (with its fast path for "output") must equal the full decoder's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/ipc/codec.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/msg.hpp"

using namespace kiv::ipc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BufferReader stream(std::string_view(reinterpret_cast<const char*>(data), size));
  for (;;) {
    auto body = read_frame_body(stream);
    if (!body) {
      const auto kind = body.error().kind;
      if (kind != IoErrorKind::invalid_data && kind != IoErrorKind::unexpected_eof) std::abort();
      return 0;
    }
    auto envelope = decode_envelope(*body);
    auto event = decode_event(*body);
    if (!envelope) {
      if (event || event.error().message != envelope.error().message) std::abort();
      return 0;
    }
    if (event != decode_event(*envelope)) std::abort();

    BufferWriter out;
    if (!write_frame(out, *envelope)) std::abort();  // whatever was read can be written
    BufferReader again(out.data());
    auto back = read_frame(again);
    if (!back || !(*back == *envelope) || again.remaining() != 0) std::abort();

    if (envelope->kind == HELLO_KIND) {
      if (auto hello = Hello::from_json(envelope->payload)) {
        auto accepted = accept_hello(*hello, Role::Brain);
        const bool want = hello->protocol_version >= MIN_SUPPORTED_VERSION && hello->role == Role::Brain;
        if (accepted.has_value() != want) std::abort();
        if (!accepted && accepted.error().message().empty()) std::abort();
      }
    }
  }
}
