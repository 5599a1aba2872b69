/*
 * Exercises the framed local-socket transport: the length prefix, the hello handshake, the check
 * on the peer's user, and the split into a receiving and a sending half. One test feeds a byte
 * buffer to the reader; the rest bind a listener and reach it from the same thread or from a
 * forked child. On the server side the order is bind, accept, usually split, then recv_hello
 * before read_frame. On the client side open_client sends the hello itself, while plain connect
 * sends nothing, which lets a test write bad first frames. A refused peer gets no reply, so its
 * next read meets the end of the stream.
 */
#include "kiv/ipc/transport.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/platform/env.hpp"
#include "kiv/platform/local_socket_testing.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::ipc {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Dereferences the parse result unchecked, so pass only literals that are valid JSON.
Json parsed(const char* text) { return *kiv::json::parse(text); }

// Each test gets its own runtime folder, so names never meet across tests.
class Transport : public ::testing::Test {
 protected:
  // The old value is kept as an optional, so TearDown can tell a variable that was unset from one
  // that was set to an empty text.
  void SetUp() override {
    previous_ = platform::get_env("XDG_RUNTIME_DIR");
    platform::set_env("XDG_RUNTIME_DIR", runtime_.path().string());
  }
  void TearDown() override {
    if (previous_) {
      platform::set_env("XDG_RUNTIME_DIR", *previous_);
    } else {
      platform::unset_env("XDG_RUNTIME_DIR");
    }
  }
  // Built before SetUp and destroyed after TearDown, so the folder exists for as long as the
  // variable names it.
  kiv::testing::TempDir runtime_{"kiv-rt"};
  std::optional<std::string> previous_;
};

