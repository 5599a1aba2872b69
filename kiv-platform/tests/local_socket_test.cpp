#include "kiv/platform/local_socket.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kiv/platform/env.hpp"
#include "kiv/platform/local_socket_testing.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Points the runtime folder at a scratch folder for one test.
class LocalSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = get_env("XDG_RUNTIME_DIR");
    set_env("XDG_RUNTIME_DIR", runtime_.path().string());
  }
  void TearDown() override {
    if (previous_) {
      set_env("XDG_RUNTIME_DIR", *previous_);
    } else {
      unset_env("XDG_RUNTIME_DIR");
    }
  }
  fs::path folder() const { return runtime_.path() / "kiv-core"; }

  // A listener with one client connected and accepted.
  struct Connected {
    std::optional<LocalListener> listener;
    std::optional<LocalStream> client;
    std::optional<LocalStream> server;
  };
  static Connected connected(std::string_view name) {
    Connected out;
    if (auto l = LocalListener::bind(name)) out.listener.emplace(std::move(*l));
    if (!out.listener) return out;
    if (auto c = LocalStream::connect(name)) out.client.emplace(std::move(*c));
    if (!out.client) return out;
    if (auto s = out.listener->accept()) out.server.emplace(std::move(*s));
    return out;
  }

  kiv::testing::TempDir runtime_{"kiv-rt"};
  std::optional<std::string> previous_;
};

std::string read_all(ByteReader& reader, std::size_t n) {
  std::string out(n, '\0');
  auto ok = read_exact(reader, out);
  return ok ? out : "<" + ok.error().message + ">";
}

TEST_F(LocalSocketTest, FolderIsCreatedPrivateAndRefusedWhenNot) {
  auto dir = local_socket_folder();
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, folder());
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // Group or world access, or a link in place of the folder, is refused by
  // every operation, and the folder is not "repaired" behind the user's back.
  fs::permissions(*dir, fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
  for (auto result : {local_socket_folder().error(), LocalListener::bind("a.sock").error(),
                      LocalStream::connect("a.sock").error()}) {
    EXPECT_EQ(result.kind, IoErrorKind::permission_denied) << result.message;
    EXPECT_NE(result.message.find("is not private"), std::string::npos) << result.message;
  }
  fs::remove(*dir);
  kiv::testing::TempDir elsewhere("kiv-rt-other");
  fs::permissions(elsewhere.path(), fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(elsewhere.path(), *dir);
  auto linked = local_socket_folder();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, IoErrorKind::permission_denied);
}

TEST_F(LocalSocketTest, BadNamesAreInvalidInput) {
  for (std::string name : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                           std::string("nul\0x", 5), std::string(200, 'n')}) {
    auto bound = LocalListener::bind(name);
    ASSERT_FALSE(bound) << name;
    EXPECT_EQ(bound.error().kind, IoErrorKind::invalid_input) << bound.error().message;
    auto connected = LocalStream::connect(name);
    ASSERT_FALSE(connected) << name;
    EXPECT_EQ(connected.error().kind, IoErrorKind::invalid_input);
  }
}

TEST_F(LocalSocketTest, ConnectAcceptCarriesBytesBothWaysAndNameGoesWithListener) {
  // Before anyone binds (no folder yet) and after the listener went, connect
  // fails at once.
  auto early = LocalStream::connect("svc.sock");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, IoErrorKind::not_found);
  {
    auto listener = LocalListener::bind("svc.sock");
    ASSERT_TRUE(listener) << listener.error().message;
    EXPECT_TRUE(fs::exists(folder() / "svc.sock"));
    std::optional<LocalStream> client;
    if (auto c = LocalStream::connect("svc.sock")) client.emplace(std::move(*c));
    ASSERT_TRUE(client);
    auto server = listener->accept();
    ASSERT_TRUE(server) << server.error().message;

    ASSERT_TRUE(write_all(*client, std::string_view("ping")));
    EXPECT_EQ(read_all(*server, 4), "ping");
    ASSERT_TRUE(write_all(*server, std::string_view("pong!")));
    EXPECT_EQ(read_all(*client, 5), "pong!");

    // A peer that went away reads as the end of the stream; writing to it is
    // an error value, never a signal that ends the process.
    client.reset();
    char byte = 0;
    auto n = server->read(std::span(&byte, 1));
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 0u);
    auto w = server->write(std::string_view("late"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, IoErrorKind::broken_pipe);
  }
  EXPECT_FALSE(fs::exists(folder() / "svc.sock"));
  const auto start = std::chrono::steady_clock::now();
  auto late = LocalStream::connect("svc.sock");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, IoErrorKind::not_found);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(LocalSocketTest, LiveListenerKeepsItsNameStaleSocketIsReplaced) {
  auto first = LocalListener::bind("busy.sock");
  ASSERT_TRUE(first) << first.error().message;

  auto second = LocalListener::bind("busy.sock");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, IoErrorKind::addr_in_use) << second.error().message;
  // The refused bind left the live listener reachable (its probe is just a
  // connection that closes at once).
  {
    auto probe = first->accept();
    ASSERT_TRUE(probe);
    char byte = 0;
    EXPECT_EQ(probe->read(std::span(&byte, 1)).value_or(99), 0u);
  }
  auto client = LocalStream::connect("busy.sock");
  ASSERT_TRUE(client) << client.error().message;
  ASSERT_TRUE(first->accept());

  // A second link to the same socket file outlives the listener: that is a
  // socket nobody listens on any more, as a crashed daemon leaves behind.
  fs::create_hard_link(folder() / "busy.sock", folder() / "stale.sock");
  *first = std::move(*LocalListener::bind("other.sock"));
  EXPECT_FALSE(fs::exists(folder() / "busy.sock"));
  auto refused = LocalStream::connect("stale.sock");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::connection_refused);

  auto revived = LocalListener::bind("stale.sock");
  ASSERT_TRUE(revived) << revived.error().message;
  auto again = LocalStream::connect("stale.sock");
  ASSERT_TRUE(again) << again.error().message;
  ASSERT_TRUE(revived->accept());

  // Something that is not a socket is never removed to make room.
  { std::ofstream(folder() / "file.sock") << "keep me"; }
  auto over_file = LocalListener::bind("file.sock");
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().kind, IoErrorKind::addr_in_use);
  EXPECT_EQ(fs::file_size(folder() / "file.sock"), 7u);
}

