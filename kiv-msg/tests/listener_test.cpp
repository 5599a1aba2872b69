#include "kiv/msg/listener.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include "kiv/platform/local_socket_testing.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/registry.hpp"
#include "kiv/store/spool.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::msg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::SocketAddress;
using platform::TcpStream;
using Clock = std::chrono::steady_clock;

// Above the kernel's largest possible process id: never a running process.
constexpr std::uint32_t kGonePid = 4'194'311;

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

class InboxTest : public ::testing::Test {
 protected:
  static fs::path registry() { return store::zezava_dir(); }

  // A perch with the `ready` marker and/or an `info.json` of the given text.
  static void make_perch(std::string_view id, bool ready, std::optional<std::string_view> info) {
    fs::create_directories(store::perch_dir(id));
    if (ready) write_text(store::ready_marker_path(id), "");
    if (info) write_text(store::info_path(id), *info);
  }
  static void make_live_perch(std::string_view id) { make_perch(id, true, R"({"status":"online"})"); }

  static std::vector<store::PeekedMessage> spooled(std::string_view id) {
    if (!fs::exists(store::perch_dir(id) / store::kSpoolFileName)) return {};
    auto rows = store::peek_spool(store::perch_dir(id));
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<store::PeekedMessage>{};
  }

  // Polls `listener` on a thread of its own until a message comes or `limit` passes.
  static std::future<std::optional<MsgFrame>> receive_one(MsgListener& listener,
                                                          std::chrono::milliseconds limit = 10s) {
    // Returns once the receiving thread runs, so that a test may fork a
    // client right after (see fork_and_run).
    auto running = std::make_shared<std::latch>(1);
    auto received = std::async(std::launch::async, [&listener, limit, running]() -> std::optional<MsgFrame> {
      running->count_down();
      const auto end = Clock::now() + limit;
      while (Clock::now() < end) {
        if (auto got = listener.try_recv()) return got;
      }
      return std::nullopt;
    });
    running->wait();
    return received;
  }

  // A port of this machine where nothing listens.
  static std::string closed_port() {
    auto l = platform::TcpListener::bind(SocketAddress::loopback(platform::AddressFamily::ipv4, 0));
    EXPECT_TRUE(l);
    return l->local_address()->to_string();
  }

  kiv::testing::TempHome home_;
};

TEST_F(InboxTest, ListenerRegistersAndTakesALiveDelivery) {
  make_live_perch("bob");
  auto listener = listen("bob", 200ms);
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_EQ(listener->poll_timeout_ms(), 200);
  EXPECT_TRUE(listener->address().starts_with("127.0.0.1:"));
  EXPECT_EQ(store::registry_address("bob", registry()), listener->address());
  EXPECT_EQ(store::agent_pid("bob", registry()), platform::current_pid());

  auto received = receive_one(*listener);
  EXPECT_EQ(deliver_local("bob", " alice ", " \n\u3000hello\tthere\r\n ", registry()), DeliverOutcome::Delivered);
  auto got = received.get();
  ASSERT_TRUE(got);
  // The body arrives trimmed, the sender as given.
  EXPECT_EQ(*got, (MsgFrame{" alice ", "hello\tthere"}));
  EXPECT_TRUE(spooled("bob").empty());
  EXPECT_FALSE(fs::exists(store::perch_dir("bob") / store::kHasMessagesMarker));
}

TEST_F(InboxTest, WithoutALiveListenerTheMessageIsSpooled) {
  make_live_perch("bob");
  EXPECT_EQ(deliver_local("bob", "alice", "  see you later\n", registry()), DeliverOutcome::Spooled);
  auto rows = spooled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "alice");
  EXPECT_EQ(rows[0].body, "see you later");
  EXPECT_TRUE(fs::exists(store::perch_dir("bob") / store::kHasMessagesMarker));

  // An endpoint that is offline but known (an info.json, no ready marker) spools too.
  make_perch("carol", false, R"({"status":"offline"})");
  EXPECT_EQ(deliver_local("carol", "alice", "later", registry()), DeliverOutcome::Spooled);
  EXPECT_EQ(spooled("carol").size(), 1u);
}

