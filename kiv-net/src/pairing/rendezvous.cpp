/*
 * Lets two sides that share a name and a step number find each other. Both hash the pair into a
 * value and derive a node identity from it; the holder binds an endpoint under that identity and
 * answers probes with an address as length-prefixed JSON. The finder derives the identities for
 * the neighbouring steps too, probes them in parallel, and dials the address from the first good
 * reply. The tasks of one serve or one find run on a common strand, which guards their shared
 * state.
 */
#include "kiv/net/pairing/rendezvous.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/redirect_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>

#include "kiv/base/crypto.hpp"
#include "kiv/base/json.hpp"
#include "kiv/net/endpoint_asio.hpp"
#include "kiv/net/pairing/stream.hpp"

namespace kiv::net::pairing {

using namespace asio::experimental::awaitable_operators;

namespace {

std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

// The first byte takes a shift of 56 and the last a shift of 0, so the bytes hashed are the same
// on every machine.
std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

MeetError protocol(std::string text) { return MeetError::protocol(std::move(text)); }

// Needs a non-null pointer; rethrowing is the way to reach the exception's text.
std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The holder's reply: the address's JSON behind its u32 big-endian length,
// made once for every probe of a step.
Bytes reply_bytes(const EndpointAddr& addr) {
  auto text = json::to_compact(endpoint_addr_to_json(addr));
  // A text of 300 bytes gets the prefix 0, 0, 1, 44 and makes a reply of 304 bytes. meet_probe()
  // reads this same layout.
  auto len = be32(static_cast<std::uint32_t>(text.size()));
  Bytes out(len.size() + text.size());
  std::copy(len.begin(), len.end(), out.begin());
  std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(len.size()));
  return out;
}

// One probe on an incoming connection: accept, take the stream, read the
// probe, answer, finish, and wait for the finder to close.
asio::awaitable<MeetResult<void>> answer_connection(Endpoint meet, Incoming in, Bytes reply) {
  // Our accept is the handshake: its failure is the connection's.
  auto conn = co_await async_accept(meet, in, asio::use_awaitable);
  if (!conn) co_return std::unexpected(protocol(fmt::format("connecting: {}", conn.error().message())));
  auto stream = co_await async_accept_bi(meet, *conn, asio::use_awaitable);
  if (!stream) co_return std::unexpected(protocol(fmt::format("accept_bi: {}", stream.error().message())));
  // Returns once the finder has ended its side of the stream, which is why meet_probe() finishes
  // its side before waiting for the reply.
  auto probe = co_await read_to_end(meet, *stream, MEET_MAX_BYTES);
  if (!probe) co_return std::unexpected(protocol(fmt::format("read probe: {}", probe.error().message())));
  // The reply and the end of the stream go in one write: the finder closes
  // as soon as it has the reply, so a finish sent after it could find the
  // connection gone and report a probe that was answered as failed.
  auto wrote = co_await async_write(meet, *stream, std::move(reply), true, asio::use_awaitable);
  if (!wrote) co_return std::unexpected(protocol(fmt::format("write addr: {}", wrote.error().message())));
  (void)co_await async_closed(meet, *conn, asio::use_awaitable);
  co_return MeetResult<void>{};
}

// The same within `limit` of taking the connection; a finder that has not
// closed by then is cut off (dropping the connection closes it).
asio::awaitable<MeetResult<void>> answer_bounded(Endpoint meet, Incoming in, Bytes reply,
                                                 std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first side to finish cancels the other. A failed answer is an ordinary value here, not an
  // exception, so it ends the race at once instead of running into the timer.
  auto r = co_await (answer_connection(meet, std::move(in), std::move(reply)) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::unexpected(protocol("probe answer timed out"));
  co_return std::get<0>(std::move(r));
}

// Probes under way on one meet endpoint, on the serving strand.
struct ServeState {
  explicit ServeState(const asio::any_io_executor& ex) : wake(ex) {}
  std::size_t active = 0;
  asio::steady_timer wake;  // cancelled whenever a probe ends
};

// Uses the timer as a condition variable: it never expires, and cancelling it ends the wait, with
// the error code caught rather than thrown. A cancel that comes while nobody waits is lost, so
// callers check the count in a loop; on the strand nothing can change between that check and the
// wait.
asio::awaitable<void> wait_for_change(const std::shared_ptr<ServeState>& state) {
  state->wake.expires_at(asio::steady_timer::time_point::max());
  asio::error_code ec;
  co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Accepts connections until the endpoint yields no more, answering at most `cap` of them at a
// time. At the cap it stops taking new ones until a probe ends.
asio::awaitable<MeetError> serve_loop(Endpoint meet, Bytes reply, MeetReport report, MeetLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<ServeState>(ex);
  // At least 1: with 0 the loop would wait for a probe to end when none had been started.
  const std::size_t cap = std::max<std::size_t>(limits.max_probes, 1);
  for (;;) {
    while (state->active >= cap) co_await wait_for_change(state);
    auto in = co_await async_accept_incoming(meet, asio::use_awaitable);
    if (!in) break;
    // Counted before the task is spawned, so the next pass of the loop already sees it.
    ++state->active;
    // Each task gets its own copy of the reply, because the write consumes it.
    asio::co_spawn(ex, answer_bounded(meet, std::move(*in), reply, limits.answer_timeout),
                   [state, report](std::exception_ptr e, MeetResult<void> r) {
                     --state->active;
                     state->wake.cancel();
                     // An exception becomes a protocol error, so the report sees one form of
                     // failure.
                     if (e) r = std::unexpected(protocol(fmt::format("probe task: {}", exception_text(e))));
                     if (report) report(r);
                   });
  }
  while (state->active > 0) co_await wait_for_change(state);
  // The tasks still open were waited for above, so their reports come before this result.
  co_return MeetError::endpoint_closed();
}

// The limit covers the whole probe, from the dial to the decoded address.
asio::awaitable<MeetResult<EndpointAddr>> probe_bounded(Endpoint main, PublicKey id, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (meet_probe(main, id) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::unexpected(protocol("meet probe timed out"));
  co_return std::get<0>(std::move(r));
}

using ProbeOutcome = MeetResult<EndpointAddr>;

// The probes of one find: their results, and a way to abandon them. Owned
// jointly by the find and the probe tasks, which may end after it.
struct FindState {
  // Room for one result from each of the three probes, so a task that ends after the find has
  // returned can still deliver without a receiver.
  explicit FindState(const asio::any_io_executor& ex) : results(ex, 3) {}
  asio::experimental::channel<void(asio::error_code, ProbeOutcome)> results;
  // One signal per probe, since a slot holds a single handler. Each task's completion handler
  // shares ownership of the state, which keeps the signals alive as long as the tasks that use
  // them.
  std::array<asio::cancellation_signal, 3> abandon;
};

// The winner is the first good reply to arrive, whatever its place in the window. If all probes
// fail, the error that arrived last is returned.
asio::awaitable<MeetResult<Connection>> find_on_strand(Endpoint main, std::string name, std::uint64_t step,
                                                       MeetLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<FindState>(ex);
  auto window = rendezvous_window(name, step);
  MeetError last = protocol("rendezvous window empty");
  std::size_t started = 0;
  for (std::size_t i = 0; i < window.size(); ++i) {
    auto identity = rendezvous_id(window[i]);
    PublicKey id = identity.public_key().to_bytes();
    if (!crypto::ed25519_is_valid_point(id)) {
      // Probes already started for earlier entries are of no use now, so they are abandoned before
      // the error goes out.
      for (std::size_t j = 0; j < started; ++j) state->abandon[j].emit(asio::cancellation_type::terminal);
      co_return std::unexpected(protocol(fmt::format("derived id invalid: {}", key_hex(id))));
    }
    asio::co_spawn(ex, probe_bounded(main, id, limits.probe_timeout),
                   asio::bind_cancellation_slot(state->abandon[i].slot(),
                                                [state](std::exception_ptr e, ProbeOutcome r) {
                                                  // A probe that ends by exception, as a cancelled one
                                                  // may, still delivers an outcome. The loop below
                                                  // counts on exactly one per started probe.
                                                  if (e)
                                                    r = std::unexpected(protocol(
                                                        fmt::format("probe task: {}", exception_text(e))));
                                                  (void)state->results.try_send(asio::error_code{}, std::move(r));
                                                }));
    ++started;
  }
  for (std::size_t got = 0; got < started; ++got) {
    asio::error_code ec;
    auto outcome = co_await state->results.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (!outcome) {
      last = std::move(outcome.error());
      continue;
    }
    // The remaining probes are abandoned before the dial rather than left to run out their time
    // limit.
    for (auto& signal : state->abandon) signal.emit(asio::cancellation_type::terminal);
    // This dial decides the find: if it fails, the error is returned and no other reply is tried.
    // It asks for PAIR_ALPN, while the probes used MEET_ALPN.
    auto conn = co_await async_dial(main, std::move(*outcome), std::string(PAIR_ALPN), asio::use_awaitable);
    if (!conn) co_return std::unexpected(MeetError::from_endpoint(conn.error()));
    co_return *conn;
  }
  co_return std::unexpected(last);
}

}  // namespace

std::string MeetError::to_string() const {
  if (kind == Kind::Endpoint) return "rendezvous meet: " + endpoint.message();
  return "rendezvous meet protocol error: " + text;
}

// The name goes in behind its length and the step as eight fixed bytes, so different pairs give
// different input. Holder and finder must agree on this layout to the byte, or they derive
// different identities and never meet.
RendezvousValue rendezvous_value(std::string_view name, std::uint64_t step) {
  crypto::Sha256 h;
  h.update(crypto::bytes_of(kRendezvousLabel));
  h.update(be32(static_cast<std::uint32_t>(name.size())));
  h.update(crypto::bytes_of(name));
  h.update(be64(step));
  return h.finish();
}

// Step 7 gives the values for 6, 7 and 8, so the two sides may be one step apart. At either end of
// the range the step is repeated instead of wrapping: step 0 gives 0, 0 and 1, and the same id is
// then probed twice.
std::array<RendezvousValue, 3> rendezvous_window(std::string_view name, std::uint64_t step) {
  const std::uint64_t before = step == 0 ? 0 : step - 1;
  const std::uint64_t after = step == std::numeric_limits<std::uint64_t>::max() ? step : step + 1;
  return {rendezvous_value(name, before), rendezvous_value(name, step), rendezvous_value(name, after)};
}

// Hashes the value again under a label of its own and uses the digest as the secret key. The
// finder can derive the same secret but uses only the public key. The local copy is wiped once the
// identity is made.
proto::NodeIdentity rendezvous_id(const RendezvousValue& value) {
  crypto::Sha256 h;
  h.update(crypto::bytes_of(kRendezvousIdentLabel));
  h.update(value);
  auto secret = h.finish();
  auto identity = proto::NodeIdentity::from_secret(secret);
  crypto::wipe(secret);
  return identity;
}

// Binds for the given step alone; the tolerance for neighbouring steps lies with the finder. The
// secret, protocols and relay in the caller's options are overwritten, and the others are kept.
MeetResult<Endpoint> meet_hold(asio::io_context& context, std::string_view name, std::uint64_t step,
                               BindOptions options) {
  auto identity = rendezvous_id(rendezvous_value(name, step));
  options.secret = identity.secret_bytes();
  options.alpns = {std::string(MEET_ALPN)};
  // A meet endpoint lives for one step of the code: it allocates on no relay.
  options.relay = MeshRelay{MeshRelayKind::Disabled, {}};
  auto ep = bind_endpoint(context, std::move(options));
  if (!ep) return std::unexpected(MeetError::from_endpoint(ep.error()));
  return *ep;
}

// Answers a single connection and returns. The wait for it to arrive has no limit here;
// answer_timeout starts only once it is taken.
asio::awaitable<MeetResult<void>> meet_answer(Endpoint meet, EndpointAddr addr, MeetLimits limits) {
  auto in = co_await async_accept_incoming(meet, asio::use_awaitable);
  if (!in) co_return std::unexpected(MeetError::endpoint_closed());
  co_return co_await answer_bounded(meet, std::move(*in), reply_bytes(addr), limits.answer_timeout);
}

asio::awaitable<MeetError> meet_serve(Endpoint meet, EndpointAddr addr, MeetReport report, MeetLimits limits) {
  // One strand for the loop, its probe tasks and the reports: the count of
  // probes under way needs no lock.
  auto strand = asio::make_strand(meet.context());
  co_return co_await asio::co_spawn(strand, serve_loop(meet, reply_bytes(addr), std::move(report), limits),
                                    asio::use_awaitable);
}

asio::awaitable<MeetResult<EndpointAddr>> meet_probe(Endpoint main, PublicKey meet_id) {
  // Only the id is known at this point, so the address part stays empty and finding a path is left
  // to the endpoint.
  auto conn = co_await async_dial(main, EndpointAddr{meet_id, {}}, std::string(MEET_ALPN), asio::use_awaitable);
  if (!conn) co_return std::unexpected(MeetError::from_endpoint(conn.error()));
  auto stream = co_await async_open_bi(main, *conn, asio::use_awaitable);
  if (!stream) co_return std::unexpected(protocol(fmt::format("open_bi: {}", stream.error().message())));
  Bytes probe(1, MEET_PROBE_BYTE);
  auto wrote = co_await async_write(main, *stream, std::move(probe), false, asio::use_awaitable);
  if (!wrote) co_return std::unexpected(protocol(fmt::format("write probe: {}", wrote.error().message())));
  // An empty write with the end flag closes our sending side; the holder replies only after it has
  // seen that end.
  auto finished = co_await async_write(main, *stream, Bytes{}, true, asio::use_awaitable);
  if (!finished) co_return std::unexpected(protocol(fmt::format("finish probe: {}", finished.error().message())));
  // Handed to both reads, so that anything the first leaves in it is there for the second.
  Bytes rest;
  auto len = co_await read_exact(main, *stream, 4, rest);
  if (!len) co_return std::unexpected(protocol(fmt::format("read len: {}", len.error().message())));
  // The bytes 0, 0, 1, 44 give 256 + 44 = 300.
  const std::uint32_t n = std::uint32_t{(*len)[0]} << 24 | std::uint32_t{(*len)[1]} << 16 |
                          std::uint32_t{(*len)[2]} << 8 | std::uint32_t{(*len)[3]};
  // The length comes from the other side, so it is checked before a body of that size is read.
  if (n > MEET_MAX_BYTES) co_return std::unexpected(protocol(fmt::format("meet reply too large: {}", n)));
  auto body = co_await read_exact(main, *stream, n, rest);
  if (!body) co_return std::unexpected(protocol(fmt::format("read addr: {}", body.error().message())));
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!value) co_return std::unexpected(protocol(fmt::format("decode addr: {}", value.error().message)));
  auto addr = endpoint_addr_from_json(*value);
  if (!addr) co_return std::unexpected(protocol(fmt::format("decode addr: {}", addr.error())));
  // Closed only when the address has been decoded. The holder's answer_connection() is waiting for
  // this close and would otherwise stay until its time limit.
  conn->close(0, "met");
  co_return *addr;
}

asio::awaitable<MeetResult<Connection>> meet_find(Endpoint main, std::string name, std::uint64_t step,
                                                  MeetLimits limits) {
  // One strand for the find and its probes: the result channel is theirs alone.
  auto strand = asio::make_strand(main.context());
  co_return co_await asio::co_spawn(strand, find_on_strand(main, std::move(name), step, limits), asio::use_awaitable);
}

}  // namespace kiv::net::pairing