// Puts the body's length before it as four bytes, highest first: 65537 is 0x00010001 and goes out
// as 00 01 00 01. The body is not checked, so a test can frame broken JSON too.
std::string frame_of(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

TEST(Hello, FirstFrameAboveTheHelloBoundIsRefusedUnread) {
  // A hello padded with a member readers pass over, to `body_size` bytes.
  auto padded_hello = [](std::size_t body_size) {
    // The same document with an empty pad, used only for its length of 94 bytes. Asking for 100
    // bytes therefore adds six x's. A body_size below 94 would wrap the unsigned subtraction
    // below.
    const std::string shell = R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain","pad":""}})";
    return R"({"protocol_version":1,"kind":"hello","payload":{"protocol_version":1,"role":"brain","pad":")" +
           std::string(body_size - shell.size(), 'x') + R"("}})";
  };
  // Well above the hello bound of 65536 bytes, so reading it shows that the bound ends with the
  // first frame.
  const std::string large_ping = frame_of(R"({"protocol_version":1,"kind":"ping","payload":")" +
                                          std::string(200'000, 'p') + R"("})");
  struct Case {
    std::string first;  // the bytes of the first frame
    const char* refusal;  // nullptr: the hello is accepted
  };
  // The two padded sizes sit on either side of the bound. The last case announces 0x00ffffff,
  // 16777215 bytes, but carries only 100: the refusal must come from the length alone. Its prefix
  // needs the s suffix, because a plain C string would end at the leading zero byte.
  const Case cases[] = {
      {frame_of(padded_hello(MAX_HELLO_FRAME)), nullptr},
      {frame_of(padded_hello(MAX_HELLO_FRAME + 1)), "frame too large: 65537 bytes"},
      {"\x00\xff\xff\xff"s + padded_hello(100), "frame too large: 16777215 bytes"},
  };
  for (const auto& c : cases) {
    const std::string stream = c.first + large_ping;
    BufferReader in(stream);
    auto hello = recv_hello(in, Role::Brain);
    if (!c.refusal) {
      ASSERT_TRUE(hello) << hello.error().message;
      // Frames after the hello may be as large as any frame.
      auto next = read_frame(in);
      ASSERT_TRUE(next) << next.error().message;
      EXPECT_EQ(next->kind, "ping");
      continue;
    }
    ASSERT_FALSE(hello);
    EXPECT_EQ(hello.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(hello.error().message, c.refusal);
    // Only the four length bytes may be consumed; the refused body and the ping after it stay in
    // the reader.
    EXPECT_EQ(in.remaining(), stream.size() - 4) << "read past the refused length";
  }
}

TEST_F(Transport, ProcessesShakeHandsAndPingPongOneAfterAnother) {
  auto listener = bind("kiv-daemon-broker-0000000000000001.sock");
  ASSERT_TRUE(listener) << listener.error().message;

  constexpr int kClients = 3;
  std::atomic<int> served{0};
  // Starts at -1 so that even client 0 waits: its loop spins while the value is below 0, until the
  // server stores 0.
  std::atomic<int> accepting{-1};  // the client the server waits for in accept
  // Written only by the server thread and read only after the join, so it needs no lock.
  std::vector<std::string> server_errors;
  std::jthread server([&] {
    for (int i = 0; i < kClients; ++i) {
      accepting.store(i);
      auto connection = accept(*listener);
      if (!connection) return server_errors.push_back(connection.error().message);
      auto [recv, send] = split(std::move(*connection));
      auto hello = recv_hello(recv, Role::Brain);
      // Counted before the hello is judged: a client with a bad hello still used up one accept,
      // and the wake-up loop at the end must make up only for accepts that nobody reached.
      served++;
      if (!hello) {
        server_errors.push_back(hello.error().message);
        continue;
      }
      if (*hello != Hello{1, Role::Brain}) server_errors.push_back(debug_text(*hello));
      auto ping = read_frame(recv);
      if (!ping || ping->kind != "ping") {
        server_errors.push_back(ping ? ping->kind : ping.error().message);
        continue;
      }
      if (auto sent = send.send(Envelope::make("pong", ping->payload)); !sent) {
        server_errors.push_back(sent.error().message);
      }
      // The client closes after its pong: that reads as unexpected end.
      auto end = read_frame(recv);
      if (end || end.error().kind != IoErrorKind::unexpected_eof) server_errors.push_back("no end of stream");
    }
  });

  for (int i = 0; i < kClients; ++i) {
    // Forked only while the server is parked in accept: see fork_and_run.
    while (accepting.load() < i) std::this_thread::yield();
    // The child reports through its exit code, since a test assertion failing there would not
    // reach this process. Codes 10 to 14 name the step that failed, and 0 means the pong carried
    // this client's own seq.
    auto child = platform::fork_and_run(
        [&] {
          auto connection = open_client(listener->name());
          if (!connection) return 10;
          if (!connection->set_read_timeout(5s)) return 11;
          if (!write_frame(*connection, Envelope::make("ping", Json{{"seq", i}}))) return 12;
          auto pong = read_frame(*connection);
          if (!pong) return 13;
          return *pong == Envelope::make("pong", Json{{"seq", i}}) ? 0 : 14;
        },
        10s);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(*child, 0) << "client " << i;
  }
  // Should a client have failed to reach the server, wake its accept.
  for (int i = served; i < kClients; ++i) (void)connect(listener->name());
  server.join();
  EXPECT_EQ(server_errors, std::vector<std::string>{});
}

TEST_F(Transport, ConnectToUnboundNameFailsAtOnce) {
  ASSERT_TRUE(bind("kiv-daemon-seed-00000000000000aa.sock"));  // the folder exists, the name does not
  const auto start = std::chrono::steady_clock::now();
  for (auto result : {connect("kiv-daemon-seed-00000000000000bb.sock"),
                      open_client("kiv-daemon-seed-00000000000000bb.sock")}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, IoErrorKind::not_found) << result.error().message;
  }
  // One second covers both calls together, so neither may wait or retry for long on a missing
  // name.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(Transport, RefusedHellosAreClosedWithoutAnswer) {
  struct Case {
    const char* what;
    std::string sent;  // raw bytes the client writes before closing its side
    IoErrorKind kind;
    const char* message;  // nullptr: any text
    std::optional<HandshakeError> cause;
  };
  // The argument brings its own leading comma, so an empty text yields a well-formed hello with no
  // payload member at all.
  auto hello_frame = [](const char* payload_member) {
    return frame_of(R"({"protocol_version":1,"kind":"hello")"s + payload_member + "}");
  };
  const Case cases[] = {
      {"wrong role", hello_frame(R"(,"payload":{"protocol_version":1,"role":"broker"})"),
       IoErrorKind::invalid_data, "expected peer role Brain, got Broker",
       HandshakeError{UnexpectedRole{Role::Brain, Role::Broker}}},
      {"version 0", hello_frame(R"(,"payload":{"protocol_version":0,"role":"brain"})"), IoErrorKind::invalid_data,
       "peer protocol version 0 below minimum supported 1", HandshakeError{IncompatibleVersion{0, 1}}},
      {"ping first", frame_of(R"({"protocol_version":1,"kind":"ping","payload":{"seq":1}})"),
       IoErrorKind::invalid_data, "expected hello frame, got kind ping", std::nullopt},
      {"null payload", hello_frame(R"(,"payload":null)"), IoErrorKind::invalid_data, nullptr, std::nullopt},
      {"absent payload", hello_frame(""), IoErrorKind::invalid_data, nullptr, std::nullopt},
      {"capital role", hello_frame(R"(,"payload":{"protocol_version":1,"role":"Brain"})"),
       IoErrorKind::invalid_data, nullptr, std::nullopt},
      {"not an envelope", frame_of("{]"), IoErrorKind::invalid_data, nullptr, std::nullopt},
      {"closes at once", "", IoErrorKind::unexpected_eof, nullptr, std::nullopt},
  };
  auto listener = bind("kiv-daemon-broker-00000000000000cc.sock");
  ASSERT_TRUE(listener);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Connection> client;
    if (auto connected = connect(listener->name())) client.emplace(std::move(*connected));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->set_read_timeout(5s));
    // An empty text marks the client that hangs up, so the server meets the end of the stream
    // where the length should be.
    if (c.sent.empty()) {
      client.reset();  // hangs up without a word
    } else {
      // Written before the server accepts, on the same thread. This works because the connection
      // waits in the listener's queue and these short frames fit the socket buffer; a large one
      // could block here for good.
      ASSERT_TRUE(platform::write_all(*client, c.sent));
    }
    {
      auto connection = accept(*listener);
      ASSERT_TRUE(connection);
      auto [recv, send] = split(std::move(*connection));
      auto got = recv_hello(recv, Role::Brain);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
      if (c.message) {
        EXPECT_EQ(got.error().message, c.message);
      }
      const HandshakeError* cause = handshake_error(got.error());
      // Checked both ways: a role or version refusal must carry its typed cause, and a malformed
      // or misplaced frame must carry none.
      EXPECT_EQ(cause != nullptr, c.cause.has_value());
      if (cause && c.cause) {
        EXPECT_EQ(*cause, *c.cause);
      }
    }  // the server drops both halves: the connection closes
    // The client that hung up has no socket left to read an answer from.
    if (!client) continue;
    auto answer = read_frame(*client);
    ASSERT_FALSE(answer) << "the server answered a refused hello: " << debug_text(*answer);
    EXPECT_EQ(answer.error().kind, IoErrorKind::unexpected_eof);
  }
}