TEST_F(InboxTest, NothingIsWrittenForEmptyBodiesOrUnknownEndpoints) {
  make_live_perch("bob");
  make_perch("ghost", false, std::nullopt);  // a folder, but neither marker nor record
  struct Case {
    std::string target;
    std::string body;
    DeliverOutcome want;
  };
  const std::vector<Case> cases = {
      {"bob", "", DeliverOutcome::EmptyBody},
      {"bob", " \r\n\t \n", DeliverOutcome::EmptyBody},
      {"bob", "\u00a0\u3000\u2028 ", DeliverOutcome::EmptyBody},
      {"nobody", "hi", DeliverOutcome::UnknownEndpoint},
      {"ghost", "hi", DeliverOutcome::UnknownEndpoint},
      {"nobody", "  ", DeliverOutcome::EmptyBody},  // the body is judged first
      // Not an endpoint id: never joined into a path.
      {"../bob", "hi", DeliverOutcome::UnknownEndpoint},
      {"", "hi", DeliverOutcome::UnknownEndpoint},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deliver_local(c.target, "alice", c.body, registry()), c.want) << c.target << " / " << c.body;
  }
  // Not even the registry was opened.
  EXPECT_FALSE(fs::exists(registry() / store::kRegistryFileName));
  EXPECT_FALSE(fs::exists(store::perch_dir("bob") / store::kSpoolFileName));
  EXPECT_FALSE(fs::exists(store::perch_dir("ghost") / store::kSpoolFileName));
  EXPECT_FALSE(fs::exists(store::perch_dir("nobody")));
  EXPECT_FALSE(fs::exists(registry().parent_path() / "bob"));
}

TEST_F(InboxTest, UnreachableRowsAreDroppedOnlyWhenTheirProcessIsGone) {
  struct Case {
    const char* what;
    const char* info;
    std::uint32_t pid;
    bool row_kept;
  };
  const std::vector<Case> cases = {
      // Pruned by the lookup: without a status the process decides.
      {"gone process, no status", "{}", kGonePid, false},
      // Kept by the lookup (the status rules), dropped after the failed connection.
      {"gone process, online status", R"({"status":"online"})", kGonePid, false},
      // Nothing listens, but the process still runs: the row stays.
      {"running process, no status", "{}", platform::current_pid(), true},
  };
  for (const auto& c : cases) {
    make_perch("bob", true, c.info);
    ASSERT_TRUE(store::insert_agent("bob", closed_port(), c.pid, registry()));
    EXPECT_EQ(deliver_local("bob", "alice", c.what, registry()), DeliverOutcome::Spooled) << c.what;
    EXPECT_EQ(store::registry_address("bob", registry()).has_value(), c.row_kept) << c.what;
    ASSERT_TRUE(store::unregister_agent("bob", registry()));
  }
  EXPECT_EQ(spooled("bob").size(), cases.size());
}

TEST_F(InboxTest, AReplacementListenerKeepsItsRow) {
  make_live_perch("bob");
  auto first = listen("bob", 100ms);
  ASSERT_TRUE(first);
  {
    auto second = listen("bob", 100ms);
    ASSERT_TRUE(second);
    ASSERT_NE(second->address(), first->address());
    // Dropping the old listener leaves the new one's row in place.
    first = std::unexpected(std::string("dropped"));
    EXPECT_EQ(store::registry_address("bob", registry()), second->address());
    auto received = receive_one(*second);
    EXPECT_EQ(deliver_local("bob", "alice", "to the new one", registry()), DeliverOutcome::Delivered);
    auto got = received.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, "to the new one");
  }
  // Its own drop removes it.
  EXPECT_FALSE(store::registry_address("bob", registry()));
}

