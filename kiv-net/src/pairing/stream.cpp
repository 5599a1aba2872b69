/*
 * Binds the pairing frame functions to one endpoint stream: each method wraps the stream's read or
 * write in a lambda and passes it on, and ending the stream is an empty write with the finish flag
 * set.
 */
#include "kiv/net/pairing/stream.hpp"

#include "kiv/net/endpoint_asio.hpp"
#include "kiv/net/pairing/wire_io.hpp"

namespace kiv::net::pairing {

asio::awaitable<WireResult<PairFrame>> PairStream::read_frame() {
  auto read = [this](std::size_t n) { return read_exact(endpoint_, stream_, n, rest_); };
  co_return co_await read_frame_bytes(read);
}

asio::awaitable<WireResult<void>> PairStream::write_frame(crypto::Bytes body) {
  auto write = [this](crypto::ByteView b) {
    // The viewed bytes are copied into an owned buffer, so the pending write does not depend on
    // the view staying valid.
    return async_write(endpoint_, stream_, Bytes(b.begin(), b.end()), false, asio::use_awaitable);
  };
  co_return co_await write_frame_bytes(write, std::move(body));
}

asio::awaitable<WireResult<void>> PairStream::send_abort(AbortCode code, std::uint64_t value) {
  auto write = [this](crypto::ByteView b) {
    return async_write(endpoint_, stream_, Bytes(b.begin(), b.end()), false, asio::use_awaitable);
  };
  auto finish = [this] { return this->finish(); };
  co_return co_await pairing::send_abort(write, finish, code, value);
}

asio::awaitable<Result<void>> PairStream::finish() {
  co_return co_await async_write(endpoint_, stream_, Bytes{}, true, asio::use_awaitable);
}

}  // namespace kiv::net::pairing