TEST_F(Transport, OtherUsersAreRefusedBeforeTheirHello) {
  if (!platform::can_switch_user()) GTEST_SKIP() << "needs root to act as another user";
  auto listener = bind("kiv-daemon-broker-00000000000000dd.sock");
  ASSERT_TRUE(listener);
  const auto path = *platform::local_socket_path(listener->name());

  // Empty means that the server thread stored nothing; otherwise it holds the hello or the error
  // that accept or recv_hello gave.
  std::optional<std::expected<Hello, IoError>> first_hello;
  std::atomic<bool> accepting{false};
  std::jthread server([&] {
    accepting.store(true);
    auto connection = accept(*listener);
    // The trailing void() drops the reference that emplace returns, so the lambda returns void on
    // both paths.
    if (!connection) return first_hello.emplace(std::unexpected(connection.error())), void();
    first_hello.emplace(recv_hello(*connection, Role::Brain));
  });

  // A process of another user that reaches the socket file sends a proper
  // hello and is closed without an answer. Forked only while the server is
  // parked in accept: see fork_and_run.
  while (!accepting.load()) std::this_thread::yield();
  auto child = platform::fork_and_run_as(
      65534,
      [&] {
        auto connection = platform::connect_socket_file(path);
        if (!connection) return 10;
        if (!connection->set_read_timeout(5s)) return 11;
        (void)send_hello(*connection, Role::Brain);  // may meet a closed socket
        auto reply = read_frame(*connection);
        // Only a clean end of stream gives 0. A reply, or any other read error, gives 12.
        return !reply && reply.error().kind == IoErrorKind::unexpected_eof ? 0 : 12;
      },
      10s);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(*child, 0);

  // The first connection the server ever saw is this user's own.
  auto own = open_client(listener->name());
  ASSERT_TRUE(own) << own.error().message;
  server.join();
  ASSERT_TRUE(first_hello && *first_hello) << (first_hello ? first_hello->error().message : "none");
}

