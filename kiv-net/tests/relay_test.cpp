// Relays: the relay map codec, and endpoints that hold TURN allocations on a
// real TURN server (coturn on 127.0.0.1) and run QUIC through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kiv/base/log.hpp"
#include "kiv/base/log_testing.hpp"
#include "kiv/net/relays.hpp"
#include "kiv/platform/fs.hpp"
#include "net_fixture.hpp"
#include "turn_server.hpp"

namespace kiv::net::testing {
namespace {

namespace fs = std::filesystem;

// ---- the relay map file ---------------------------------------------------------------

void write_file(const fs::path& p, std::string_view text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  // A failed ASSERT returns from this helper only, so the calling test goes on with the failure
  // recorded.
  ASSERT_TRUE(platform::write_file_in_place(p, text, 0600).has_value());
  // Replaces the mode instead of adding to it, so the 0600 used for writing doesn't limit what a
  // case asks for.
  fs::permissions(p, mode);
}

// Each case writes a file, loads it and compares the relays kept and the problems reported.
// Loading has no error result: whatever is wrong with the file shows up as lines in problems
// beside the relays that could be used.
TEST(RelayMap, LoadsWhatTheFileSaysAndReportsEachProblemWithoutCredentials) {
  const std::string good = R"({"relays":[{"url":"turn:10.0.0.1:3478","username":"u1","credential":"s3cret-one"}]})";
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nothing: no file
    fs::perms mode = fs::perms::owner_read | fs::perms::owner_write;
    std::vector<std::string> urls;     // relays kept
    std::vector<std::string> problems; // a piece of each problem line, in order
  };
  // A refused or repeated URL costs that entry alone: with turns:a:5349 refused, turn:b:3478 is
  // still loaded. Text that isn't valid JSON yields no relays, even if an entry looks complete. A
  // missing file is no problem at all and gives neither relays nor lines.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, {}, {}, {}},
      {"one relay", good, {}, {"turn:10.0.0.1:3478"}, {}},
      {"empty list", R"({"relays":[]})", {}, {}, {}},
      {"not JSON", R"({"relays":[{"url":"turn:10.0.0.1","username":"u","credential":"s3cret-one")", {}, {},
       {"is damaged: not valid JSON"}},
      {"repeated key", R"({"relays":[],"relays":[]})", {}, {}, {"is damaged: not valid JSON (or a repeated key)"}},
      {"credential not a string", R"({"relays":[{"url":"turn:a:1","username":"u","credential":7}]})", {}, {},
       {"is damaged: relay 0: `credential` is not a string"}},
      {"missing credential", R"({"relays":[{"url":"turn:a:1","username":"u"}]})", {}, {},
       {"relay 0: missing field `credential`"}},
      {"unknown member", R"({"relays":[{"url":"turn:a:1","username":"u","credential":"s3cret-one","x":1}]})", {}, {},
       {"relay 0: unknown field `x`"}},
      {"unknown top member", R"({"relays":[],"extra":true})", {}, {}, {"unknown field `extra`"}},
      {"duplicate url",
       R"({"relays":[{"url":"turn:a:1","username":"u","credential":"s3cret-one"},)"
       R"({"url":"turn:a:1","username":"v","credential":"s3cret-two"}]})",
       {}, {"turn:a:1"}, {"turn:a:1: listed twice"}},
      {"TLS scheme refused, the other kept",
       R"({"relays":[{"url":"turns:a:5349","username":"u","credential":"s3cret-one"},)"
       R"({"url":"turn:b:3478","username":"u","credential":"s3cret-two"}]})",
       {}, {"turn:b:3478"}, {"turns:a:5349: refused: TURN over TLS"}},
      {"TCP transport refused",
       R"({"relays":[{"url":"turn:a:3478?transport=tcp","username":"u","credential":"s3cret-one"}]})", {}, {},
       {"refused: only UDP relays"}},
      {"user part left out of the line",
       R"({"relays":[{"url":"turn:u:s3cret-one@a:3478","username":"u","credential":"s3cret-one"}]})", {}, {},
       {"turn:…@a:3478: refused"}},
      {"readable by others", good, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, {},
       {"may be read by other users"}},
  };
  kiv::testing::TempDir dir{"kiv-relays"};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Named after the case, so the cases share one directory without overwriting each other, and
    // the path of the missing file really doesn't exist.
    auto file = dir.path() / (c.name + ".json");
    if (c.text) write_file(file, *c.text, c.mode);
    auto map = load_relay_map(file);
    std::vector<std::string> urls;
    for (auto& r : map.relays) urls.push_back(r.url);
    EXPECT_EQ(urls, c.urls);
    // Fatal on a mismatch, because the loop below indexes both vectors by the same position.
    ASSERT_EQ(map.problems.size(), c.problems.size());
    for (std::size_t i = 0; i < c.problems.size(); ++i) {
      // Looks for a piece of the line, so the text around it may vary.
      EXPECT_NE(map.problems[i].find(c.problems[i]), std::string::npos) << map.problems[i];
      // The credential strings in the table all begin with s3cret, so one search catches a leak of
      // either.
      EXPECT_EQ(map.problems[i].find("s3cret"), std::string::npos) << map.problems[i];
    }
  }
}