TEST_F(InboxTest, AMessageTheListenerNeverTakesIsSpooledNotLost) {
  make_live_perch("bob");
  auto listener = listen("bob", 100ms);
  ASSERT_TRUE(listener);
  // Nobody polls the listener: the sender gives up after the hand-over time
  // and spools; a later poll does not hand out the same message again.
  EXPECT_EQ(deliver_local("bob", "alice", "are you there?", registry()), DeliverOutcome::Spooled);
  EXPECT_EQ(spooled("bob").size(), 1u);
  EXPECT_FALSE(listener->try_recv());
  EXPECT_EQ(store::registry_address("bob", registry()), listener->address());
}

TEST_F(InboxTest, AFailedSpoolWriteIsReportedAsSuch) {
  make_live_perch("bob");
  fs::create_directories(store::perch_dir("bob") / store::kSpoolFileName);  // not a database
  EXPECT_EQ(deliver_local("bob", "alice", "lost?", registry()), DeliverOutcome::SpoolFailed);
}

TEST_F(InboxTest, SlowOrSilentSendersDoNotHoldTryRecv) {
  auto listener = listen("bob", 100ms);
  ASSERT_TRUE(listener);
  auto address = SocketAddress::parse(listener->address());
  ASSERT_TRUE(address);
  // A sender that says nothing, and one that trickles a valid frame one byte
  // every 300 ms (each read makes progress; only the total deadline stops it).
  for (const bool trickle : {false, true}) {
    std::stop_source stop;
    std::jthread sender([&] {
      auto stream = TcpStream::connect(*address, 2s);
      if (!stream || !trickle) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(10ms);
        return;
      }
      const std::string frame = be32(12) + be32(5) + "alice" + "hey";
      for (char c : frame) {
        if (stop.stop_requested() || !stream->write(std::span(&c, 1))) return;
        std::this_thread::sleep_for(300ms);
      }
    });
    const auto start = Clock::now();
    std::optional<MsgFrame> got;
    while (!got && Clock::now() - start < 2200ms) got = listener->try_recv();
    EXPECT_FALSE(got) << "trickle=" << trickle;
    EXPECT_LT(Clock::now() - start, 3500ms) << "trickle=" << trickle;
    stop.request_stop();
  }
  // The listener goes on serving.
  make_live_perch("bob");
  auto received = receive_one(*listener);
  EXPECT_EQ(deliver_local("bob", "alice", "still here", registry()), DeliverOutcome::Delivered);
  EXPECT_TRUE(received.get());
}

TEST_F(InboxTest, OnlyConnectionsOfThisUserAreHeard) {
  if (!platform::can_switch_user()) GTEST_SKIP() << "needs root to act as another user";
  auto listener = listen("bob", 200ms);
  ASSERT_TRUE(listener);
  const auto address = *SocketAddress::parse(listener->address());
  const std::string frame = be32(4 + 7 + 2) + be32(7) + "mallory" + "hi";

  // The child sends a well-formed frame and goes through the hand-over, so
  // the owner lookup sees a live socket; a refused child reads a reset, or
  // meets it already in the connect when the listener was quicker than the
  // child's wait for the connection.
  const auto send_and_wait = [&]() -> int {
    auto stream = TcpStream::connect(address, 2s);
    if (!stream) return stream.error().kind == platform::IoErrorKind::connection_reset ? 0 : 10;
    if (!stream->set_read_timeout(5s)) return 10;
    (void)platform::write_all(*stream, frame);
    char byte = 0;
    auto n = stream->read(std::span(&byte, 1));
    if (n && *n == 1 && byte == kFrameHeld) {
      (void)platform::write_all(*stream, std::string_view(&kFrameConfirmed, 1));
      (void)stream->read(std::span(&byte, 1));
    }
    return 0;
  };
  struct Case {
    std::optional<std::uint32_t> uid;  // none: this user
    bool heard;
  };
  for (const Case c : {Case{65534, false}, Case{std::nullopt, true}}) {
    auto received = receive_one(*listener, 2s);
    auto child = c.uid ? platform::fork_and_run_as(*c.uid, send_and_wait, 10s)
                       : platform::fork_and_run(send_and_wait, 10s);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(*child, 0);
    auto got = received.get();
    EXPECT_EQ(got.has_value(), c.heard) << "uid " << c.uid.value_or(platform::current_uid());
    if (got) {
      EXPECT_EQ(*got, (MsgFrame{"mallory", "hi"}));
    }
  }
}

