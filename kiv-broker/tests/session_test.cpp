// Sessions over the real socket: subscribing, leaving, taking control, the
// sessions listing, and what closing or stalling clients do to the others.
#include "kiv/broker/session.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/log_testing.hpp"
#include "kiv/store/info.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/testing/broker_fixture.hpp"

namespace kiv::broker {
namespace {

using namespace fixture;
using ipc::AttachIntent;

Envelope subscribe(std::uint64_t session_id, std::uint64_t from_seq, AttachIntent intent,
                   std::optional<std::string> by = std::nullopt) {
  return ipc::envelope_of(ipc::SubscribeReq{session_id, from_seq, intent, std::move(by)});
}

std::string chunk_of(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

class SessionTest : public BrokerTest {
 protected:
  // A perch record for `endpoint` in the test's home folder.
  std::filesystem::path make_perch(const std::string& endpoint) {
    env_.set("KIV_HOME", home_.path().string());
    auto folder = store::perch_dir(endpoint);
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(store::write_info(folder, store::InfoJson::make(endpoint, "2024-05-01T10:00:00Z", 1, "s1", "live_agent")));
    return folder;
  }
  // The record once every value handed to the publisher is written.
  store::InfoJson perch_now(const std::filesystem::path& folder) {
    EXPECT_TRUE(broker_->state().perch().flush(60s));
    auto info = store::read_info(folder);
    EXPECT_TRUE(info);
    return info.value_or(store::InfoJson{});
  }
  std::vector<ipc::SessionInfo> listing(Client& client) {
    client.send(ipc::request_envelope(ipc::RequestKind::Sessions));
    return client.recv_as<ipc::SessionsReply>().sessions;
  }
};

// What one subscription brings, in the order it arrives; the "subscribed"
// answer may come before or after the sink's first frames.
struct Arrivals {
  std::optional<ipc::SubscribedReply> answer;
  std::vector<std::string> frames;  // "size R C" / "output SEQ" in order
};
Arrivals read_subscription(Client& client, std::size_t frames) {
  Arrivals out;
  while (!out.answer || out.frames.size() < frames) {
    auto event = client.recv();
    if (auto* answer = std::get_if<ipc::SubscribedReply>(&event)) {
      out.answer = *answer;
    } else if (auto* size = std::get_if<ipc::SizeEvent>(&event)) {
      out.frames.push_back(fmt::format("size {} {}", size->rows, size->cols));
    } else if (auto* chunk = std::get_if<ipc::OutputChunk>(&event); auto* output = chunk ? &chunk->event : nullptr) {
      out.frames.push_back(fmt::format("output {}", output->seq));
    } else {
      ADD_FAILURE() << "unexpected event variant " << event.index();
      break;
    }
  }
  return out;
}

TEST_F(SessionTest, AViewerGetsTheSizeTheBacklogAndLiveOutputUntilItLeaves) {
  start();
  log::set_sink([&](std::string_view) {});  // the append lines
  const auto session = open_session("", 30, 120);
  for (const char* chunk : {"a", "b", "c"}) output(*session, chunk);

  Client client = Client::with_hello(name_);
  client.send(subscribe(session->id, 0, AttachIntent::Viewer));
  auto got = read_subscription(client, 4);
  ASSERT_TRUE(got.answer);
  EXPECT_EQ(*got.answer, (ipc::SubscribedReply{session->id, ipc::Viewer{}}));
  EXPECT_EQ(got.frames, (std::vector<std::string>{"size 30 120", "output 0", "output 1", "output 2"}));
  output(*session, "d");
  auto live = client.recv_as<ipc::OutputEvent>();
  EXPECT_EQ(live.seq, 3u);
  EXPECT_EQ(ipc::decode_data(live.data_b64), "d");

  // Leaving: no answer, and nothing more of the session.
  client.send(ipc::envelope_of(ipc::UnsubscribeReq{session->id}));
  EXPECT_TRUE(eventually([&] { return session->log->lock()->viewer_count() == 0; }));
  output(*session, "e");
  EXPECT_EQ(listing(client).size(), 1u);
  log::set_sink(nullptr);
}

TEST_F(SessionTest, UnknownSessionsFailASubscribeAndAreIgnoredByAnUnsubscribe) {
  start();
  std::mutex lock;
  std::vector<std::string> lines;
  log::set_sink([&](std::string_view line) {
    std::lock_guard guard(lock);
    lines.emplace_back(line);
  });
  Client client = Client::with_hello(name_);
  client.send(subscribe(99, 0, AttachIntent::Control, "A"));
  const auto error = client.recv_error();
  EXPECT_EQ(error.message, "no such session 99");
  EXPECT_EQ(error.request_kind, "subscribe");

  client.send(ipc::envelope_of(ipc::UnsubscribeReq{99}));
  EXPECT_TRUE(listing(client).empty());  // the next answer is this one
  log::set_sink(nullptr);
  std::lock_guard guard(lock);
  EXPECT_EQ(lines, std::vector<std::string>{"DBG unsubscribe: no session 99"});
}

TEST_F(SessionTest, ATakeMakesDisplacedTheOldControllersLastFrameAndDrivenByFollows) {
  start();
  log::set_sink([&](std::string_view) {});
  const auto perch = make_perch("ep-take");
  const auto session = open_session("ep-take");

  Client first = Client::with_hello(name_);
  first.send(subscribe(session->id, 0, AttachIntent::Control, "node-A"));
  EXPECT_EQ(first.recv_as<ipc::SubscribedReply>(), (ipc::SubscribedReply{session->id, ipc::Controller{}}));
  EXPECT_EQ(perch_now(perch).driven_by, "node-A");
  output(*session, "zero");
  EXPECT_EQ(first.recv_as<ipc::OutputEvent>().seq, 0u);

  Client second = Client::with_hello(name_);
  second.send(subscribe(session->id, 0, AttachIntent::Control, "node-B"));
  EXPECT_EQ(second.recv_as<ipc::SubscribedReply>(),
            (ipc::SubscribedReply{session->id, ipc::BusyControlled{"node-A"}}));
  second.send(subscribe(session->id, 0, AttachIntent::Take, "node-B"));
  auto took = read_subscription(second, 1);
  ASSERT_TRUE(took.answer);
  EXPECT_EQ(*took.answer, (ipc::SubscribedReply{session->id, ipc::TookControl{}}));
  EXPECT_EQ(took.frames, std::vector<std::string>{"output 0"});
  EXPECT_EQ(first.recv_as<ipc::DisplacedEvent>(), (ipc::DisplacedEvent{session->id, "node-B"}));
  EXPECT_EQ(perch_now(perch).driven_by, "node-B");

  // Output after the take goes to the taker only: the first client's next
  // frame is the answer to its own request.
  output(*session, "one");
  EXPECT_EQ(second.recv_as<ipc::OutputEvent>().seq, 1u);
  const auto rows = listing(first);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].controller_by, "node-B");
  log::set_sink(nullptr);
}

// A session outlives its clients: closing a connection detaches only its
// own sinks, and the session stays listed with its cursor.
TEST_F(SessionTest, ClosingTheControllersConnectionLeavesTheOtherViewersAttached) {
  start();
  log::set_sink([&](std::string_view) {});
  const auto perch = make_perch("ep-close");
  const auto session = open_session("ep-close");
  Client watcher = Client::with_hello(name_);
  watcher.send(subscribe(session->id, 0, AttachIntent::Viewer));
  EXPECT_EQ(read_subscription(watcher, 1).frames, std::vector<std::string>{"size 24 80"});
  {
    Client controller = Client::with_hello(name_);
    controller.send(subscribe(session->id, 0, AttachIntent::Control, "node-A"));
    (void)controller.recv_as<ipc::SubscribedReply>();
    for (const char* chunk : {"a", "b", "c"}) output(*session, chunk);
    for (std::uint64_t seq = 0; seq < 3; ++seq) EXPECT_EQ(controller.recv_as<ipc::OutputEvent>().seq, seq);
    EXPECT_TRUE(eventually([&] { return session->log->lock()->delivered_cursor() == 3; }));
    const auto info = perch_now(perch);
    EXPECT_EQ(info.driven_by, "node-A");
    EXPECT_EQ(info.viewer_count, 1u);
  }
  EXPECT_TRUE(eventually([&] { return !session->log->lock()->has_controller(); }));
  const auto info = perch_now(perch);
  EXPECT_EQ(info.driven_by, std::nullopt);
  EXPECT_EQ(info.viewer_count, 1u);

  for (std::uint64_t seq = 0; seq < 3; ++seq) EXPECT_EQ(watcher.recv_as<ipc::OutputEvent>().seq, seq);
  const auto rows = listing(watcher);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (ipc::SessionInfo{session->id, "ep-close", 3, std::nullopt}));
  output(*session, "d");
  EXPECT_EQ(watcher.recv_as<ipc::OutputEvent>().seq, 3u);
  log::set_sink(nullptr);
}