TEST(RelayMap, TheWrittenFormReadsBack) {
  // The quotation mark in the password needs escaping in JSON, and the bracketed IPv6 address has
  // colons of its own; both must come back exactly.
  std::vector<RelayEntry> relays{{"turn:10.0.0.1:3478", "alice", "pw\"with quotes"}, {"turn:[::1]:3479", "bob", "x"}};
  auto back = parse_relays_json(relays_to_json(relays));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, relays);
}

TEST(RelayMap, UrlsThisBuildCanUse) {
  struct Case {
    std::string url;
    std::optional<std::string> host_port;
  };
  // Without a port, 3478 is filled in, as for turn:relay.example. A colon with nothing after it
  // isn't the same and is refused, as are ports 0 and 65536 and an empty host. The brackets of an
  // IPv6 host are gone in host_port, so [::1] with port 5000 reads ::1:5000.
  for (auto& c : std::vector<Case>{{"turn:10.0.0.1:3478", "10.0.0.1:3478"},
                                   {"turn:relay.example", "relay.example:3478"},
                                   {"turn:relay.example:3478?transport=udp", "relay.example:3478"},
                                   {"turn:[::1]:5000", "::1:5000"},
                                   {"turn:a:0", std::nullopt},
                                   {"turn:a:65536", std::nullopt},
                                   {"turn:a:", std::nullopt},
                                   {"turn::3478", std::nullopt},
                                   {"stun:a:3478", std::nullopt},
                                   {"turns:a:5349", std::nullopt},
                                   {"https://relay.example/", std::nullopt}}) {
    SCOPED_TRACE(c.url);
    auto u = parse_relay_url(c.url);
    // Compares presence in both directions, so a URL wrongly accepted fails just like one wrongly
    // refused, and the dereference below has a value.
    ASSERT_EQ(u.has_value(), c.host_port.has_value());
    if (u) {
      EXPECT_EQ(u->host_port(), *c.host_port);
    }
  }
}

// ---- endpoints through a TURN server ---------------------------------------------------

awaitable<Result<Bytes>> read_all(Endpoint ep, Stream s) {
  // Collects chunks until the stream ends. A read has three results: an error, which discards what
  // was gathered so far, a success without a value, which marks the end, and a chunk to append.
  Bytes all;
  for (;;) {
    auto r = co_await async_read(ep, s, use_awaitable);
    if (!r) co_return std::unexpected(r.error());
    if (!*r) co_return all;
    all.insert(all.end(), (*r)->begin(), (*r)->end());
  }
}

// Runs a TURN server for the test and binds endpoints that may allocate on it. The usual order is
// bind_relayed, then wait_relayed, then dial, because binding returns without waiting for the
// allocation.
class RelayTest : public NetTest {
 protected:
  void SetUp() override {
    // This test brings its own relay; everything else runs with relays off.
    env_.set("KIV_RELAYS", "on");
    std::string why;
    // Skipping in SetUp keeps the test body from running, so a machine without a usable TURN
    // server reports a skip with its reason and not a failure.
    if (!turn_.start(why)) GTEST_SKIP() << why;
  }

