// Asio face of the endpoint: every asynchronous operation of endpoint.hpp as
// an Asio initiating function, so callers can `co_await` it
// (`asio::use_awaitable`), bound it with a timer (`asio::experimental::
// awaitable_operators`, `cancel_after`-style cancellation slots) or use any
// other completion token. Cancellation through the handler's slot cancels
// the operation (a dial closes its attempt, a write takes back its unsent
// bytes). Completions run on the handler's associated executor.
//
// This header includes Asio (and through it operating-system headers); code
// that does not use Asio includes only endpoint.hpp.
#pragma once

#include <asio.hpp>

#include <optional>
#include <utility>

#include "kiv/net/endpoint.hpp"

namespace kiv::net {

namespace asio_detail {

template <class T, class Token, class Start>
auto initiate(asio::io_context& ctx, Token&& token, Start start) {
  return asio::async_initiate<Token, void(T)>(
      [&ctx](auto handler, Start start) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, ctx.get_executor());
        auto work = asio::make_work_guard(ex);
        Pending p = start([h = std::move(handler), ex, w = std::move(work)](T value) mutable {
          asio::dispatch(ex, [h = std::move(h), v = std::move(value)]() mutable {
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(std::move(v));
          });
        });
        if (slot.is_connected()) slot.assign([p](asio::cancellation_type) { p.cancel(); });
      },
      token, std::move(start));
}

}  // namespace asio_detail

template <class Token>
auto async_dial(const Endpoint& ep, EndpointAddr addr, std::string alpn, Token&& token) {
  using T = std::expected<Connection, EndpointError>;
  return asio_detail::initiate<T>(ep.context(), std::forward<Token>(token),
                                  [ep, addr = std::move(addr), alpn = std::move(alpn)](auto cb) mutable {
                                    return ep.dial(std::move(addr), std::move(alpn), std::move(cb));
                                  });
}

template <class Token>
auto async_dial_mesh(const Endpoint& ep, EndpointAddr addr, Token&& token) {
  return async_dial(ep, std::move(addr), std::string(kMeshAlpn), std::forward<Token>(token));
}

template <class Token>
auto async_accept_incoming(const Endpoint& ep, Token&& token) {
  return asio_detail::initiate<std::optional<Incoming>>(
      ep.context(), std::forward<Token>(token),
      [ep](auto cb) { return ep.accept_incoming(std::move(cb)); });
}

template <class Token>
auto async_accept(const Endpoint& ep, const Incoming& in, Token&& token) {
  return asio_detail::initiate<Result<Connection>>(
      ep.context(), std::forward<Token>(token), [in](auto cb) { return in.accept(std::move(cb)); });
}

template <class Token>
auto async_admit(const Endpoint& ep, const Connection& c, Token&& token) {
  return asio_detail::initiate<bool>(ep.context(), std::forward<Token>(token),
                                     [c](auto cb) { return c.admit(std::move(cb)); });
}

template <class Token>
auto async_open_bi(const Endpoint& ep, const Connection& c, Token&& token) {
  return asio_detail::initiate<Result<Stream>>(
      ep.context(), std::forward<Token>(token), [c](auto cb) { return c.open_bi(std::move(cb)); });
}

template <class Token>
auto async_accept_bi(const Endpoint& ep, const Connection& c, Token&& token) {
  return asio_detail::initiate<Result<Stream>>(
      ep.context(), std::forward<Token>(token), [c](auto cb) { return c.accept_bi(std::move(cb)); });
}

template <class Token>
auto async_closed(const Endpoint& ep, const Connection& c, Token&& token) {
  return asio_detail::initiate<NetError>(ep.context(), std::forward<Token>(token),
                                         [c](auto cb) { return c.closed(std::move(cb)); });
}

template <class Token>
auto async_read(const Endpoint& ep, const Stream& s, Token&& token) {
  return asio_detail::initiate<Result<std::optional<Bytes>>>(
      ep.context(), std::forward<Token>(token), [s](auto cb) { return s.read(std::move(cb)); });
}

template <class Token>
auto async_write(const Endpoint& ep, const Stream& s, Bytes data, bool finish, Token&& token) {
  return asio_detail::initiate<Result<void>>(
      ep.context(), std::forward<Token>(token),
      [s, d = std::move(data), finish](auto cb) mutable {
        return s.write(std::move(d), finish, std::move(cb));
      });
}

// Reads to the end of the stream, failing when more than `limit` bytes come.
inline asio::awaitable<Result<Bytes>> read_to_end(const Endpoint& ep, const Stream& s,
                                                  std::size_t limit) {
  Bytes all;
  for (;;) {
    auto r = co_await async_read(ep, s, asio::use_awaitable);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return all;
    if (all.size() + (*r)->size() > limit)
      co_return std::unexpected(NetError{NetError::Kind::TransportError, 0,
                                         "stream longer than " + std::to_string(limit) + " bytes"});
    all.insert(all.end(), (*r)->begin(), (*r)->end());
  }
}

// Reads exactly `n` bytes (an early end of the stream is an error); bytes
// past `n` in the last chunk are handed back in `rest`.
inline asio::awaitable<Result<Bytes>> read_exact(const Endpoint& ep, const Stream& s, std::size_t n,
                                                 Bytes& rest) {
  Bytes out = std::move(rest);
  rest.clear();
  while (out.size() < n) {
    auto r = co_await async_read(ep, s, asio::use_awaitable);
    if (!r) co_return std::unexpected(r.error());
    if (!*r)
      co_return std::unexpected(NetError{NetError::Kind::TransportError, 0, "stream ended early"});
    out.insert(out.end(), (*r)->begin(), (*r)->end());
  }
  rest.assign(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
  out.resize(n);
  co_return out;
}

}  // namespace kiv::net