// The sender's side of the hand-over against listeners that behave in every
// way the protocol allows (and a few it does not): "Delivered" exactly when
// the listener has the message, "Spooled" (and in the spool) otherwise.
TEST_F(InboxTest, SenderSpoolsUnlessTheListenerTookTheMessage) {
  using Behaviour = std::function<void(TcpStream&)>;
  const auto read_frame = [](TcpStream& s) {
    EXPECT_TRUE(s.set_read_timeout(5s));
    return read_msg_frame(s).has_value();
  };
  const auto signal = [](TcpStream& s, char c) { (void)platform::write_all(s, std::string_view(&c, 1)); };
  const auto read_byte = [](TcpStream& s) -> int {
    char c = 0;
    auto n = s.read(std::span(&c, 1));
    return n && *n == 1 ? static_cast<unsigned char>(c) : -1;
  };
  struct Case {
    const char* what;
    Behaviour listener;
    DeliverOutcome want;
  };
  const std::vector<Case> cases = {
      {"takes it", [&](TcpStream& s) {
         ASSERT_TRUE(read_frame(s));
         signal(s, kFrameHeld);
         ASSERT_EQ(read_byte(s), kFrameConfirmed);
         signal(s, kFrameTaken);
       }, DeliverOutcome::Delivered},
      // A listener that speaks only the frame: it reads it and closes.
      {"reads the frame and closes", [&](TcpStream& s) { ASSERT_TRUE(read_frame(s)); }, DeliverOutcome::Delivered},
      {"reads the frame and resets", [&](TcpStream& s) {
         ASSERT_TRUE(read_frame(s));
         s.reset();
       }, DeliverOutcome::Spooled},
      {"holds it, then closes", [&](TcpStream& s) {
         ASSERT_TRUE(read_frame(s));
         signal(s, kFrameHeld);
         std::this_thread::sleep_for(50ms);
       }, DeliverOutcome::Spooled},
      {"holds it, reads the confirmation, then resets", [&](TcpStream& s) {
         ASSERT_TRUE(read_frame(s));
         signal(s, kFrameHeld);
         ASSERT_EQ(read_byte(s), kFrameConfirmed);
         s.reset();
       }, DeliverOutcome::Spooled},
      {"answers something else", [&](TcpStream& s) {
         ASSERT_TRUE(read_frame(s));
         signal(s, 'x');
         read_byte(s);
       }, DeliverOutcome::Spooled},
      {"answers the confirmation with something else", [&](TcpStream& s) {
         ASSERT_TRUE(read_frame(s));
         signal(s, kFrameHeld);
         ASSERT_EQ(read_byte(s), kFrameConfirmed);
         signal(s, 'x');
       }, DeliverOutcome::Spooled},
      {"never answers", [&](TcpStream& s) {
         ASSERT_TRUE(read_frame(s));
         read_byte(s);  // until the sender gives up
       }, DeliverOutcome::Spooled},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "raw" + std::to_string(n++);
    make_live_perch(id);
    auto socket = platform::TcpListener::bind(SocketAddress::loopback(platform::AddressFamily::ipv4, 0));
    ASSERT_TRUE(socket);
    ASSERT_TRUE(store::insert_agent(id, socket->local_address()->to_string(), platform::current_pid(), registry()));
    std::jthread listener([&] {
      auto stream = socket->accept(10s);
      ASSERT_TRUE(stream);
      ASSERT_TRUE(stream->set_read_timeout(5s));
      c.listener(*stream);
    });
    EXPECT_EQ(deliver_local(id, "alice", "hello", registry()), c.want);
    listener.join();
    EXPECT_EQ(spooled(id).size(), c.want == DeliverOutcome::Spooled ? 1u : 0u);
  }
}