  // The seed decides the endpoint's key, so endpoints in one test need different seeds. Tests vary
  // the credential to be refused by the relay, and the check interval to have a lost allocation
  // noticed soon (300 ms) or not by the clock at all (1 h).
  Endpoint bind_relayed(std::uint8_t seed, std::string credential = TurnServerProcess::kCredential,
                        std::optional<std::chrono::milliseconds> check = std::nullopt, TransportTimings timings = {}) {
    BindOptions o;
    o.secret = secret_of(seed);
    o.alpns = {std::string(kMeshAlpn)};
    o.relay = MeshRelay{MeshRelayKind::Custom, {{turn_.url(), TurnServerProcess::kUser, std::move(credential)}}};
    o.skip_local_discovery = true;
    o.bind = MeshBind::loopback();
    o.timings = timings;
    // Out of the machine-local directory: a dial must not find the peer's
    // direct addresses there behind the test's back.
    detail::TestHooks hooks;
    // Goes together with skip_local_discovery above: if either way of finding the peer stayed
    // open, a dial meant for the relay could succeed directly.
    hooks.local_directory = false;
    hooks.relay_check = check;
    auto e = detail::bind_endpoint_with(ctx_, std::move(o), hooks);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message());
    // ASSERT can't be used in a function that returns a value, so a failed bind is recorded by the
    // EXPECT and an empty Endpoint goes back to the caller.
    return e ? *e : Endpoint{};
  }

  // Returns the first Relay entry, or nothing while the endpoint advertises no allocation; tests
  // also use it to show that an allocation is absent.
  static std::optional<RelayAddr> relay_entry(const EndpointAddr& a) {
    for (auto& t : a.addrs)
      if (auto* r = std::get_if<RelayAddr>(&t)) return *r;
    return std::nullopt;
  }

  // Waits for the endpoint's allocation; its Relay entry.
  std::optional<RelayAddr> wait_relayed(const Endpoint& e) {
    std::optional<RelayAddr> r;
    // Each poll assigns r, so it ends up holding the entry from the last try, or nothing if no
    // allocation came within 10 s. Callers must check it.
    eventually([&] { return (r = relay_entry(e.addr())).has_value(); }, 10s);
    return r;
  }

  // `a` dials `to` while `b` accepts.
  Pair dial(Endpoint a, Endpoint b, EndpointAddr to) {
    return run([&]() -> awaitable<Pair> {
      using namespace asio::experimental::awaitable_operators;
      // Takes the endpoint as a parameter and captures nothing, so the coroutine frame has its own
      // copy for as long as it runs.
      auto accept_one = [](Endpoint b) -> awaitable<Result<Connection>> {
        auto in = co_await async_accept_incoming(b, use_awaitable);
        // No incoming connection means the endpoint was closed. It is turned into a NetError so
        // that both ways of failing share one result type.
        if (!in) co_return std::unexpected(NetError{NetError::Kind::EndpointClosed, 0, {}});
        co_return co_await async_accept(b, *in, use_awaitable);
      };
      // Runs both sides at the same time and waits for both; dialling first and accepting
      // afterwards would leave the handshake without an answer. Errors arrive as values and not as
      // exceptions, so a failed dial doesn't cancel the accept.
      auto [d, acc] = co_await (async_dial(a, to, std::string(kMeshAlpn), use_awaitable) && accept_one(b));
      Pair p;
      EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
      EXPECT_TRUE(acc.has_value()) << (acc ? "" : acc.error().message());
      // Each side is filled in only if it succeeded, which is why tests check p.dialled and
      // p.accepted before using them.
      if (d) p.dialled = *d;
      if (acc) p.accepted = *acc;
      co_return p;
    }(), 20s);
  }

  // Allocations the server granted so far, from its log.
  std::size_t allocations() const {
    // Counts occurrences of the marker in a copy of the whole log, so the number only means
    // something when compared with an earlier count or a known start.
    auto log = turn_.log();
    std::size_t n = 0;
    for (auto at = log.find(kAllocated); at != std::string::npos; at = log.find(kAllocated, at + 1)) ++n;
    return n;
  }
  // Must match the server's own log wording; with any other text the count would stay at 0.
  static constexpr std::string_view kAllocated = "ALLOCATE processed, success";

  // The relay stops and starts again on its port, forgetting every
  // allocation.
  void restart_relay() {
    // The wait for the old process comes first, since the new one needs the same port.
    turn_.stop();
    std::string why;
    ASSERT_TRUE(turn_.start(why)) << why;
  }

  // The captured MESH_RELAY lines of the test relay, without their prefix.
  std::vector<std::string> relay_lines(log::LogCapture& capture) const {
    // The prefix contains the relay's URL, so lines about other relays are left out. With it cut
    // off, tests can match on beginnings such as "allocated ".
    const auto prefix = "MESH_RELAY:" + turn_.url() + ": ";
    std::vector<std::string> out;
    for (auto& l : capture.lines())
      if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
    return out;
  }
  static std::size_t count_starting(const std::vector<std::string>& lines, std::string_view start) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.starts_with(start); }));
  }

  // gtest builds a new fixture object for each test, so no test inherits another's server object.
  TurnServerProcess turn_;
};