TEST_F(Transport, SendHalfKeepsConcurrentFramesWholeAndClosesWithTheLastHalf) {
  auto listener = bind("kiv-daemon-broker-00000000000000ee.sock");
  ASSERT_TRUE(listener);
  // Connects before accept runs; the hello it sends waits in the socket until recv_hello reads it
  // below.
  auto client = open_client(listener->name());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->set_read_timeout(10s));
  auto connection = accept(*listener);
  ASSERT_TRUE(connection);
  // Should the reader stop early, the senders give up instead of hanging.
  ASSERT_TRUE(connection->set_write_timeout(10s));
  // Held in an optional so that one half can be replaced first and both dropped later at a chosen
  // moment.
  std::optional<std::pair<RecvHalf, SendHalf>> halves(split(std::move(*connection)));
  ASSERT_TRUE(recv_hello(halves->first, Role::Brain));

  // Frames larger than the socket buffer go out in several writes each, so
  // without the writer lock the senders' bytes would interleave.
  constexpr int kSenders = 4;
  constexpr int kFrames = 12;
  const std::string filler(150'000, 'o');
  {
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      // Each sender owns a copy of the sending half, and the copies share one connection. The
      // threads join at the end of the enclosing block, so the copies are gone before the closing
      // checks, and the filler outlives its references.
      senders.emplace_back([send = halves->second, s, &filler] {
        for (int n = 0; n < kFrames; ++n) {
          if (!send.send(Envelope::make("output", Json{{"sender", s}, {"n", n}, {"data", filler}}))) return;
        }
      });
    }
    // The next number due from each sender. Senders may interleave freely, but one sender's frames
    // must keep their order: (2,0), (0,0), (2,1) passes, while (2,1) before (2,0) fails.
    std::vector<int> next(kSenders, 0);
    for (int i = 0; i < kSenders * kFrames; ++i) {
      auto frame = read_frame(*client);
      ASSERT_TRUE(frame) << "frame " << i << ": " << frame.error().message;
      const int s = frame->payload["sender"].get<int>();
      EXPECT_EQ(frame->payload["n"].get<int>(), next[s]++);
      EXPECT_EQ(frame->payload["data"].get_ref<const std::string&>().size(), filler.size());
    }
  }

  // The receiving half may go first; the connection lives on in the sending half.
  halves->first = std::move(*platform::connect_socket_file(*platform::local_socket_path(listener->name())))
                      .split()
                      .first;
  // The assignment above destroyed the original receiving half and put in its place one from an
  // unrelated connection, so this send relies on the sending half alone.
  ASSERT_TRUE(halves->second.send(Envelope::make("ping", parsed(R"({"seq":2})"))));
  EXPECT_EQ(read_frame(*client), Envelope::make("ping", parsed(R"({"seq":2})")));
  // Drops the last half of the accepted connection, and only now may the client see the end of the
  // stream.
  halves.reset();
  auto end = read_frame(*client);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, IoErrorKind::unexpected_eof);
}

}  // namespace
}  // namespace kiv::ipc