// The listener's side against senders that do not complete the hand-over:
// it hands out only what the sender confirmed, and resets the others.
TEST_F(InboxTest, ListenerHandsOutOnlyConfirmedMessages) {
  auto listener = listen("bob", 5s);
  ASSERT_TRUE(listener);
  const auto address = *SocketAddress::parse(listener->address());
  const std::string frame = be32(4 + 5 + 2) + be32(5) + "alice" + "hi";
  using Sender = std::function<std::string(TcpStream&)>;  // what the sender saw last
  const auto read_byte = [](TcpStream& s) -> std::string {
    char c = 0;
    auto n = s.read(std::span(&c, 1));
    if (!n) return n.error().kind == IoErrorKind::connection_reset ? "reset" : "error";
    return *n == 0 ? "end" : std::string(1, c);
  };
  struct Case {
    const char* what;
    Sender sender;
    bool handed_out;
    std::string sender_saw;
  };
  const std::string held(1, kFrameHeld), taken(1, kFrameTaken);
  const std::vector<Case> cases = {
      {"confirms", [&](TcpStream& s) {
         EXPECT_EQ(read_byte(s), held);
         (void)platform::write_all(s, std::string_view(&kFrameConfirmed, 1));
         return read_byte(s);
       }, true, taken},
      {"writes and closes", [&](TcpStream&) { return std::string("end"); }, false, "end"},
      {"gives up after the hold", [&](TcpStream& s) {
         EXPECT_EQ(read_byte(s), held);
         s.reset();
         return std::string("reset");
       }, false, "reset"},
      {"closes after the hold", [&](TcpStream& s) {
         EXPECT_EQ(read_byte(s), held);
         return std::string("end");
       }, false, "end"},
      {"confirms with something else", [&](TcpStream& s) {
         EXPECT_EQ(read_byte(s), held);
         (void)platform::write_all(s, std::string_view("x"));
         return read_byte(s);
       }, false, "reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = TcpStream::connect(address, 2s);
    ASSERT_TRUE(stream);
    // One poll, which finds the connection waiting.
    auto received = std::async(std::launch::async, [&] { return listener->try_recv(); });
    ASSERT_TRUE(stream->set_read_timeout(5s));
    ASSERT_TRUE(platform::write_all(*stream, frame));
    const std::string saw = c.sender(*stream);
    if (c.sender_saw != "end") {
      EXPECT_EQ(saw, c.sender_saw);
    }
    { TcpStream done = std::move(*stream); }
    auto got = received.get();
    EXPECT_EQ(got.has_value(), c.handed_out);
  }
}

// The race the hand-over exists for: the sender gives up (after 2 s without
// the listener's answer) just as a listener that accepted late reads the
// frame. Listeners start polling at staggered moments around the sender's
// give-up, all at once, with thousands of sockets open (a slow owner look-up
// widened this race): every message is handed out live or spooled, never
// both and never neither, and the sender's outcome says which.
TEST_F(InboxTest, AGiveUpRacingALateListenerDeliversExactlyOnce) {
  constexpr int kTrials = 25;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit saved = files;
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  const auto crowd_pairs = static_cast<int>(std::min<rlim_t>(1500, (files.rlim_cur - 512) / 2));
  std::vector<TcpStream> crowd;  // other sockets of the machine
  {
    auto sink = platform::TcpListener::bind(SocketAddress::loopback(platform::AddressFamily::ipv4, 0));
    ASSERT_TRUE(sink);
    const auto at = *sink->local_address();
    for (int i = 0; i < crowd_pairs; ++i) {
      auto a = TcpStream::connect(at, 5s);
      auto b = sink->accept(5s);
      if (!a || !b) break;
      crowd.push_back(std::move(*a));
      crowd.push_back(std::move(*b));
    }
  }
  std::vector<std::optional<MsgListener>> listeners(kTrials);
  for (int i = 0; i < kTrials; ++i) {
    const std::string id = "race" + std::to_string(i);
    make_live_perch(id);
    auto l = listen(id, 20ms);
    ASSERT_TRUE(l) << l.error();
    listeners[i].emplace(std::move(*l));
  }
  std::vector<DeliverOutcome> outcomes(kTrials);
  std::vector<std::optional<MsgFrame>> live(kTrials);
  const auto start = Clock::now() + 200ms;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kTrials; ++i) {
      threads.emplace_back([&, i] {
        std::this_thread::sleep_until(start);
        outcomes[i] = deliver_local("race" + std::to_string(i), "alice", "message " + std::to_string(i), registry());
      });
      threads.emplace_back([&, i] {
        // From 60 ms before the sender's give-up to 60 ms after it.
        std::this_thread::sleep_until(start + kHandOverTimeout + std::chrono::milliseconds(5 * i - 60));
        const auto until = Clock::now() + 3s;
        while (!live[i] && Clock::now() < until) live[i] = listeners[i]->try_recv();
      });
    }
  }
  int delivered = 0;
  for (int i = 0; i < kTrials; ++i) {
    SCOPED_TRACE("trial " + std::to_string(i));
    const auto rows = spooled("race" + std::to_string(i));
    EXPECT_EQ((live[i] ? 1u : 0u) + rows.size(), 1u) << "live and spooled: never both, never neither";
    EXPECT_EQ(outcomes[i] == DeliverOutcome::Delivered, live[i].has_value()) << to_string(outcomes[i]);
    EXPECT_EQ(outcomes[i] == DeliverOutcome::Spooled, rows.size() == 1) << to_string(outcomes[i]);
    if (live[i]) {
      EXPECT_EQ(live[i]->body, "message " + std::to_string(i));
      ++delivered;
    }
  }
  RecordProperty("delivered_live", delivered);
  crowd.clear();
  listeners.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// The listener's side of the same race: a sender that confirms just as the