TEST_F(RelayTest, ARelayedDialCarriesAByteExactEchoEndToEnd) {
  auto a = bind_relayed(1);
  auto b = bind_relayed(2);
  auto ra = wait_relayed(a);
  auto rb = wait_relayed(b);
  ASSERT_TRUE(ra && rb) << turn_.log();
  // A Relay entry is the relay's URL, then #, then the relayed address the server handed out,
  // which lies on loopback here as the server does.
  EXPECT_TRUE(rb->url.starts_with(turn_.url() + "#127.0.0.1:")) << rb->url;

  // Only the Relay entry: the path must run through the relay.
  auto p = dial(a, b, EndpointAddr{b.public_key(), {*rb}});
  ASSERT_TRUE(p.dialled && p.accepted);
  // Each side names the other's Relay entry and nothing else, so neither direction has moved to a
  // direct path.
  EXPECT_EQ(p.dialled.remote_addr().addrs, std::vector<TransportAddr>{*rb});
  EXPECT_EQ(p.accepted.remote_addr().addrs, std::vector<TransportAddr>{*ra});

  const auto marker = text_bytes("kiv-relay-marker-5b1d");
  // 1 << 20 is 1,048,576 bytes, more than a UDP datagram can hold, so the echo has to cross the
  // relay in many packets.
  auto data = pattern(1 << 20, 9);
  std::copy(marker.begin(), marker.end(), data.begin() + 4096);
  // Both ends run in one coroutine, step by step: the whole write from a must complete before b
  // even accepts the stream. This works only as long as async_write doesn't wait for the peer to
  // read.
  auto echoed = run([&]() -> awaitable<Result<Bytes>> {
    auto s = co_await async_open_bi(a, p.dialled, use_awaitable);
    if (!s) co_return std::unexpected(s.error());
    // The true ends the sending direction. read_all returns only at the end of the stream, so
    // without it b would keep waiting; the echo back needs it for the same reason.
    auto w = co_await async_write(a, *s, data, true, use_awaitable);
    if (!w) co_return std::unexpected(w.error());
    auto in = co_await async_accept_bi(b, p.accepted, use_awaitable);
    if (!in) co_return std::unexpected(in.error());
    auto got = co_await read_all(b, *in);
    if (!got) co_return std::unexpected(got.error());
    auto w2 = co_await async_write(b, *in, std::move(*got), true, use_awaitable);
    if (!w2) co_return std::unexpected(w2.error());
    co_return co_await read_all(a, *s);
  }(), 30s);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_TRUE(*echoed == data);
}

TEST_F(RelayTest, ADirectPathWinsOverTheRelay) {
  auto a = bind_relayed(3);
  auto b = bind_relayed(4);
  ASSERT_TRUE(wait_relayed(a) && wait_relayed(b)) << turn_.log();
  auto full = b.addr();
  ASSERT_EQ(full.addrs.size(), 3u);  // 127.0.0.1, ::1 and the relay
  auto p = dial(a, b, full);
  ASSERT_TRUE(p.dialled);
  // The address that was dialled had three entries, but the connection reports one, the path in
  // use, and on both sides it must be an IP address.
  ASSERT_EQ(p.dialled.remote_addr().addrs.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<IpAddr>(p.dialled.remote_addr().addrs[0]));
  EXPECT_TRUE(std::holds_alternative<IpAddr>(p.accepted.remote_addr().addrs[0]));
}

