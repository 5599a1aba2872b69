#include "kiv/broker/outlog.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/base/log_testing.hpp"
#include "kiv/ipc/trace.hpp"
#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/output_frame.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/testing/git_env.hpp"
#include "kiv/testing/temp_home.hpp"
#include "kiv/testing/client_links.hpp"

namespace kiv::broker {

using channel::Offer;
namespace {

using namespace std::chrono_literals;
using ipc::AttachIntent;

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::span<const char> bytes_of(std::string_view text) { return {text.data(), text.size()}; }

OutputLimits ring_of(std::size_t chunks) {
  OutputLimits limits;
  limits.ring_cap = chunks;
  return limits;
}

OutputLimits queues_of(std::size_t controller, std::size_t viewer) {
  OutputLimits limits;
  limits.controller_queue = controller;
  limits.viewer_queue = viewer;
  return limits;
}

// What a perch mirror was handed, in order.
class RecordingMirror final : public PerchMirror {
 public:
  void driven_by(const std::string& endpoint, std::optional<std::string> label) override {
    std::lock_guard guard(lock_);
    calls_.push_back(fmt::format("{} driven_by={}", endpoint, label.value_or("-")));
  }
  void viewer_count(const std::string& endpoint, std::uint32_t count) override {
    std::lock_guard guard(lock_);
    calls_.push_back(fmt::format("{} viewer_count={}", endpoint, count));
  }
  std::vector<std::string> take() {
    std::lock_guard guard(lock_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> calls_;
};

// The log's lines go to a list for the test (and not to the test's output).
using CapturedLog = log::LogCapture;

using kiv::testing::ClientLink;

// The seq of the link's next frame, which must be an "output" event.
std::uint64_t next_output(ClientLink& link) {
  auto event = link.next();
  const auto* chunk = std::get_if<ipc::OutputChunk>(&event);
  const auto* output = chunk ? &chunk->event : nullptr;
  if (!output) {
    ADD_FAILURE() << "expected output, got variant " << event.index();
    return UINT64_MAX;
  }
  return output->seq;
}

// True when the link's stream ends (after its writer is closed) with nothing more in it.
bool ends_here(ClientLink& link) {
  link.writer->close();
  auto event = ipc::read_event(link.client);
  return !event && event.error().kind == platform::IoErrorKind::unexpected_eof;
}

// Connections over a real local socket for the output log's sinks.
struct Links : kiv::testing::ClientLinks {
  Links() : ClientLinks("kiv-daemon-broker-00000000000000c2.sock") {}
};

// A sink whose queue the test holds instead of a writer thread.
struct HeldViewer {
  channel::Receiver<Frame> queue;
  std::shared_ptr<std::atomic<bool>> evicted;
  std::shared_ptr<SinkLag> lag;
};
HeldViewer add_held_viewer(OutputLog& log, std::size_t depth, ipc::ConnHandle conn = nullptr) {
  auto [sender, receiver] = channel::bounded<Frame>(depth);
  auto evicted = std::make_shared<std::atomic<bool>>(false);
  auto lag = std::make_shared<SinkLag>();
  log.add_viewer(ViewerSink{std::move(sender), std::move(conn), evicted, lag});
  return {std::move(receiver), evicted, lag};
}

channel::Receiver<ControllerFrame> install_held_controller(OutputLog& log, std::size_t depth,
                                                        std::optional<std::string> by,
                                                        std::shared_ptr<SinkLag> lag = std::make_shared<SinkLag>()) {
  auto [sender, receiver] = channel::bounded<ControllerFrame>(depth);
  log.install_controller(ControllerSink{std::move(sender), std::move(by), nullptr, std::move(lag)});
  return std::move(receiver);
}

std::uint64_t seq_of(const Frame& frame) {
  auto view = ipc::scan_output_body(std::string_view(*frame).substr(4));
  EXPECT_TRUE(view);
  return view ? view->seq : UINT64_MAX;
}

// What a held sink's writer would read from the ring now: the seqs of the
// chunks, -1 for a "size" frame.
template <class Item>
std::pair<RingRead, std::vector<std::int64_t>> read_ring(OutputLog& log, SinkLag& lag,
                                                          const channel::Receiver<Item>& queue,
                                                          std::size_t most = CATCH_UP_BATCH) {
  std::vector<ControllerFrame> out;
  const auto read = read_behind(*log.shared_ring(), lag, queue, most, out);
  std::vector<std::int64_t> seqs;
  for (const auto& item : out) seqs.push_back(item.seq ? static_cast<std::int64_t>(*item.seq) : -1);
  return {read, seqs};
}

template <class Item>
std::vector<std::uint64_t> drain(channel::Receiver<Item>& queue) {
  std::vector<std::uint64_t> seqs;
  while (auto item = queue.try_recv()) {
    if constexpr (std::is_same_v<Item, Frame>) {
      seqs.push_back(seq_of(*item));
    } else {
      seqs.push_back(item->seq.value_or(UINT64_MAX));
    }
  }
  return seqs;
}

std::vector<std::uint64_t> seqs_from(std::uint64_t first, std::uint64_t end) {
  std::vector<std::uint64_t> out;
  for (auto seq = first; seq < end; ++seq) out.push_back(seq);
  return out;
}

// Holds a connection's writer (every sink writer of it waits) inside a frame
// larger than the socket buffers, until `release`.
class HeldWriter {
 public:
  explicit HeldWriter(kiv::testing::ClientLink& link)
      : link_(link), big_(*ipc::encode_frame(ipc::error_envelope(std::string(8 << 20, 'b')))) {
    busy_ = std::thread([this] { EXPECT_TRUE(link_.writer->send_frame(big_)); });
    char header[4];
    EXPECT_TRUE(platform::read_exact(link_.client, header));  // the big frame has started
  }
  void release() {
    std::string rest(big_.size() - 4, '\0');
    EXPECT_TRUE(platform::read_exact(link_.client, rest));
    busy_.join();
  }

 private:
  kiv::testing::ClientLink& link_;
  std::string big_;
  std::thread busy_;
};

std::optional<std::uint64_t> append(OutputLog& log, std::string_view bytes) {
  TraceLines trace;
  return log.append(bytes_of(bytes), trace);
}


// ---- the ring ----------------------------------------------------------------------

TEST(TraceLines, HoldsEveryLineAddedInOrder) {
  TraceLines trace;
  std::vector<std::string> added;
  for (int i = 0; i < 9; ++i) {
    added.push_back(fmt::format("line {}", i));
    trace.add(added.back());
  }
  EXPECT_EQ(trace.lines, added);
}

TEST(OutputLog, ChunksAreNumberedFromZeroAndTheRingKeepsTheLast4096) {
  CapturedLog quiet;
  OutputLog log(1, "", 24, 80);
  EXPECT_EQ(append(log, "a"), std::nullopt);
  EXPECT_EQ(append(log, "b"), std::nullopt);
  ASSERT_EQ(log.ring().size(), 2u);
  EXPECT_EQ(log.ring()[0].seq, 0u);
  EXPECT_EQ(log.ring()[1].seq, 1u);
  for (int i = 2; i < 5000; ++i) ASSERT_EQ(append(log, "chunk"), std::nullopt);

  EXPECT_EQ(log.next_seq(), 5000u);
  ASSERT_EQ(log.ring().size(), 4096u);
  for (std::size_t i = 0; i < log.ring().size(); ++i) ASSERT_EQ(log.ring()[i].seq, 904 + i);
  EXPECT_EQ(seq_of(log.ring().back().frame), 4999u);

  // A backlog from 0 starts at the oldest chunk held.
  Links links;
  auto viewer = links.open();
  log.attach_viewer(viewer.writer, 0);
  EXPECT_EQ(std::get<ipc::SizeEvent>(viewer.next()), (ipc::SizeEvent{1, 24, 80}));
  for (std::uint64_t seq = 904; seq < 5000; ++seq) ASSERT_EQ(next_output(viewer), seq);
}

// What a new sink is sent for each `from_seq`: the ring holds seqs 2 to 5.
TEST(OutputLog, TheBacklogStartsAtFromSeqOrAtTheOldestChunkHeld) {
  CapturedLog quiet;
  struct Case {
    std::uint64_t from_seq;
    std::vector<std::uint64_t> seqs;  // what arrives, the live chunk 6 last
  };
  const Case cases[] = {
      {0, {2, 3, 4, 5, 6}},          // before the ring: all it holds
      {3, {3, 4, 5, 6}},             // inside it
      {6, {6}},                      // at its end: live output only
      {100, {6}},                    // beyond it: the next chunk, below from_seq
      {ipc::FROM_LIVE, {6}},
  };
  Links links;
  for (const bool viewer : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} from {}", viewer ? "viewer" : "controller", c.from_seq));
      OutputLog log(9, "", 30, 100, ring_of(4));
      for (int i = 0; i < 6; ++i) (void)append(log, "x");
      auto link = links.open();
      if (viewer) {
        log.attach_viewer(link.writer, c.from_seq);
        EXPECT_EQ(std::get<ipc::SizeEvent>(link.next()), (ipc::SizeEvent{9, 30, 100}));
      } else {
        log.attach_controller(link.writer, std::nullopt, c.from_seq);
      }
      (void)append(log, "live");
      for (const auto seq : c.seqs) EXPECT_EQ(next_output(link), seq);
      log.detach_conn(*link.writer);
      EXPECT_TRUE(ends_here(link));
    }
  }
}

// ---- viewers -----------------------------------------------------------------------

// A viewer whose queue is full falls behind instead of being dropped: it
// takes no copies, reads what it missed from the ring in order, then takes
// copies again; it goes only once the ring has dropped a chunk it needs, or
// once its writer has ended.
TEST(OutputLog, AFullViewerReadsOnFromTheRingAndGoesOnlyPastIt) {
  CapturedLog quiet;
  auto mirror = std::make_shared<RecordingMirror>();
  OutputLimits limits = queues_of(CONTROLLER_QUEUE_DEPTH, 2);
  limits.ring_cap = 6;
  OutputLog log(4, "ep", 24, 80, limits, mirror);
  auto held = add_held_viewer(log, 2);
  auto other = add_held_viewer(log, 64);

  // Seqs 0 and 1 fill its queue; 2 to 4 wait in the ring.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(append(log, "x"), std::nullopt);
  EXPECT_EQ(log.viewer_count(), 2u);
  EXPECT_FALSE(held.evicted->load());
  EXPECT_TRUE(mirror->take().empty());
  EXPECT_EQ(drain(other.queue), seqs_from(0, 5));  // the other one lost nothing

  // Its writer: the queue first, then the refusal, then the ring in
  // batches; caught up, it takes copies again.
  EXPECT_EQ(held.queue.recv_or_refusal().value.has_value(), true);
  EXPECT_EQ(held.queue.recv_or_refusal().value.has_value(), true);
  EXPECT_TRUE(held.queue.recv_or_refusal().refused);
  EXPECT_EQ(read_ring(log, *held.lag, held.queue, 2), (std::pair{RingRead::more, std::vector<std::int64_t>{2, 3}}));
  EXPECT_EQ(read_ring(log, *held.lag, held.queue, 2), (std::pair{RingRead::caught_up, std::vector<std::int64_t>{4}}));
  (void)append(log, "x");
  EXPECT_EQ(drain(held.queue), seqs_from(5, 6));
  EXPECT_EQ(read_ring(log, *held.lag, held.queue), (std::pair{RingRead::caught_up, std::vector<std::int64_t>{}}));

  // Behind again at 8; the ring (6 chunks) still holds 8 after 13 and
  // drops it at 14: then it is evicted and its writer finds it gone.
  for (int i = 6; i < 14; ++i) EXPECT_EQ(append(log, "x"), std::nullopt);
  EXPECT_EQ(held.lag->resume, 8u);
  EXPECT_FALSE(held.evicted->load());
  EXPECT_EQ(append(log, "x"), std::nullopt);
  EXPECT_TRUE(held.evicted->load());
  EXPECT_EQ(log.viewer_count(), 1u);
  EXPECT_EQ(mirror->take(), (std::vector<std::string>{"ep viewer_count=1"}));
  EXPECT_EQ(drain(held.queue), seqs_from(6, 8));
  EXPECT_EQ(read_ring(log, *held.lag, held.queue).first, RingRead::gone);

  // A viewer whose writer has ended goes at the next chunk, behind or not.
  auto behind = add_held_viewer(log, 1);
  (void)append(log, "x");
  (void)append(log, "x");
  EXPECT_TRUE(behind.lag->behind);
  other = HeldViewer{};
  behind = HeldViewer{};
  (void)append(log, "x");
  EXPECT_EQ(log.viewer_count(), 0u);
  EXPECT_EQ(mirror->take(), (std::vector<std::string>{"ep viewer_count=0"}));
}

// When the session's log ends, a sink that is behind is still owed the
// rest of the output: its writer reads on to the end of the ring. A sink
// that left before (unsubscribed, replaced) is owed nothing more.
TEST(OutputLog, WhenTheLogEndsASinkBehindReadsTheRestOfTheRing) {
  CapturedLog quiet;
  Links links;
  auto link = links.open();
  auto log = std::make_unique<OutputLog>(6, "", 24, 80, queues_of(1, 1));
  const auto ring = log->shared_ring();
  auto viewer = add_held_viewer(*log, 1);
  auto lag = std::make_shared<SinkLag>();
  auto controller = install_held_controller(*log, 1, std::nullopt, lag);
  (void)append(*log, "0");
  auto left = add_held_viewer(*log, 1, link.writer);
  for (int i = 1; i < 5; ++i) (void)append(*log, "x");
  log->detach_conn(*link.writer);
  log.reset();

  const auto rest = [&](auto& queue, SinkLag& behind) {
    std::vector<ControllerFrame> out;
    const auto read = read_behind(*ring, behind, queue, CATCH_UP_BATCH, out);
    std::vector<std::uint64_t> seqs;
    for (const auto& item : out) seqs.push_back(item.seq.value_or(UINT64_MAX));
    return std::pair{read, seqs};
  };
  EXPECT_EQ(drain(viewer.queue), seqs_from(0, 1));
  EXPECT_EQ(rest(viewer.queue, *viewer.lag), (std::pair{RingRead::caught_up, seqs_from(1, 5)}));
  EXPECT_EQ(drain(controller), seqs_from(0, 1));
  EXPECT_EQ(rest(controller, *lag), (std::pair{RingRead::caught_up, seqs_from(1, 5)}));
  EXPECT_EQ(drain(left.queue), seqs_from(1, 2));
  EXPECT_EQ(rest(left.queue, *left.lag).first, RingRead::gone);
}

// A resize while a viewer is behind reaches it between the chunks it came
// between; one that finds its queue full puts it behind.
TEST(OutputLog, ASizeFrameKeepsItsPlaceAmongTheChunksOfAViewerBehind) {
  CapturedLog quiet;
  OutputLog log(2, "", 24, 80, queues_of(CONTROLLER_QUEUE_DEPTH, 1));
  auto viewer = add_held_viewer(log, 1);
  (void)append(log, "0");
  (void)append(log, "1");  // behind from 1
  log.apply_resize(50, 132);
  (void)append(log, "2");
  // Two sizes with no chunk between them: only the second matters, and
  // however many come, a viewer behind holds at most one per chunk.
  for (std::uint16_t i = 0; i < 600; ++i) log.apply_resize(i, 100);
  log.apply_resize(60, 140);
  EXPECT_EQ(log.size(), (std::pair<std::uint16_t, std::uint16_t>{60, 140}));
  EXPECT_EQ(drain(viewer.queue), seqs_from(0, 1));
  std::vector<ControllerFrame> out;
  EXPECT_EQ(read_behind(*log.shared_ring(), *viewer.lag, viewer.queue, CATCH_UP_BATCH, out), RingRead::caught_up);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].seq, 1u);
  EXPECT_EQ(out[2].seq, 2u);
  EXPECT_EQ(*out[3].frame, *ipc::encode_frame(ipc::size_envelope(2, 60, 140)));

