// A mesh endpoint in a process of its own, for the tests and benchmarks that
// put peers into other network namespaces. One line per event on standard
// output; times are steady-clock nanoseconds (one clock for every process of
// the machine).
//
//   serve SECRET_HEX [loopback]
//                         bind on all interfaces (on loopback alone with "loopback"),
//                         print "ready ID BIND_NS ADDR_JSON", accept connections
//                         until standard input ends
//   dial ID_HEX           bind, dial the id alone, print "ok REMOTE_ID REMOTE_ADDR_JSON NS"
//                         or "fail MESSAGE"; exit 0 or 1
//   dial-lines            bind, print "ready", then dial each id read from standard
//                         input and print the result line of `dial` for each
//   forge ID_HEX ADDR_JSON
//                         a hostile neighbour: announce ID with the addresses of
//                         ADDR_JSON (someone else's, as many as given, 16 to a
//                         message) every second and answer every query at once,
//                         print "ready" after the second announcement, go on
//                         until standard input ends
//   flood RATE            a hostile neighbour: send RATE discovery queries a
//                         second to the group, print "ready" after the first
//                         second, go on until standard input ends
//
// Hostile peers (a stranger without a seed), bound to BIND_IP (a loopback
// address such as 127.0.0.2, a source apart from the daemons on 127.0.0.1):
//   flood never-read|stall N ADDR_JSON BIND_IP
//                         start N handshakes to ADDR_JSON: `never-read` never reads
//                         the answer (nor the Retry), `stall` follows the Retry and
//                         then goes silent; print "sent N" once every attempt has
//                         sent its last packet, then wait for the end of standard input
//   unproven ADDR_JSON BIND_IP
//                         complete a handshake, open a stream and send 1 MiB on it
//                         (a frame header of 65,536 then zeros), open a second
//                         stream; print "offered STREAMS STREAM_WINDOW CONN_WINDOW",
//                         then "taken BYTES second-open waited|opened" once the
//                         connection ends or 3 s have passed
//   hold-unproven N ADDR_JSON BIND_IPS
//                         keep N connections to ADDR_JSON whose handshake completed
//                         and that never prove anything (nor open a stream), spread
//                         over the comma-separated BIND_IPS, dialling again as the far
//                         side closes them; print "held N" once N were up at once,
//                         go on until standard input ends
//
// Local discovery follows KIV_LOCAL_DISCOVERY as in the daemon.
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "discovery.hpp"
#include "mdns.hpp"
#include "engine.hpp"
#include "kiv/base/crypto.hpp"
#include "kiv/base/text.hpp"
#include "kiv/net/endpoint.hpp"
#include "kiv/net/endpoint_asio.hpp"
#include "kiv/platform/env.hpp"

namespace {

using namespace kiv::net;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct Runtime {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ctx.run(); });
  }
  ~Runtime() {
    work.reset();
    ctx.stop();
    for (auto& t : threads) t.join();
  }
};

std::optional<Endpoint> bind_all(asio::io_context& ctx, const SecretKey& secret, bool loopback = false) {
  BindOptions o;
  o.secret = secret;
  o.alpns = {std::string(kMeshAlpn)};
  o.relay = MeshRelay{MeshRelayKind::Disabled, {}};
  o.bind = loopback ? MeshBind::loopback() : MeshBind::default_sockets();
  auto e = bind_endpoint(ctx, o);
  if (!e) {
    say("fail " + e.error().message());
    return std::nullopt;
  }
  return *e;
}

SecretKey random_secret() {
  SecretKey s{};
  kiv::crypto::random_bytes(s);
  return s;
}

void wait_for_end_of_input() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

// Dials `to` by its id alone, bounded: the result line.
asio::awaitable<std::string> dial_by_id(Endpoint ep, EndpointAddr to) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(15));
  auto r = co_await (async_dial_mesh(ep, std::move(to), asio::use_awaitable) || t.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return "fail no connection within 15 s";
  auto& d = std::get<0>(r);
  if (!d) co_return "fail " + d.error().message();
  auto line = "ok " + d->remote_id_hex() + " " + endpoint_addr_to_json(d->remote_addr()).dump() + " " +
              std::to_string(now_ns());
  d->close(0, "done");
  co_return line;
}

bool dial_line(Runtime& rt, const Endpoint& ep, const std::string& hex) {
  auto to = endpoint_addr_from_hex(hex);
  if (!to) {
    say("fail not an endpoint id: " + hex);
    return false;
  }
  auto line = asio::co_spawn(rt.ctx, dial_by_id(ep, *to), asio::use_future).get();
  say(line);
  return line.starts_with("ok ");
}