TEST_F(RelayTest, WhatCannotBeReachedThroughOurRelaysFailsWithWhy) {
  auto a = bind_relayed(5);
  auto b = bind_relayed(6);
  auto rb = wait_relayed(b);
  ASSERT_TRUE(wait_relayed(a) && rb) << turn_.log();
  // Keeps the genuine relayed address, from the # onwards. Joined to another relay's URL below, it
  // makes the missing map entry the only thing wrong.
  auto relayed_part = rb->url.substr(rb->url.find('#'));
  struct Case {
    std::string name;
    std::string entry;
    std::string error;
  };
  // The second entry is the bare relay URL. It names a relay that is in the map but has no # part,
  // so there is no relayed address to send to.
  for (auto& c : std::vector<Case>{
           {"relay not in our map", "turn:127.0.0.1:1" + relayed_part,
            "relay turn:127.0.0.1:1 is not in this node's relay map"},
           {"no relayed address", turn_.url(), "a Relay entry without a relayed address"},
       }) {
    SCOPED_TRACE(c.name);
    // Holds this one entry only, so the dial has no other address to fall back on and must report
    // why this one failed.
    EndpointAddr to{b.public_key(), {RelayAddr{c.entry}}};
    auto r = run([&]() -> awaitable<std::expected<Connection, EndpointError>> {
      co_return co_await async_dial(a, to, std::string(kMeshAlpn), use_awaitable);
    }());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "connect failed: no address found for endpoint " + key_hex(b.public_key()) + " (" + c.error + ")");
  }
}

TEST_F(RelayTest, WrongCredentialsNeverFailTheBindAndAreNeverLogged) {
  // Started before the first bind, so the search for credentials below covers the lines of both
  // endpoints from the beginning.
  log::LogCapture capture;
  // Shows that the server accepts the right credential, and supplies a genuine relayed address to
  // dial later.
  auto good = bind_relayed(7);
  auto rb = wait_relayed(good);
  ASSERT_TRUE(rb) << turn_.log();
  auto bad = bind_relayed(8, "not-the-password-91c");
  ASSERT_TRUE(bad);
  // Waiting for the 401 line matters: before the server has answered, the check that bad has no
  // Relay entry would hold for any endpoint.
  auto refused = [&] {
    for (auto& l : capture.lines())
      if (l.starts_with("MESH_RELAY:" + turn_.url() + ": 401")) return true;
    return false;
  };
  ASSERT_TRUE(eventually(refused, 10s)) << turn_.log();
  // Looks for both the wrong password and the right one, since good binds with the latter while
  // the same capture is running.
  for (auto& l : capture.lines()) {
    EXPECT_EQ(l.find("not-the-password"), std::string::npos) << l;
    EXPECT_EQ(l.find(TurnServerProcess::kCredential), std::string::npos) << l;
  }
  EXPECT_FALSE(relay_entry(bad.addr()));
  // Direct dials work; a relayed one says why it cannot.
  auto direct = run(connect_pair(bad, good));
  EXPECT_TRUE(direct.dialled);
  // good's relayed address is valid, so what stops this dial is that bad has no allocation of its
  // own to send from.
  EndpointAddr to{good.public_key(), {*rb}};
  auto r = run([&]() -> awaitable<std::expected<Connection, EndpointError>> {
    co_return co_await async_dial(bad, to, std::string(kMeshAlpn), use_awaitable);
  }());
  ASSERT_FALSE(r.has_value());
  // Compares only the beginning, because more text may follow the relay's URL inside the
  // parentheses.
  EXPECT_TRUE(r.error().message().starts_with("connect failed: no address found for endpoint " +
                                              key_hex(good.public_key()) + " (no allocation on relay " + turn_.url()))
      << r.error().message();
  EXPECT_EQ(r.error().message().find("not-the-password"), std::string::npos);
}