// One viewer stops reading among 31 that keep up: it falls behind and is
// evicted once the ring has dropped a chunk it still needs; its stream holds
// every chunk up to where it fell behind, then one "viewer_evicted"; the
// others receive every chunk, byte for byte.
TEST_F(SessionTest, ASlowViewerIsEvictedAndTheFastOnesLoseNothing) {
  start(120s);
  log::set_sink([&](std::string_view) {});
  const auto session = open_session();
  constexpr std::size_t kFast = 31;
  constexpr std::size_t kChunk = 4096;

  Client slow = Client::with_hello(name_);
  slow.send(subscribe(session->id, 0, AttachIntent::Viewer));
  std::vector<Client> fast;
  for (std::size_t i = 0; i < kFast; ++i) {
    fast.push_back(Client::with_hello(name_));
    fast.back().send(subscribe(session->id, 0, AttachIntent::Viewer));
  }
  ASSERT_TRUE(eventually([&] { return session->log->lock()->viewer_count() == kFast + 1; }));

  // Each fast reader checks every chunk as it comes.
  std::atomic<std::uint64_t> sent{0};
  std::vector<std::atomic<std::uint64_t>> received(kFast);
  std::vector<std::string> faults(kFast);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < kFast; ++i) {
    readers.emplace_back([&, i] {
      std::uint64_t want = 0;
      for (;;) {
        auto event = ipc::read_event(fast[i].connection());
        if (!event) return;  // closed at the end
        if (std::holds_alternative<ipc::SubscribedReply>(*event) || std::holds_alternative<ipc::SizeEvent>(*event)) {
          continue;
        }
        const auto* chunk = std::get_if<ipc::OutputChunk>(&*event);
        if (!chunk || chunk->event.seq != want || chunk->bytes != chunk_of(kChunk, static_cast<unsigned>(want))) {
          faults[i] = fmt::format("reader {} at {}: wrong frame", i, want);
          return;
        }
        received[i].store(++want);
      }
    });
  }
  const auto slowest_fast = [&] {
    std::uint64_t least = UINT64_MAX;
    for (const auto& r : received) least = std::min(least, r.load());
    return least;
  };

  // Output paced by the fast readers only, until the slow one is gone and
  // a while after.
  std::uint64_t evicted_at = 0;
  for (std::uint64_t seq = 0; seq < 3 * RING_CAP; ++seq) {
    ASSERT_TRUE(eventually([&] { return slowest_fast() + 64 >= seq; })) << "a fast reader stalled";
    output(*session, chunk_of(kChunk, static_cast<unsigned>(seq)));
    sent.store(seq + 1);
    if (evicted_at == 0 && session->log->lock()->viewer_count() == kFast) evicted_at = seq;
    if (evicted_at != 0 && seq >= evicted_at + 100) break;
  }
  ASSERT_NE(evicted_at, 0u) << "the slow viewer was never evicted";
  ASSERT_TRUE(eventually([&] { return slowest_fast() == sent.load(); }));
  for (const auto& fault : faults) EXPECT_EQ(fault, "");

  // The slow client's stream: the size, every chunk up to its eviction,
  // then the marker (its "subscribed" answer somewhere among them).
  std::vector<std::string> frames;
  std::uint64_t next = 0;
  for (;;) {
    auto event = slow.recv();
    if (std::holds_alternative<ipc::SubscribedReply>(event)) continue;
    if (const auto* size = std::get_if<ipc::SizeEvent>(&event)) {
      EXPECT_EQ(next, 0u) << "the size comes first";
      EXPECT_EQ(size->session_id, session->id);
      continue;
    }
    if (const auto* marker = std::get_if<ipc::ViewerEvictedEvent>(&event)) {
      EXPECT_EQ(marker->session_id, session->id);
      break;
    }
    ASSERT_EQ(std::get<ipc::OutputChunk>(event).event.seq, next);
    ++next;
  }
  EXPECT_EQ(next + RING_CAP, evicted_at);
  EXPECT_EQ(listing(slow).size(), 1u);  // nothing after the marker

  stop();  // ends the readers' streams
  for (auto& reader : readers) reader.join();
  log::set_sink(nullptr);
}

// A controller that takes nothing is dropped once the ring has dropped a
// chunk it still needs; the session then has no controller.
TEST_F(SessionTest, AControllerThatTakesNothingIsDroppedPastTheRing) {
  OutputLimits limits;
  limits.controller_queue = 4;
  limits.ring_cap = 16;
  start(120s, limits);
  log::set_sink([&](std::string_view) {});
  const auto perch = make_perch("ep-stall");
  const auto session = open_session("ep-stall");
  Client stalled = Client::with_hello(name_);
  stalled.send(subscribe(session->id, 0, AttachIntent::Control, "node-A"));
  EXPECT_TRUE(eventually([&] { return session->log->lock()->has_controller(); }));
  EXPECT_EQ(perch_now(perch).driven_by, "node-A");

  const auto chunk = chunk_of(8192, 1);
  EXPECT_TRUE(eventually([&] {
    output(*session, chunk);
    return !session->log->lock()->has_controller();
  }));
  EXPECT_EQ(perch_now(perch).driven_by, std::nullopt);
  Client other = Client::with_hello(name_);
  const auto rows = listing(other);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].controller_by, std::nullopt);
  log::set_sink(nullptr);
}

}  // namespace
}  // namespace kiv::broker