// listener stops waiting for its confirmation. The sender's reading of the
// answer and the listener's hand-out agree in every trial.
TEST_F(InboxTest, AConfirmationRacingTheListenersDeadlineIsSettledOnce) {
  constexpr int kTrials = 25;
  std::vector<std::optional<MsgListener>> listeners(kTrials);
  std::vector<SocketAddress> addresses;
  for (int i = 0; i < kTrials; ++i) {
    auto l = listen("late" + std::to_string(i), 2s);
    ASSERT_TRUE(l) << l.error();
    addresses.push_back(*SocketAddress::parse(l->address()));
    listeners[i].emplace(std::move(*l));
  }
  const std::string frame = be32(4 + 5 + 2) + be32(5) + "alice" + "hi";
  std::vector<int> sender_took(kTrials, -1);
  std::vector<bool> handed_out(kTrials);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kTrials; ++i) {
      threads.emplace_back([&, i] { handed_out[i] = listeners[i]->try_recv().has_value(); });
      threads.emplace_back([&, i] {
        auto stream = TcpStream::connect(addresses[i], 5s);
        if (!stream || !stream->set_read_timeout(10s) || !platform::write_all(*stream, frame)) return;
        char c = 0;
        auto n = stream->read(std::span(&c, 1));
        if (!n || *n != 1 || c != kFrameHeld) return;
        // From 60 ms before the listener's deadline to 60 ms after it.
        std::this_thread::sleep_for(kConfirmTimeout + std::chrono::milliseconds(5 * i - 60));
        if (!platform::write_all(*stream, std::string_view(&kFrameConfirmed, 1))) {
          sender_took[i] = 0;
          return;
        }
        n = stream->read(std::span(&c, 1));
        sender_took[i] = n && *n == 1 && c == kFrameTaken ? 1 : 0;
      });
    }
  }
  for (int i = 0; i < kTrials; ++i) {
    SCOPED_TRACE("trial " + std::to_string(i));
    ASSERT_NE(sender_took[i], -1);
    EXPECT_EQ(sender_took[i] == 1, handed_out[i]);
  }
}

}  // namespace
}  // namespace kiv::msg