TEST_F(RelayTest, DisabledOrOffAllocatesNothing) {
  struct Case {
    std::string name;
    MeshRelayKind kind;
    std::string env;
  };
  for (auto& c : std::vector<Case>{{"Disabled", MeshRelayKind::Disabled, "on"},
                                   {"KIV_RELAYS=off", MeshRelayKind::Custom, "off"}}) {
    SCOPED_TRACE(c.name);
    // The case's value is in force while the endpoint binds. It goes back to "on" before the
    // witness binds, which would otherwise get no allocation in the second round.
    env_.set("KIV_RELAYS", c.env);
    BindOptions o;
    o.secret = secret_of(9);
    o.alpns = {std::string(kMeshAlpn)};
    // Both cases list a working relay with the right credential, so only the kind or the
    // environment setting can be what prevents the allocation.
    o.relay = MeshRelay{c.kind, {{turn_.url(), TurnServerProcess::kUser, TurnServerProcess::kCredential}}};
    o.skip_local_discovery = true;
    o.bind = MeshBind::loopback();
    auto e = bind_endpoint(ctx_, std::move(o));
    ASSERT_TRUE(e.has_value());
    // A relayed witness bound after it shows the server up and answering;
    // the server saw the witness's allocation and no other.
    const auto before = allocations();
    env_.set("KIV_RELAYS", "on");
    auto witness = bind_relayed(10);
    ASSERT_TRUE(wait_relayed(witness)) << turn_.log();
    EXPECT_FALSE(relay_entry(e->addr()));
    // The earlier count is taken anew in each round, so the first round's witness doesn't disturb
    // the second. An allocation made late by the endpoint under test would show up here as one too
    // many.
    EXPECT_EQ(allocations(), before + 1) << turn_.log();
  }
}

TEST_F(RelayTest, ARestartedRelayIsNoticedAndTheAllocationsReplaced) {
  log::LogCapture capture;
  // A check every 300 ms brings several checks into the quiet phase and finds the loss soon after
  // the restart.
  auto a = bind_relayed(11, TurnServerProcess::kCredential, 300ms);
  auto b = bind_relayed(12, TurnServerProcess::kCredential, 300ms);
  auto ra = wait_relayed(a);
  auto rb = wait_relayed(b);
  ASSERT_TRUE(ra && rb) << turn_.log();
  auto p = dial(a, b, EndpointAddr{b.public_key(), {*rb}});
  ASSERT_TRUE(p.dialled && p.accepted);
  // Starts watching for the end of the connection before the restart and hands the result over as
  // a future, so this thread can poll it while the coroutine runs on ctx_.
  auto closed = asio::co_spawn(ctx_, async_closed(a, p.dialled, use_awaitable), asio::use_future);

  // Checks that pass change nothing: the relay refreshes the allocations,
  // which keep their addresses and their connection.
  auto refreshed = [&] {
    auto log = turn_.log();
    std::size_t n = 0;
    for (auto at = log.find("REFRESH processed, success"); at != std::string::npos;
         at = log.find("REFRESH processed, success", at + 1))
      ++n;
    return n;
  };
  // The count covers both endpoints, so six refreshes mean that at least one of them has been
  // refreshed three times.
  ASSERT_TRUE(eventually([&] { return refreshed() >= 6; }, 10s)) << turn_.log();
  EXPECT_EQ(relay_entry(a.addr()), ra);
  EXPECT_EQ(relay_entry(b.addr()), rb);
  // Still one line per endpoint: a refresh must not be announced as a new allocation.
  EXPECT_EQ(count_starting(relay_lines(capture), "allocated "), 2u);
  // A zero wait that times out means the future isn't ready, so the connection is still open.
  EXPECT_EQ(closed.wait_for(0s), std::future_status::timeout);

  restart_relay();
  // The connection on a lost allocation ends at once (its idle time-out is
  // a minute away).
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready);
  // get() can be called only once on a future, so the result is kept for both checks.
  auto why = closed.get();
  EXPECT_EQ(why.kind, NetError::Kind::TransportError);
  EXPECT_EQ(why.reason, "relay allocation lost");
  // Each endpoint says so once, allocates anew (after the first retry's
  // 5 s) and says that once; its address holds the new Relay entry only.
  std::vector<std::string> lines;
  // Four "allocated" lines are the two from the start and two new ones. The count is needed as
  // well as the changed entries, because an endpoint that has just lost its allocation also
  // differs from its old entry by having none.
  ASSERT_TRUE(eventually(
      [&] {
        lines = relay_lines(capture);
        return count_starting(lines, "allocated ") == 4 && relay_entry(a.addr()) != ra &&
               relay_entry(b.addr()) != rb;
      },
      20s))
      << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(count_starting(lines, "allocation lost: 437"), 2u) << fmt::format("{}", fmt::join(lines, "\n"));
  // Two first allocations, two losses and two new allocations make six. A seventh line would mean
  // that something was reported twice or that a retry failed.
  EXPECT_EQ(lines.size(), 6u) << fmt::format("{}", fmt::join(lines, "\n"));
  auto na = relay_entry(a.addr());
  auto nb = relay_entry(b.addr());
  ASSERT_TRUE(na && nb);
  for (auto* e : {&a, &b}) {
    auto addrs = e->addr().addrs;
    // Exactly one, so the new entry replaced the old one instead of being added beside it.
    EXPECT_EQ(std::count_if(addrs.begin(), addrs.end(), [](auto& t) { return std::holds_alternative<RelayAddr>(t); }),
              1);
    // The entry is the one the new allocation announced.
    auto url = relay_entry(e->addr())->url;
    // Skips the two first allocations and the two losses, which leaves the new announcements. The
    // log line has only the address, so the URL part up to and including the # is cut off.
    EXPECT_NE(std::find(lines.begin() + 4, lines.end(), "allocated " + url.substr(url.find('#') + 1)), lines.end())
        << url;
  }
  // The new allocations carry a new relayed connection.
  auto q = dial(a, b, EndpointAddr{b.public_key(), {*nb}});
  ASSERT_TRUE(q.dialled && q.accepted);
  // Both ends must show the new entries, so neither is still using an address from before the
  // restart.
  EXPECT_EQ(q.dialled.remote_addr().addrs, std::vector<TransportAddr>{*nb});
  EXPECT_EQ(q.accepted.remote_addr().addrs, std::vector<TransportAddr>{*na});
}