TEST_F(LocalSocketTest, SplitHalvesShareOneDescriptorUntilTheLastGoes) {
  auto [listener, client, server] = connected("split.sock");
  ASSERT_TRUE(listener && client && server);

  auto [read_half, write_half] = std::move(*server).split();
  std::optional<LocalReadHalf> reader(std::move(read_half));
  std::optional<LocalWriteHalf> writer(std::move(write_half));

  ASSERT_TRUE(write_all(*client, std::string_view("abc")));
  EXPECT_EQ(read_all(*reader, 3), "abc");
  reader.reset();  // the sending half still works alone
  ASSERT_TRUE(write_all(*writer, std::string_view("xyz")));
  EXPECT_EQ(read_all(*client, 3), "xyz");
  writer.reset();  // last half gone: the connection closes
  char byte = 0;
  EXPECT_EQ(client->read(std::span(&byte, 1)).value_or(99), 0u);
}

TEST_F(LocalSocketTest, ReadTimeoutGivesTimedOut) {
  auto [listener, client, server] = connected("slow.sock");
  ASSERT_TRUE(listener && client && server);
  ASSERT_TRUE(client->set_read_timeout(50ms));
  char byte = 0;
  auto n = client->read(std::span(&byte, 1));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, IoErrorKind::timed_out);
  // Switched off again, a read waits for data as usual.
  ASSERT_TRUE(client->set_read_timeout(std::nullopt));
  ASSERT_TRUE(write_all(*server, std::string_view("!")));
  EXPECT_EQ(read_all(*client, 1), "!");
}

// A peer that takes nothing: a write deadline bounds the wait for room, and
// the peer still reads what got through.
TEST_F(LocalSocketTest, WriteDeadlineBoundsAWriteToAPeerThatReadsNothing) {
  auto [listener, client, server] = connected("deadline.sock");
  ASSERT_TRUE(listener && client && server);
  auto [read_half, write_half] = std::move(*server).split();
  write_half.set_deadline(std::chrono::steady_clock::now() + 100ms);
  const std::string chunk(64 * 1024, 'x');
  std::size_t sent = 0;
  std::expected<void, IoError> result;
  while ((result = write_all(write_half, chunk))) sent += chunk.size();
  EXPECT_EQ(result.error().kind, IoErrorKind::timed_out) << result.error().message;
  EXPECT_GT(sent, 0u);
  // Without a deadline a write waits for room again.
  write_half.set_deadline(std::nullopt);
  std::thread drain([&] {
    std::string buffer(1 << 20, '\0');
    for (;;) {
      auto n = client->read(buffer);
      if (!n || *n == 0) return;
    }
  });
  EXPECT_TRUE(write_all(write_half, chunk));
  write_half.shutdown();
  drain.join();
}