// Holds every connection that completes its handshake until the endpoint closes.
asio::awaitable<void> accept_all(Endpoint ep) {
  std::vector<Connection> held;
  for (;;) {
    auto in = co_await async_accept_incoming(ep, asio::use_awaitable);
    if (!in) co_return;
    auto c = co_await async_accept(ep, *in, asio::use_awaitable);
    if (c) held.push_back(*c);
  }
}

int serve(const std::string& secret_hex, bool loopback) {
  SecretKey secret{};
  if (!kiv::text::from_hex_into(secret_hex, secret)) {
    say("fail bad secret");
    return 2;
  }
  Runtime rt;
  auto started = now_ns();
  auto ep = bind_all(rt.ctx, secret, loopback);
  if (!ep) return 1;
  say("ready " + ep->id_hex() + " " + std::to_string(started) + " " + endpoint_addr_to_json(ep->addr()).dump());
  asio::co_spawn(rt.ctx, accept_all(*ep), asio::detached);
  wait_for_end_of_input();
  ep->close();
  return 0;
}

// The discovery group on every interface that carries multicast, spoken to
// directly: the hostile modes do what no well-behaved responder would.
struct Group {
  kiv::platform::MulticastSocket sock;
  kiv::platform::SocketAddress group;
  std::vector<std::uint32_t> ifaces;

  static std::optional<Group> open() {
    auto s = kiv::platform::MulticastSocket::open(detail::mdns::kPort);
    if (!s) return std::nullopt;
    Group g{std::move(*s),
            *kiv::platform::SocketAddress::parse(std::string(detail::mdns::kGroup) + ":" +
                                                 std::to_string(detail::mdns::kPort)),
            {}};
    for (auto& n : kiv::platform::network_interfaces())
      if (!n.loopback && n.multicast && n.index != 0 && g.sock.join(g.group, n.index)) g.ifaces.push_back(n.index);
    if (g.ifaces.empty()) return std::nullopt;
    return g;
  }
  void send(const Bytes& msg) {
    for (auto i : ifaces) (void)sock.send(group, msg, i);  // lost like any datagram
  }
};

// Set once standard input has ended.
std::atomic<bool> input_ended{false};
std::thread watch_input() {
  return std::thread([] {
    wait_for_end_of_input();
    input_ended = true;
  });
}

std::optional<Endpoint> bind_hostile(asio::io_context& ctx, const std::string& ip, detail::TestHooks::Mute mute) {
  auto at = kiv::platform::SocketAddress::parse(ip + ":0");
  if (!at) {
    say("fail bad bind address " + ip);
    return std::nullopt;
  }
  BindOptions o;
  o.secret = random_secret();
  o.alpns = {std::string(kMeshAlpn)};
  o.relay = MeshRelay{MeshRelayKind::Disabled, {}};
  o.skip_local_discovery = true;
  detail::TestHooks hooks;
  hooks.mute = mute;
  hooks.bind = {*at};
  hooks.local_directory = false;
  auto e = detail::bind_endpoint_with(ctx, o, hooks);
  if (!e) {
    say("fail " + e.error().message());
    return std::nullopt;
  }
  return *e;
}

std::optional<EndpointAddr> addr_of(const std::string& text) {
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  auto a = endpoint_addr_from_json(j);
  if (!a) return std::nullopt;
  return *a;
}

// Runs `f` on the endpoint's strand and returns its value.
template <class F>
auto on_strand(const Endpoint& ep, F f) {
  auto impl = detail::impl_of(ep);
  std::promise<decltype(f(*impl))> done;
  auto got = done.get_future();
  asio::post(impl->strand, [&] { done.set_value(f(*impl)); });
  return got.get();
}