TEST_F(RelayTest, ARelayedHandshakeThatTimesOutChecksTheAllocationAtOnce) {
  log::LogCapture capture;
  // Given to a alone, so that its dial into the lost allocation gives up after 1 s and the test
  // needn't wait for a longer time-out.
  TransportTimings quick;
  quick.handshake_timeout = 1s;
  // No check on the clock within the test: only the dial can tell.
  auto a = bind_relayed(13, TurnServerProcess::kCredential, 1h, quick);
  auto b = bind_relayed(14, TurnServerProcess::kCredential, 1h);
  auto ra = wait_relayed(a);
  auto rb = wait_relayed(b);
  ASSERT_TRUE(ra && rb) << turn_.log();
  // A first connection binds A's channel to B: the dial after the restart
  // sends on it, and no channel request of the client finds the loss.
  auto p = dial(a, b, EndpointAddr{b.public_key(), {*rb}});
  ASSERT_TRUE(p.dialled && p.accepted);

  restart_relay();
  // Nothing has noticed the restart yet: a still advertises the lost allocation, so the loss found
  // below can only come from the dial.
  EXPECT_EQ(relay_entry(a.addr()), ra);
  EndpointAddr to{b.public_key(), {*rb}};
  auto r = run([&]() -> awaitable<std::expected<Connection, EndpointError>> {
    co_return co_await async_dial(a, to, std::string(kMeshAlpn), use_awaitable);
  }());
  EXPECT_FALSE(r.has_value());
  std::vector<std::string> lines;
  ASSERT_TRUE(eventually(
      [&] {
        lines = relay_lines(capture);
        // Exactly one loss is expected. b has lost its allocation too, but it neither dials nor
        // reaches its hourly check, so it stays silent.
        return count_starting(lines, "allocation lost: ") == 1;
      },
      5s))
      << fmt::format("{}", fmt::join(lines, "\n"));
  // lines is the copy taken by the successful poll, so a line logged since then can't take the
  // last place.
  EXPECT_TRUE(lines.back().starts_with("allocation lost: 437")) << lines.back();
  // The old entry is gone at once; the new one follows the retry.
  EXPECT_NE(relay_entry(a.addr()), ra);
  // Allows 15 s because the new allocation comes only after the retry delay of 5 s.
  ASSERT_TRUE(eventually([&] { return relay_entry(a.addr()).has_value(); }, 15s));
}

}  // namespace
}  // namespace kiv::net::testing
