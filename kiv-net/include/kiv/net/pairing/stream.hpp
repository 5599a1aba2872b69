// The pairing stream on the mesh endpoint: one bidirectional QUIC stream of
// a connection with ALPN "kiv-core/pair/0", read and written one frame at a
// time through the frame I/O of kiv/net/pairing/wire_io.hpp.
//
// Callers may rely on:
//   - a frame is read whatever the chunks the transport delivers it in;
//     bytes that arrive past a frame stay for the next read, and at most
//     one frame body (65,536 bytes) plus one transport chunk is held;
//   - errors keep the endpoint's own text after the frame I/O's fixed
//     prefix ("read len: ", "write body: ", ...);
//   - nothing here waits without end on its own account, but a silent peer
//     holds a read as long as the connection lives: the ceremony bounds
//     its whole run.
// One reader and one writer at a time, both the ceremony's; the object must
// outlive every operation started on it.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "kiv/net/endpoint.hpp"
#include "kiv/net/pairing/wire.hpp"

namespace kiv::net::pairing {

// The ALPN of pairing connections.
inline constexpr std::string_view PAIR_ALPN = "kiv-core/pair/0";

class PairStream {
 public:
  PairStream(Endpoint endpoint, Stream stream) : endpoint_(std::move(endpoint)), stream_(std::move(stream)) {}

  const Stream& stream() const { return stream_; }

  // `read_frame_bytes` on the receiving half.
  [[nodiscard]] asio::awaitable<WireResult<PairFrame>> read_frame();
  // `write_frame_bytes` of one body on the sending half.
  [[nodiscard]] asio::awaitable<WireResult<void>> write_frame(crypto::Bytes body);
  // `send_abort`: the `Abort` frame, then the end of the sending half.
  [[nodiscard]] asio::awaitable<WireResult<void>> send_abort(AbortCode code, std::uint64_t value);
  // Ends the sending half.
  [[nodiscard]] asio::awaitable<Result<void>> finish();

 private:
  Endpoint endpoint_;
  Stream stream_;
  Bytes rest_;  // bytes read past the last frame
};

}  // namespace kiv::net::pairing