int flood_handshakes(const std::string& mode, const std::string& count, const std::string& addr_json, const std::string& ip) {
  auto to = addr_of(addr_json);
  const int n = std::atoi(count.c_str());
  if (!to || n <= 0 || (mode != "never-read" && mode != "stall")) {
    say("fail bad arguments");
    return 2;
  }
  Runtime rt;
  const auto mute =
      mode == "stall" ? detail::TestHooks::Mute::after_retry : detail::TestHooks::Mute::after_first_flight;
  // One endpoint per 1,000 attempts: an endpoint's own dials stop at its
  // connection limit.
  std::vector<Endpoint> eps;
  std::vector<Pending> dials;
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < n; ++i) {
    if (i % 1000 == 0) {
      auto ep = bind_hostile(rt.ctx, ip, mute);
      if (!ep) return 1;
      eps.push_back(*ep);
    }
    dials.push_back(eps.back().dial(*to, std::string(kMeshAlpn), [ended](auto) { ++*ended; }));
    // In bursts, so that the far socket's buffer takes every Initial.
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int waited = 0; waited < 3000; ++waited) {
    long silent = *ended;
    for (auto& ep : eps) {
      silent += on_strand(ep, [](detail::EndpointImpl& e) {
        return std::count_if(e.conns.begin(), e.conns.end(), [](auto& c) { return c->muted; });
      });
    }
    if (silent >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  say("sent " + std::to_string(n));
  wait_for_end_of_input();
  for (auto& d : dials) d.cancel();
  return 0;
}

int unproven(const std::string& addr_json, const std::string& ip) {
  auto to = addr_of(addr_json);
  if (!to) {
    say("fail bad arguments");
    return 2;
  }
  Runtime rt;
  auto ep = bind_hostile(rt.ctx, ip, detail::TestHooks::Mute::none);
  if (!ep) return 1;
  auto conn = asio::co_spawn(rt.ctx, async_dial_mesh(*ep, *to, asio::use_awaitable), asio::use_future).get();
  if (!conn) {
    say("fail " + conn.error().message());
    return 1;
  }
  auto offered = on_strand(*ep, [](detail::EndpointImpl& e) {
    auto* p = ngtcp2_conn_get_remote_transport_params(e.conns.front()->conn);
    return std::to_string(p->initial_max_streams_bidi) + " " + std::to_string(p->initial_max_stream_data_bidi_remote) +
           " " + std::to_string(p->initial_max_data);
  });
  say("offered " + offered);
  auto first = asio::co_spawn(rt.ctx, async_open_bi(*ep, *conn, asio::use_awaitable), asio::use_future).get();
  if (!first) {
    say("fail " + first.error().message());
    return 1;
  }
  Bytes mib(1 << 20, 0);
  mib[1] = 1;  // a frame of 65,536 bytes
  first->write(std::move(mib), false, [](auto) {});
  std::atomic<bool> second{false};
  conn->open_bi([&](Result<Stream> s) { second = s.has_value(); });
  std::atomic<bool> ended{false};
  std::string why = "open";
  conn->closed([&](NetError e) {
    why = e.message();
    ended = true;
  });
  std::uint64_t taken = 0;
  for (int i = 0; i < 300 && !ended; ++i) {
    taken = std::max(taken, on_strand(*ep, [](detail::EndpointImpl& e) -> std::uint64_t {
      if (e.conns.empty()) return 0;
      auto& streams = e.conns.front()->streams;
      return streams.empty() ? 0 : streams.begin()->second->tx_sent;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  say("taken " + std::to_string(taken) + " second-open " + (second ? "opened" : "waited") + " connection " + why);
  conn->close(0, "done");
  return 0;
}

// One of `hold_unproven`'s connections, dialled again whenever it ends.
asio::awaitable<void> hold_one(Endpoint ep, EndpointAddr to, std::shared_ptr<std::atomic<int>> up) {
  while (!input_ended) {
    auto conn = co_await async_dial_mesh(ep, to, asio::use_awaitable);
    if (!conn) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    ++*up;
    (void)co_await async_closed(ep, *conn, asio::use_awaitable);
    --*up;
  }
}

int hold_unproven(const std::string& count, const std::string& addr_json, const std::string& ips) {
  auto to = addr_of(addr_json);
  const int n = std::atoi(count.c_str());
  if (!to || n <= 0) {
    say("fail bad arguments");
    return 2;
  }
  Runtime rt;
  std::vector<Endpoint> eps;
  for (std::size_t at = 0; at <= ips.size();) {
    auto comma = std::min(ips.find(',', at), ips.size());
    auto ep = bind_hostile(rt.ctx, ips.substr(at, comma - at), detail::TestHooks::Mute::none);
    if (!ep) return 1;
    eps.push_back(*ep);
    at = comma + 1;
  }
  auto up = std::make_shared<std::atomic<int>>(0);
  auto input = watch_input();
  for (int i = 0; i < n; ++i)
    asio::co_spawn(rt.ctx, hold_one(eps[static_cast<std::size_t>(i) % eps.size()], *to, up), asio::detached);
  bool said = false;
  while (!input_ended) {
    if (!said && *up >= n) {
      said = true;
      say("held " + std::to_string(n));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  input.join();
  for (auto& ep : eps) ep.close();
  return 0;
}

int forge(const std::string& id_hex, const std::string& addr_json) {
  auto id = endpoint_addr_from_hex(id_hex);
  auto j = nlohmann::ordered_json::parse(addr_json, nullptr, false);
  auto addr = j.is_discarded() ? std::expected<EndpointAddr, std::string>(std::unexpected("not JSON"))
                               : endpoint_addr_from_json(j);
  if (!id || !addr) {
    say("fail bad arguments");
    return 2;
  }
  std::vector<Bytes> answers;
  detail::mdns::Publication pub{id->id, {}};
  auto flush = [&] {
    if (pub.addrs.empty()) return;
    if (auto m = detail::mdns::build_response({&pub, 1}, {{}, std::nullopt, detail::mdns::kTtl})) answers.push_back(*m);
    pub.addrs.clear();
  };
  for (auto& t : addr->addrs) {
    auto* ip = std::get_if<IpAddr>(&t);
    auto a = ip ? kiv::platform::SocketAddress::parse(ip->addr) : std::nullopt;
    if (!a) continue;
    pub.addrs.push_back(*a);
    if (pub.addrs.size() == detail::mdns::kMaxAddrs) flush();
  }
  flush();
  auto g = Group::open();
  if (!g || answers.empty()) {
    say("fail no multicast socket");
    return 1;
  }
  auto announce = [&] {
    for (auto& m : answers) g->send(m);
  };
  const auto name = detail::mdns::instance_name(id->id);
  auto input = watch_input();
  std::vector<std::uint8_t> buf(detail::mdns::kMaxMessage + 1);
  auto next_announce = std::chrono::steady_clock::now();
  int announced = 0;
  while (!input_ended) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next_announce) {
      announce();
      if (++announced == 2) say("ready");
      next_announce = now + std::chrono::seconds(1);
    }
    auto r = g->sock.receive(buf);
    if (!r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    auto m = detail::mdns::parse({buf.data(), r->size});
    if (!m || m->response) continue;
    bool asks = std::any_of(m->questions.begin(), m->questions.end(),
                            [&](const detail::mdns::Question& q) { return q.name == name; });
    if (asks) announce();
  }
  input.join();
  return 0;
}

int flood_queries(const std::string& rate_text) {
  int rate = std::atoi(rate_text.c_str());
  auto g = Group::open();
  if (rate <= 0 || !g) {
    say(rate <= 0 ? "fail bad rate" : "fail no multicast socket");
    return rate <= 0 ? 2 : 1;
  }
  // Queries for an id nobody holds: every listener reads and parses them.
  const PublicKey nobody = kiv::crypto::ed25519_public_key(random_secret());
  const Bytes query = detail::mdns::build_query({&nobody, 1});
  auto input = watch_input();
  const auto start = std::chrono::steady_clock::now();
  std::int64_t sent = 0;
  bool ready = false;
  while (!input_ended) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto due = static_cast<std::int64_t>(rate) *
               std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() / 1000000;
    // Never more than a tenth of a second's worth at once.
    sent = std::max(sent, due - rate / 10);
    for (; sent < due; ++sent) g->send(query);
    if (!ready && elapsed >= std::chrono::seconds(1)) {
      ready = true;
      say("ready");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  input.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kiv::platform::init_process();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "serve") return serve(args[1], false);
  if (args.size() == 3 && args[0] == "serve" && args[2] == "loopback") return serve(args[1], true);
  if (args.size() == 3 && args[0] == "forge") return forge(args[1], args[2]);
  if (args.size() == 2 && args[0] == "flood") return flood_queries(args[1]);
  if (args.size() == 5 && args[0] == "flood") return flood_handshakes(args[1], args[2], args[3], args[4]);
  if (args.size() == 3 && args[0] == "unproven") return unproven(args[1], args[2]);
  if (args.size() == 4 && args[0] == "hold-unproven") return hold_unproven(args[1], args[2], args[3]);
  if ((args.size() == 2 && args[0] == "dial") || (args.size() == 1 && args[0] == "dial-lines")) {
    Runtime rt;
    auto ep = bind_all(rt.ctx, random_secret());
    if (!ep) return 1;
    if (args[0] == "dial") return dial_line(rt, *ep, args[1]) ? 0 : 1;
    say("ready");
    std::string line;
    while (std::getline(std::cin, line))
      if (!line.empty()) dial_line(rt, *ep, line);
    return 0;
  }
  std::fputs(
      "usage: kiv-mesh-peer serve SECRET_HEX [loopback] | dial ID_HEX | dial-lines | forge ID_HEX ADDR_JSON |\n"
      "       flood RATE | flood never-read|stall N ADDR_JSON BIND_IP | unproven ADDR_JSON BIND_IP |\n"
      "       hold-unproven N ADDR_JSON BIND_IPS\n",
      stderr);
  return 2;
}
