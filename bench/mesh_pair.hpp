// Two mesh endpoints (or two net hosts) on loopback in one process, as the
// benches that move bytes between them set them up: an io_context run by two
// threads, endpoints bound with no relay and no local discovery, one dialled
// connection (its handshake timed), and one stream timed from the first write
// until the receiver has read it to its end.
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "kiv/mesh/nethost.hpp"
#include "kiv/net/endpoint.hpp"
#include "kiv/net/endpoint_asio.hpp"

namespace kiv::bench {

// An io_context run by two threads for the life of the object. Endpoints
// bound on it must go before it does.
class MeshRuntime {
 public:
  MeshRuntime() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ctx_.run(); });
  }
  ~MeshRuntime() {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
  }
  MeshRuntime(const MeshRuntime&) = delete;
  MeshRuntime& operator=(const MeshRuntime&) = delete;

  asio::io_context& ctx() { return ctx_; }

  // Runs `a` on the runtime and waits for its result.
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(ctx_, std::move(a), asio::use_future).get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::vector<std::thread> threads_;
};

// An endpoint on loopback that speaks the mesh protocol, with no relay and no
// local discovery; its secret is `seed` in every byte.
inline net::BindOptions loopback_options(std::uint8_t seed) {
  net::BindOptions o;
  o.secret.fill(seed);
  o.alpns = {std::string(net::kMeshAlpn)};
  o.relay.kind = net::MeshRelayKind::Disabled;
  o.skip_local_discovery = true;
  o.bind = net::MeshBind::loopback();
  return o;
}

inline net::Endpoint bind_or_abort(asio::io_context& ctx, const net::BindOptions& o) {
  auto bound = net::bind_endpoint(ctx, o);
  if (!bound) std::abort();
  return std::move(*bound);
}

inline net::Endpoint bind_loopback(asio::io_context& ctx, std::uint8_t seed) {
  return bind_or_abort(ctx, loopback_options(seed));
}

inline asio::awaitable<net::Connection> accept_one(net::Endpoint b) {
  auto in = co_await net::async_accept_incoming(b, asio::use_awaitable);
  if (!in) std::abort();
  auto c = co_await net::async_accept(b, *in, asio::use_awaitable);
  if (!c) std::abort();
  co_return std::move(*c);
}

// Both ends of one connection, and how long the dial took.
struct Dialled {
  net::Connection out;  // on the dialling endpoint
  net::Connection in;   // on the accepting one
  double dial_ms = 0;
};

// Dials `b` from `a` at the address `to` (all of b's own address, or a part
// of it that picks a path) while `b` accepts.
inline Dialled dial(MeshRuntime& rt, const net::Endpoint& a, const net::Endpoint& b, net::EndpointAddr to) {
  auto accepted = asio::co_spawn(rt.ctx(), accept_one(b), asio::use_future);
  const auto start = std::chrono::steady_clock::now();
  auto dialled = rt.run(net::async_dial_mesh(a, std::move(to), asio::use_awaitable));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!dialled) std::abort();
  return Dialled{std::move(*dialled), accepted.get(), ms};
}

// `bytes` cut into pieces of `size` (the last one shorter when it does not
// divide evenly).
inline std::vector<std::span<const std::uint8_t>> pieces_of(std::span<const std::uint8_t> bytes, std::size_t size) {
  std::vector<std::span<const std::uint8_t>> out;
  for (std::size_t at = 0; at < bytes.size(); at += size) out.push_back(bytes.subspan(at, std::min(size, bytes.size() - at)));
  return out;
}

// Writes `pieces` from `a` on one new stream of `link`, one write each and
// the last one finishing the stream, while `b` reads the stream to its end,
// handing every chunk to `on_chunk` and calling `on_end` once it has ended.
// Returns the seconds from the first write to the return of `on_end`; aborts
// unless `b` read every byte.
template <class OnChunk, class OnEnd>
double stream_seconds(MeshRuntime& rt, const net::Endpoint& a, const net::Endpoint& b, const Dialled& link,
                      std::span<const std::span<const std::uint8_t>> pieces, OnChunk on_chunk, OnEnd on_end) {
  std::size_t expected = 0;
  for (auto p : pieces) expected += p.size();
  auto send = [&]() -> asio::awaitable<void> {
    auto s = co_await net::async_open_bi(a, link.out, asio::use_awaitable);
    if (!s) std::abort();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      auto write = net::async_write(a, *s, net::Bytes(pieces[i].begin(), pieces[i].end()), i + 1 == pieces.size(),
                                    asio::use_awaitable);
      auto written = co_await std::move(write);
      if (!written) std::abort();
    }
  };
  auto receive = [&]() -> asio::awaitable<std::size_t> {
    auto s = co_await net::async_accept_bi(b, link.in, asio::use_awaitable);
    if (!s) std::abort();
    std::size_t n = 0;
    for (;;) {
      auto r = co_await net::async_read(b, *s, asio::use_awaitable);
      if (!r || !*r) break;
      on_chunk(std::span<const std::uint8_t>(**r));
      n += (*r)->size();
    }
    on_end();
    co_return n;
  };
  const auto start = std::chrono::steady_clock::now();
  auto sender = asio::co_spawn(rt.ctx(), send(), asio::use_future);
  const auto got = rt.run(receive());
  sender.get();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (got != expected) std::abort();
  return secs;
}

// The same, with the received bytes only counted.
inline double stream_seconds(MeshRuntime& rt, const net::Endpoint& a, const net::Endpoint& b, const Dialled& link,
                             std::span<const std::span<const std::uint8_t>> pieces) {
  return stream_seconds(rt, a, b, link, pieces, [](std::span<const std::uint8_t>) {}, [] {});
}

// The `pct` percentile of `samples` (nearest rank, from below).
inline double percentile(std::vector<double> samples, std::size_t pct) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * pct / 100)];
}

// A net host on loopback with no relay and no local discovery, whose node
// secret is `seed` in every byte; `secrets` null runs no seed proof.
inline std::shared_ptr<mesh::NetHost> loopback_host(std::uint8_t seed,
                                                    std::shared_ptr<trust::SubnetSecretSource> secrets = nullptr) {
  proto::NodeIdentity::Secret s{};
  s.fill(seed);
  auto started = mesh::NetHost::start(mesh::NetHostConfig{
      .relay = net::MeshRelay{net::MeshRelayKind::Disabled, {}},
      .identity = proto::NodeIdentity::from_secret(s),
      .secrets_source = std::move(secrets),
      .bind = mesh::BindMode::loopback_only(),
      .no_local_discovery = true,
  });
  if (!started) std::abort();
  return *started;
}

}  // namespace kiv::bench