// Shutting a connection down from another thread ends a blocked read on it
// (and the peer's), and interrupting a listener ends a blocked accept.
TEST_F(LocalSocketTest, ShutdownAndInterruptEndBlockedWaits) {
  auto [listener, client, server] = connected("wake.sock");
  ASSERT_TRUE(listener && client && server);
  auto [read_half, write_half] = std::move(*server).split();
  std::expected<std::size_t, IoError> got = 99u;
  std::thread reader([&, &r = read_half] {
    char byte = 0;
    got = r.read(std::span(&byte, 1));
  });
  write_half.shutdown();
  reader.join();
  EXPECT_EQ(got.value_or(99), 0u);
  char byte = 0;
  EXPECT_EQ(client->read(std::span(&byte, 1)).value_or(99), 0u);
  EXPECT_FALSE(write_all(write_half, std::string_view("late")));

  std::expected<LocalStream, IoError> accepted = std::unexpected(IoError::make(IoErrorKind::other, "not yet"));
  std::thread acceptor([&] { accepted = listener->accept(); });
  listener->interrupt();
  acceptor.join();
  EXPECT_FALSE(accepted);
  EXPECT_FALSE(listener->accept());  // and every later one
}

// One thread watches a listener and its waiting clients: what is ready is
// reported, nothing is taken that has not arrived, and a wake or an
// interrupt ends the wait.
TEST_F(LocalSocketTest, OneThreadWatchesAListenerAndItsClients) {
  auto listener = LocalListener::bind("watch.sock");
  ASSERT_TRUE(listener);
  auto wake = LocalWake::create();
  ASSERT_TRUE(wake);
  const auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };
  std::vector<const LocalStream*> none;

  auto idle = listener->try_accept();
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);  // nobody waits: nothing, at once
  auto ready = wait_local(*listener, none, *wake, soon());
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->listener || ready->woken);

  auto connected_client = LocalStream::connect("watch.sock");
  ASSERT_TRUE(connected_client);
  std::optional<LocalStream> client(std::move(*connected_client));
  ready = wait_local(*listener, none, *wake, std::nullopt);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->listener);
  auto accepted = listener->try_accept();
  ASSERT_TRUE(accepted && *accepted);
  LocalStream server = std::move(**accepted);

  char buffer[8];
  auto nothing = server.read_now(buffer);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, IoErrorKind::would_block);
  std::vector<const LocalStream*> watched{&server};
  ASSERT_TRUE(write_all(*client, std::string_view("hi")));
  ready = wait_local(*listener, watched, *wake, std::nullopt);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->streams, std::vector<std::size_t>{0});
  EXPECT_EQ(server.read_now(buffer).value_or(0), 2u);

  // A wake given before the wait ends it at once, and is used up.
  wake->wake();
  ready = wait_local(*listener, watched, *wake, std::nullopt);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->woken);
  ready = wait_local(*listener, watched, *wake, soon());
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->woken);

  // A reader with a deadline gives up at it; the peer's end reads as 0.
  auto [read_half, write_half] = std::move(server).split();
  read_half.set_deadline(soon());
  auto late = read_half.read(buffer);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, IoErrorKind::timed_out);
  client.reset();
  read_half.set_deadline(std::chrono::steady_clock::now() + 30s);
  EXPECT_EQ(read_half.read(buffer).value_or(99), 0u);

  // An interrupted listener wakes its watcher, and accepting fails as
  // interrupted.
  listener->interrupt();
  ready = wait_local(*listener, none, *wake, std::nullopt);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->listener);
  auto refused = listener->try_accept();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::interrupted);
}

TEST_F(LocalSocketTest, ConnectionFromAnotherUserIsClosedUnread) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root to act as another user";
  auto listener = LocalListener::bind("guarded.sock");
  ASSERT_TRUE(listener);
  std::optional<std::expected<LocalStream, IoError>> accepted;
  std::atomic<bool> accepting{false};
  std::jthread server([&] {
    accepting.store(true);
    accepted.emplace(listener->accept());
  });
  // Forked only while the server is parked in accept: see fork_and_run.
  while (!accepting.load()) std::this_thread::yield();

  // The other user reaches the socket (the child keeps the right to pass
  // file permissions) but is closed before anything it sends is read.
  const auto path = folder() / "guarded.sock";
  auto child = fork_and_run_as(65534, [&] {
    auto c = connect_socket_file(path);
    if (!c) return 10;
    if (!c->set_read_timeout(5s)) return 11;
    // The server may close before this write lands (broken pipe); either way
    // the stream ends without a reply.
    (void)write_all(*c, std::string_view("intruder"));
    char byte = 0;
    auto n = c->read(std::span(&byte, 1));
    return n && *n == 0 ? 0 : 13;
  }, 10s);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(*child, 0);

  auto own = LocalStream::connect("guarded.sock");
  ASSERT_TRUE(own);
  ASSERT_TRUE(write_all(*own, std::string_view("me")));
  server.join();
  ASSERT_TRUE(accepted && *accepted);
  EXPECT_EQ(read_all(**accepted, 2), "me");
}

}  // namespace
}  // namespace kiv::platform
