// Frames on the pairing stream: the length-prefixed read and write of one
// frame and the sending of `Abort`, over the two halves of a stream.
//
// The halves are given as callables, so the same code runs on a QUIC
// stream and on a test's in-memory pipe:
//   read_exact(n)   -> asio::awaitable<std::expected<crypto::Bytes, E>>:
//                      exactly n bytes; an early end of the stream is an E;
//   write_all(body) -> asio::awaitable<std::expected<void, E>>;
//   finish()        -> asio::awaitable<...>: ends the sending half;
// where E has `to_string()` or `message()`, the stream's own error text, which the pairing
// error keeps after its fixed prefix. A length outside 1..65,536 is refused
// before any body byte is read.
#pragma once

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include <string>

#include "kiv/net/pairing/wire.hpp"

namespace kiv::net::pairing {

namespace wire_detail {
template <class E>
std::string text_of(const E& e) {
  if constexpr (requires { e.to_string(); })
    return std::string(e.to_string());
  else
    return std::string(e.message());
}
}  // namespace wire_detail

// Reads one frame: 4 length bytes, the body, then `decode_frame`.
// Failures: Io "read len: {}", Protocol "frame length {} out of range",
// Io "read body: {}", then the decoder's refusals.
template <class ReadExact>
asio::awaitable<WireResult<PairFrame>> read_frame_bytes(ReadExact read_exact) {
  auto len = co_await read_exact(std::size_t{4});
  if (!len) co_return std::unexpected(PairWireError::io(fmt::format("read len: {}", wire_detail::text_of(len.error()))));
  std::array<std::uint8_t, 4> prefix{};
  for (std::size_t i = 0; i < 4; ++i) prefix[i] = (*len)[i];
  auto n = check_frame_length(prefix);
  if (!n) co_return std::unexpected(n.error());
  auto body = co_await read_exact(std::size_t{*n});
  if (!body)
    co_return std::unexpected(PairWireError::io(fmt::format("read body: {}", wire_detail::text_of(body.error()))));
  co_return decode_frame(*body);
}

// Writes the 4-byte length, then the body (taken by value: the task may
// outlive the caller's buffer). Failures: Io "write len: {}",
// Io "write body: {}".
template <class WriteAll>
asio::awaitable<WireResult<void>> write_frame_bytes(WriteAll write_all, crypto::Bytes body) {
  auto prefix = frame_length_prefix(body.size());
  auto len = co_await write_all(crypto::ByteView(prefix));
  if (!len) co_return std::unexpected(PairWireError::io(fmt::format("write len: {}", wire_detail::text_of(len.error()))));
  auto wrote = co_await write_all(crypto::ByteView(body));
  if (!wrote)
    co_return std::unexpected(PairWireError::io(fmt::format("write body: {}", wire_detail::text_of(wrote.error()))));
  co_return WireResult<void>{};
}

// Writes `Abort` (code, value) and, once written, finishes the sending half
// (how finishing ends does not matter: the frame is out). A write failure is
// that `Io` error.
template <class WriteAll, class Finish>
asio::awaitable<WireResult<void>> send_abort(WriteAll write_all, Finish finish, AbortCode code,
                                            std::uint64_t value) {
  auto body = encode_abort(static_cast<std::uint8_t>(code), value);
  auto wrote = co_await write_frame_bytes(write_all, std::move(body));
  if (!wrote) co_return wrote;
  (void)co_await finish();
  co_return WireResult<void>{};
}

}  // namespace kiv::net::pairing