  // A resize that finds the queue full: the viewer reads it from its lag.
  (void)append(log, "3");
  log.apply_resize(10, 20);
  (void)append(log, "4");
  EXPECT_EQ(drain(viewer.queue), seqs_from(3, 4));
  EXPECT_EQ(read_ring(log, *viewer.lag, viewer.queue),
            (std::pair{RingRead::caught_up, std::vector<std::int64_t>{-1, 4}}));
  EXPECT_FALSE(viewer.evicted->load());
}

// Writers held for a moment (another frame holds their connection) while
// the program prints: a viewer and a controller keep their place and get
// every seq in order; held past the ring, the viewer's stream ends with
// "viewer_evicted" after the chunks it still had, and the controller is
// dropped.
TEST(OutputLog, AWriterHeldForAMomentKeepsItsPlaceAndOnePastTheRingIsEvicted) {
  CapturedLog quiet;
  Links links;
  struct Case {
    const char* what;
    bool viewer;
    std::uint64_t chunks;  // printed while held
    bool kept;
  };
  const Case cases[] = {
      {"viewer, 2000 chunks", true, 2000, true},
      {"controller, 6000 chunks", false, 6000, true},
      {"viewer, past the ring", true, RING_CAP + VIEWER_QUEUE_DEPTH + 8, false},
      {"controller, past the ring", false, RING_CAP + CONTROLLER_QUEUE_DEPTH + 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionLog shared(30, "", 24, 80);
    auto link = links.open();
    HeldWriter held(link);
    // Its writer waits with the backlog (seq 0) in hand, taking nothing
    // from its queue.
    broker_on_pty_output(shared, bytes_of("0"));
    {
      auto log = shared.lock();
      if (c.viewer) {
        log->attach_viewer(link.writer, 0);
      } else {
        log->attach_controller(link.writer, std::nullopt, 0);
      }
    }
    for (std::uint64_t seq = 1; seq <= c.chunks; ++seq) broker_on_pty_output(shared, bytes_of(fmt::format("{}", seq)));
    {
      auto log = shared.lock();
      EXPECT_EQ(log->viewer_count() + (log->has_controller() ? 1 : 0), c.kept ? 1u : 0u);
    }
    held.release();

    if (c.viewer) {
      EXPECT_TRUE(std::holds_alternative<ipc::SizeEvent>(link.next()));
    }
    std::uint64_t next = 0;
    if (c.kept) {
      for (; next <= c.chunks; ++next) ASSERT_EQ(next_output(link), next);
      // Caught up, it takes copies again.
      broker_on_pty_output(shared, bytes_of("live"));
      EXPECT_EQ(next_output(link), c.chunks + 1);
      if (!c.viewer) {
        EXPECT_TRUE(eventually([&] { return shared.lock()->delivered_cursor() == c.chunks + 2; }));
      }
    } else {
      // The backlog and what was queued before it fell behind, in order,
      // then the end.
      const auto depth = c.viewer ? VIEWER_QUEUE_DEPTH : CONTROLLER_QUEUE_DEPTH;
      for (; next <= depth; ++next) ASSERT_EQ(next_output(link), next);
      if (c.viewer) {
        EXPECT_EQ(std::get<ipc::ViewerEvictedEvent>(link.next()), (ipc::ViewerEvictedEvent{30}));
      }
    }
    {
      auto log = shared.lock();
      log->detach_conn(*link.writer);
    }
    EXPECT_TRUE(ends_here(link));
  }
}
// The end of a viewer's stream: what is queued, then "viewer_evicted" only
// when it was evicted.
TEST(OutputLog, AViewerStreamEndsWithOneMarkerOnlyWhenEvicted) {
  Links links;
  for (const bool evicted : {true, false}) {
    SCOPED_TRACE(evicted ? "evicted" : "detached");
    auto link = links.open();
    auto [sender, receiver] = channel::bounded<Frame>(4);
    ASSERT_EQ(sender.try_send(std::make_shared<const std::string>(ipc::encode_output_frame(6, 0, "q"))),
              Offer::accepted);
    auto flag = std::make_shared<std::atomic<bool>>(evicted);
    sender = channel::Sender<Frame>();  // the sink is dropped
    const std::vector<Frame> backlog = {std::make_shared<const std::string>(*ipc::encode_frame(ipc::size_envelope(6, 2, 3)))};
    viewer_writer_loop(link.writer, 6, backlog, std::move(receiver), flag,
                       WriterRing{std::make_shared<OutputRing>(4), std::make_shared<SinkLag>()});

    EXPECT_TRUE(std::holds_alternative<ipc::SizeEvent>(link.next()));
    EXPECT_EQ(next_output(link), 0u);
    if (evicted) {
      EXPECT_EQ(std::get<ipc::ViewerEvictedEvent>(link.next()), (ipc::ViewerEvictedEvent{6}));
    }
    EXPECT_TRUE(ends_here(link));
  }
}

TEST(OutputLog, AResizeReachesEveryViewerAndPutsOneThatIsFullBehind) {
  CapturedLog quiet;
  auto mirror = std::make_shared<RecordingMirror>();
  OutputLog log(2, "ep", 24, 80, {}, mirror);
  auto room = add_held_viewer(log, 4);
  auto full = add_held_viewer(log, 1);
  (void)append(log, "fills the second");
  (void)room.queue.try_recv();

  log.apply_resize(50, 132);
  EXPECT_EQ(log.size(), (std::pair<std::uint16_t, std::uint16_t>{50, 132}));
  auto frame = room.queue.try_recv();
  ASSERT_TRUE(frame);
  ipc::BufferReader in(**frame);
  auto size = ipc::read_event(in);
  ASSERT_TRUE(size);
  EXPECT_EQ(std::get<ipc::SizeEvent>(*size), (ipc::SizeEvent{2, 50, 132}));
  EXPECT_FALSE(full.evicted->load());
  EXPECT_TRUE(full.lag->behind);
  EXPECT_EQ(log.viewer_count(), 2u);
  EXPECT_TRUE(mirror->take().empty());
}

// ---- the controller ----------------------------------------------------------------

// The controller falls behind as a viewer does, and is dropped (silently)
// only once the ring has dropped a chunk it needs or its writer has ended.
TEST(OutputLog, AFullControllerReadsOnFromTheRingAndIsEvictedOnlyPastIt) {
  CapturedLog quiet;
  auto mirror = std::make_shared<RecordingMirror>();
  OutputLog log(3, "ep", 24, 80, ring_of(8), mirror);
  // Epoch 9: eight controllers before this one.
  for (int i = 0; i < 8; ++i) (void)install_held_controller(log, 1, "old");
  auto lag = std::make_shared<SinkLag>();
  auto controller = install_held_controller(log, 2, "A", lag);
  ASSERT_EQ(log.controller_epoch(), 9u);
  auto viewer = add_held_viewer(log, VIEWER_QUEUE_DEPTH);
  (void)mirror->take();

  // None of 9 chunks blocks or is lost: two queued, the rest in the ring.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(append(log, "x"), std::nullopt) << i;
  EXPECT_EQ(drain(viewer.queue), seqs_from(0, 9));
  EXPECT_EQ(drain(controller), seqs_from(0, 2));
  EXPECT_TRUE(controller.recv_or_refusal().refused);
  EXPECT_EQ(read_ring(log, *lag, controller, 4), (std::pair{RingRead::more, std::vector<std::int64_t>{2, 3, 4, 5}}));
  EXPECT_EQ(read_ring(log, *lag, controller), (std::pair{RingRead::caught_up, std::vector<std::int64_t>{6, 7, 8}}));

  // Behind from 11 (the ring holds 8): still there up to seq 18, evicted at 19.
  for (int i = 9; i < 19; ++i) ASSERT_EQ(append(log, "x"), std::nullopt) << i;
  EXPECT_EQ(lag->resume, 11u);
  EXPECT_EQ(append(log, "x"), 9u);
  log.evict_controller_at(8);  // an older epoch: stays
  EXPECT_TRUE(log.has_controller());
  EXPECT_TRUE(mirror->take().empty());
  log.evict_controller_at(9);
  EXPECT_FALSE(log.has_controller());
  EXPECT_TRUE(controller.senders_gone());
  EXPECT_EQ(mirror->take(), (std::vector<std::string>{"ep driven_by=-"}));

  // A controller whose writer has ended is evicted at the next chunk,
  // behind or not.
  for (const int behind_first : {0, 1}) {
    auto gone = install_held_controller(log, 1, std::nullopt);
    for (int i = 0; i < behind_first * 2; ++i) ASSERT_EQ(append(log, "x"), std::nullopt);
    gone = channel::Receiver<ControllerFrame>();
    EXPECT_EQ(append(log, "x"), log.controller_epoch()) << behind_first;
  }
}
TEST(OutputLog, TheHookEvictsAControllerWhoseWriterHasEnded) {
  CapturedLog quiet;
  SessionLog shared(5, "", 24, 80);
  {
    auto log = shared.lock();
    auto receiver = install_held_controller(*log, 1, "A");
    receiver = channel::Receiver<ControllerFrame>();  // its writer ended
  }
  broker_on_pty_output(shared, bytes_of("one"));
  EXPECT_FALSE(shared.lock()->has_controller());
}

TEST(DeliveredCursor, MovesOnlyAfterWrittenFramesAndNeverDown) {
  struct Step {
    std::uint64_t cursor, seq;
    bool ok;
    std::uint64_t next;
  };
  for (const auto& s : {Step{0, 0, true, 1}, Step{1, 1, true, 2}, Step{2, 2, false, 2}, Step{2, 2, true, 3},
                        Step{2, 0, true, 2}, Step{2, 1, true, 2}}) {
    EXPECT_EQ(next_delivered(s.cursor, s.seq, s.ok), s.next) << s.cursor << " " << s.seq << " " << s.ok;
  }

  const auto run = [](void (*advance)(std::atomic<std::uint64_t>&, std::uint64_t), std::vector<std::uint64_t> seqs) {
    std::atomic<std::uint64_t> delivered{0};
    std::vector<std::uint64_t> after;
    for (const auto seq : seqs) {
      advance(delivered, seq);
      after.push_back(delivered.load());
    }
    return after;
  };
  EXPECT_EQ(run(advance_delivered, {0, 5, 2}), (std::vector<std::uint64_t>{1, 6, 6}));
  EXPECT_EQ(run(advance_contiguous, {0, 1, 5, 2, 0}), (std::vector<std::uint64_t>{1, 2, 2, 3, 3}));
}

// The cursor counts what reached a controller: the backlog moves it to the
// end of what was written, a chunk the controller missed holds it there.
TEST(OutputLog, TheDeliveredCursorFollowsWhatTheControllerWasSent) {
  CapturedLog quiet;
  Links links;
  OutputLog log(8, "", 24, 80, queues_of(1, VIEWER_QUEUE_DEPTH));
  for (int i = 0; i < 3; ++i) (void)append(log, "x");
  auto link = links.open();
  log.attach_controller(link.writer, std::nullopt, 0);
  for (std::uint64_t seq = 0; seq < 3; ++seq) EXPECT_EQ(next_output(link), seq);
  EXPECT_TRUE(eventually([&] { return log.delivered_cursor() == 3; }));

  // Live chunks one at a time, each read before the next.
  (void)append(log, "x");
  EXPECT_EQ(next_output(link), 3u);
  EXPECT_TRUE(eventually([&] { return log.delivered_cursor() == 4; }));
}

// ---- subscriptions -------------------------------------------------------------------

// Who gets what for every kind of request against every kind of holder.
TEST(OutputLog, SubscribeFollowsTheDecisionTable) {
  CapturedLog quiet;
  Links links;
  using Held = std::optional<std::optional<std::string>>;  // no controller / unlabelled / labelled
  const Held none = std::nullopt;
  const Held unlabelled = std::optional<std::string>();
  const Held held_a = std::optional<std::string>("A");
  struct Case {
    const char* what;
    Held controller;
    std::size_t viewers;
    AttachIntent intent;
    std::optional<std::string> by;
    ipc::SubscribeOutcome outcome;
    std::optional<std::string> driven_by_after;  // the controller's label afterwards ("-" when none)
    std::size_t viewers_after;
    bool displaced;  // the old controller was sent "displaced"
  };
  const std::string cap(ipc::VIEWER_CAP_REACHED);
  const Case cases[] = {
      {"viewer under the cap", held_a, 31, AttachIntent::Viewer, "B", ipc::Viewer{}, "A", 32, false},
      {"viewer at the cap", held_a, 32, AttachIntent::Viewer, std::nullopt, ipc::BusyControlled{cap}, "A", 32, false},
      {"control, no controller", none, 0, AttachIntent::Control, "B", ipc::Controller{}, "B", 0, false},
      {"take, no controller", none, 0, AttachIntent::Take, std::nullopt, ipc::Controller{}, "-", 0, false},
      {"control, same label", held_a, 0, AttachIntent::Control, "A", ipc::Controller{}, "A", 0, false},
      {"take, same label", held_a, 0, AttachIntent::Take, "A", ipc::Controller{}, "A", 0, false},
      {"control, both unlabelled", unlabelled, 0, AttachIntent::Control, std::nullopt, ipc::Controller{}, "-", 0, false},
      {"control without a label", held_a, 0, AttachIntent::Control, std::nullopt, ipc::Viewer{}, "A", 1, false},
      {"take without a label", held_a, 3, AttachIntent::Take, std::nullopt, ipc::Viewer{}, "A", 4, false},
      {"control without a label at the cap", held_a, 32, AttachIntent::Control, std::nullopt, ipc::BusyControlled{cap},
       "A", 32, false},
      {"control, unlabelled holder", unlabelled, 0, AttachIntent::Control, "B", ipc::Controller{}, "B", 0, false},
      {"take, labels differ", held_a, 2, AttachIntent::Take, "B", ipc::TookControl{}, "B", 2, true},
      {"control, labels differ", held_a, 2, AttachIntent::Control, "B", ipc::BusyControlled{"A"}, "A", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto mirror = std::make_shared<RecordingMirror>();
    OutputLog log(7, "ep", 24, 80, {}, mirror);
    std::optional<channel::Receiver<ControllerFrame>> old;
    if (c.controller) old = install_held_controller(log, 4, *c.controller);
    std::vector<HeldViewer> viewers;
    for (std::size_t i = 0; i < c.viewers; ++i) viewers.push_back(add_held_viewer(log, 4));
    const auto epoch = log.controller_epoch();
    (void)mirror->take();

    auto link = links.open();
    EXPECT_EQ(log.subscribe(link.writer, 0, c.intent, c.by), c.outcome) << ipc::debug_text(c.outcome);
    EXPECT_EQ(log.controller_by().value_or("-"), c.driven_by_after);
    EXPECT_EQ(log.viewer_count(), c.viewers_after);
    const bool replaced = std::holds_alternative<ipc::Controller>(c.outcome) ||
                          std::holds_alternative<ipc::TookControl>(c.outcome);
    EXPECT_EQ(log.controller_epoch(), replaced ? epoch + 1 : epoch);
    EXPECT_EQ(log.is_controller(*link.writer), replaced);

    // The perch record follows: `driven_by` at every controller attach,
    // `viewer_count` at every viewer attach.
    std::vector<std::string> published;
    if (replaced) published.push_back("ep driven_by=" + c.driven_by_after.value_or("-"));
    if (std::holds_alternative<ipc::Viewer>(c.outcome)) published.push_back(fmt::format("ep viewer_count={}", c.viewers_after));
    EXPECT_EQ(mirror->take(), published);

    if (old) {
      // A replaced controller's queue is closed; only a take leaves it a
      // "displaced" naming the taker as its last item.
      EXPECT_EQ(old->senders_gone(), replaced);
      auto item = old->try_recv();
      EXPECT_EQ(item.has_value(), c.displaced);
      if (item) {
        EXPECT_FALSE(item->seq);
        ipc::BufferReader in(*item->frame);
        auto event = ipc::read_event(in);
        ASSERT_TRUE(event);
        EXPECT_EQ(std::get<ipc::DisplacedEvent>(*event), (ipc::DisplacedEvent{7, "B"}));
        EXPECT_FALSE(old->try_recv());
      }
    }
    log.detach_conn(*link.writer);
  }
}

// Two controllers attached in turn on one connection while its writer is
// busy: only the second one's frames reach it, once each and in order.
TEST(OutputLog, ASupersededControllerPutsNoBacklogOnTheWire) {
  CapturedLog quiet;
  Links links;
  OutputLog log(11, "", 24, 80);
  (void)append(log, "zero");
  (void)append(log, "one");
  auto link = links.open();

  // Another thread holds the writer's lock inside a frame larger than the
  // socket can buffer, until the client reads it.
  const std::string big = *ipc::encode_frame(ipc::error_envelope(std::string(8 << 20, 'b')));
  std::thread busy([&] { EXPECT_TRUE(link.writer->send_frame(big)); });
  char header[4];
  ASSERT_TRUE(platform::read_exact(link.client, header));  // the big frame has started

  log.attach_controller(link.writer, std::nullopt, 1);
  log.attach_controller(link.writer, std::nullopt, 0);

  std::string rest(big.size() - 4, '\0');
  ASSERT_TRUE(platform::read_exact(link.client, rest));
  busy.join();
  EXPECT_EQ(next_output(link), 0u);
  EXPECT_EQ(next_output(link), 1u);
  (void)append(log, "two");
  EXPECT_EQ(next_output(link), 2u);
  log.detach_conn(*link.writer);
  EXPECT_TRUE(ends_here(link));
}

TEST(OutputLog, DetachingAConnectionRemovesOnlyItsSinks) {
  CapturedLog quiet;
  Links links;
  auto mirror = std::make_shared<RecordingMirror>();
  OutputLog log(12, "ep", 24, 80, {}, mirror);
  auto mine = links.open();
  auto theirs = links.open();
  log.attach_controller(mine.writer, "A", 0);
  log.attach_viewer(mine.writer, 0);
  log.attach_viewer(mine.writer, 0);
  log.attach_viewer(theirs.writer, 0);
  (void)mirror->take();

  log.detach_conn(*mine.writer);
  EXPECT_FALSE(log.has_controller());
  EXPECT_EQ(log.viewer_count(), 1u);
  EXPECT_EQ(log.exit_sinks(), std::vector<ipc::ConnHandle>{theirs.writer});
  EXPECT_EQ(mirror->take(), (std::vector<std::string>{"ep driven_by=-", "ep viewer_count=1"}));
  log.detach_conn(*mine.writer);  // again: nothing changes
  EXPECT_TRUE(mirror->take().empty());
  log.detach_conn(*theirs.writer);
  EXPECT_TRUE(eventually([] { return running_sink_writers() == 0; }));
}

TEST(OutputLog, ALogWithoutAnEndpointNeverWritesThePerchRecord) {
  CapturedLog quiet;
  Links links;
  auto mirror = std::make_shared<RecordingMirror>();
  OutputLimits limits = queues_of(CONTROLLER_QUEUE_DEPTH, 1);
  limits.ring_cap = 1;
  OutputLog log(13, "", 24, 80, limits, mirror);
  auto link = links.open();
  EXPECT_EQ(log.subscribe(link.writer, 0, AttachIntent::Control, "A"), ipc::SubscribeOutcome(ipc::Controller{}));
  EXPECT_EQ(log.subscribe(link.writer, 0, AttachIntent::Viewer, std::nullopt), ipc::SubscribeOutcome(ipc::Viewer{}));
  auto held = add_held_viewer(log, 1);
  for (int i = 0; i < 3; ++i) (void)append(log, "x");  // evicts the held viewer (past the ring)
  log.apply_resize(1, 1);
  log.detach_conn(*link.writer);
  EXPECT_TRUE(held.evicted->load());
  EXPECT_TRUE(mirror->take().empty());
}

// ---- diagnostics ---------------------------------------------------------------------

// Three chunks through the hook to a viewer and a controller that hold one
// frame each and take nothing, with a ring of one chunk: the second puts
// both behind, the third drops the chunk they need and so evicts both.
struct StalledSinks {
  explicit StalledSinks(std::uint64_t session_id) : shared(session_id, "", 24, 80, stalled_limits()) {
    {
      auto log = shared.lock();
      viewer = add_held_viewer(*log, 1);
      controller = install_held_controller(*log, 1, std::nullopt);
    }
    broker_on_pty_output(shared, bytes_of("ab"));
    broker_on_pty_output(shared, bytes_of("cde"));
    broker_on_pty_output(shared, bytes_of("f"));
  }
  static OutputLimits stalled_limits() {
    OutputLimits limits = queues_of(1, 1);
    limits.ring_cap = 1;
    return limits;
  }
  SessionLog shared;
  std::optional<HeldViewer> viewer;
  std::optional<channel::Receiver<ControllerFrame>> controller;
};

TEST(OutputLog, WithTracingOffOnlyTheAppendLineIsWritten) {
  if (ipc::wedge_trace_enabled()) GTEST_SKIP() << "tracing is on in this process";
  CapturedLog captured;
  StalledSinks log(21);
  EXPECT_EQ(captured.lines(),
            (std::vector<std::string>{
                "WEDGE_TRACE: OutputLog::append: session=21 seq=0 len=2 (PTY output reaching the ring)",
                "WEDGE_TRACE: OutputLog::append: session=21 seq=1 len=3 (PTY output reaching the ring)",
                "WEDGE_TRACE: OutputLog::append: session=21 seq=2 len=1 (PTY output reaching the ring)"}));
  EXPECT_TRUE(log.viewer->evicted->load());
  EXPECT_FALSE(log.shared.lock()->has_controller());
  EXPECT_EQ(ipc::drain_appends.load(), 0u);
  EXPECT_EQ(ipc::total_evicted.load(), 0u);
  EXPECT_EQ(ipc::controller_dropped.load(), 0u);
  EXPECT_EQ(ipc::controller_accepted.load(), 0u);
}

TEST(OutputLog, WithTracingOnTheDrainCountsAndNamesEvictionsAndMisses) {
  kiv::testing::ScopedEnv env;
  env.set(ipc::WEDGE_TRACE_ENV, "");
  if (!ipc::wedge_trace_enabled()) GTEST_SKIP() << "the switch was read earlier in this process";
  CapturedLog captured;
  const auto appends_before = ipc::drain_appends.load();
  StalledSinks log(22);
  EXPECT_EQ(ipc::drain_appends.load(), appends_before + 3);
  const auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "WEDGE_TRACE: OutputLog::append: session=22 seq=0 len=2 (PTY output reaching the ring)");
  EXPECT_EQ(lines[1], "WEDGE_TRACE: OutputLog::append: session=22 seq=1 len=3 (PTY output reaching the ring)");
  EXPECT_EQ(lines[2], fmt::format("WEDGE_TRACE v5 ctrl-DROP: drop=1 (controller behind ring; drain NOT blocked; "
                                  "drain_appends={})",
                                  appends_before + 2));
  EXPECT_EQ(lines[3], "WEDGE_TRACE: OutputLog::append: session=22 seq=2 len=1 (PTY output reaching the ring)");
  EXPECT_EQ(lines[4], fmt::format("WEDGE_TRACE c1-EVICT: dropped 1 viewer(s) at seq 2; total_evicted={} (drain_appends={})",
                                  ipc::total_evicted.load(), appends_before + 3));
}

}  // namespace
}  // namespace kiv::broker
