/*
 * Checks the hub that keeps the latest digest of an endpoint and sends its subscribers only what
 * changed. A subscriber starts from the digest and sequence number that `subscribe` returns and
 * brings its copy up to date by applying the deltas in order; `publish` raises the number by one
 * when the digest differs and leaves it alone when it is equal. The tests follow this path on one
 * thread and then with many publishers and subscribers at once. The last one checks the text that
 * `render` makes of a digest.
 */
#include "kiv/hosting/digesthub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kiv::hosting {
namespace {

using namespace std::chrono_literals;
using term::Boundary;
using term::Digest;
using term::DigestEntry;
using term::ToolUse;
using term::Turn;

Turn turn(std::string input) { return {std::move(input), {}}; }
Digest digest_of(std::initializer_list<const char*> inputs) {
  Digest out;
  for (const char* input : inputs) out.turns.push_back(turn(input));
  return out;
}

// A subscriber's copy with a delta applied.
void apply(Digest& copy, const DigestDelta& delta) {
  // `from` is the number of leading turns that stay. Cutting first and then appending covers
  // growth, replacement and shortening alike; `from` must not exceed the size of the copy, or
  // `resize` would fill the gap with empty turns.
  copy.turns.resize(delta.from);
  copy.turns.insert(copy.turns.end(), delta.tail.begin(), delta.tail.end());
}

TEST(DigestHub, PublishCountsOnlyChanges) {
  DigestHub hub;
  EXPECT_EQ(hub.latest("a"), std::nullopt);
  EXPECT_EQ(hub.subscriber_count("a"), 0u);

  // A slot starts as an empty digest with number 0, so this publish matches what is already there.
  // It does create the slot: `latest` gives a value from here on.
  EXPECT_EQ(hub.publish("a", Digest{}), (PublishedDigest{Digest{}, 0}))
      << "an empty digest to a new slot is no change";
  EXPECT_EQ(hub.latest("a"), (PublishedDigest{Digest{}, 0}));

  EXPECT_EQ(hub.publish("a", digest_of({"hi"})).seq, 1u);
  EXPECT_EQ(hub.publish("a", digest_of({"hi"})), (PublishedDigest{digest_of({"hi"}), 1}));
  EXPECT_EQ(hub.latest("a"), (PublishedDigest{digest_of({"hi"}), 1}));
  EXPECT_EQ(hub.latest("b"), std::nullopt) << "endpoints are apart";

  // A late subscriber gets the current state with its number and needs none of the earlier deltas.
  auto sub = hub.subscribe("a");
  EXPECT_EQ(sub.digest, digest_of({"hi"}));
  EXPECT_EQ(sub.seq, 1u);
  EXPECT_EQ(hub.subscriber_count("a"), 1u);
}

TEST(DigestHub, DeltasCarryTheChangedTail) {
  DigestHub hub;
  auto sub = hub.subscribe("a");
  EXPECT_EQ(sub.digest, Digest{});
  EXPECT_EQ(sub.seq, 0u);

  struct Case {
    Digest publish;
    std::uint64_t seq;
    std::size_t from;
    std::vector<Turn> tail;
  };
  // Going from a, b, c to b, c, d resends all three turns: only equal leading turns are kept, and
  // the first one differs already. Going from b, c, d to b, c gives `from` 2 with an empty tail,
  // which just cuts the copy; the empty digest gives `from` 0.
  const Case cases[] = {
      {digest_of({"a", "b"}), 1, 0, {turn("a"), turn("b")}},
      {digest_of({"a", "b", "c"}), 2, 2, {turn("c")}},
      {digest_of({"b", "c", "d"}), 3, 0, {turn("b"), turn("c"), turn("d")}},
      {digest_of({"b", "c", "d"}), 3, 0, {}},  // equal: nothing sent
      {digest_of({"b", "c"}), 4, 2, {}},
      {digest_of({}), 5, 0, {}},
  };
  Digest copy = sub.digest;
  // All publishes come before the first receive, so the deltas have to wait in the queue in their
  // order.
  for (const auto& c : cases) {
    EXPECT_EQ(hub.publish("a", c.publish).seq, c.seq);
  }
  std::uint64_t expected_seq = 0;
  for (const auto& c : cases) {
    if (c.seq == expected_seq) continue;  // the equal publish
    expected_seq = c.seq;
    auto delta = sub.deltas.try_recv();
    ASSERT_TRUE(delta) << "seq " << c.seq;
    EXPECT_EQ(*delta, (DigestDelta{c.seq, c.from, c.tail}));
    apply(copy, *delta);
    EXPECT_EQ(copy, c.publish);
  }
  EXPECT_EQ(sub.deltas.try_recv(), std::nullopt);
}

TEST(DigestHub, ADroppedReceiverCountsUntilTheNextChange) {
  DigestHub hub;
  auto kept = hub.subscribe("a");
  {
    auto dropped = hub.subscribe("a");
    hub.publish("a", digest_of({"a"}));
    EXPECT_EQ(dropped.deltas.try_recv(), (DigestDelta{1, 0, {turn("a")}}));
  }
  // The receiver is gone, but the hub notices only when it next sends, so the count is still 2.
  EXPECT_EQ(hub.subscriber_count("a"), 2u);
  hub.publish("a", digest_of({"a"}));
  EXPECT_EQ(hub.subscriber_count("a"), 2u) << "an equal publish sends nothing and prunes nothing";
  hub.publish("a", digest_of({"b"}));
  EXPECT_EQ(hub.subscriber_count("a"), 1u);
  EXPECT_EQ(kept.deltas.try_recv()->seq, 1u);
  EXPECT_EQ(kept.deltas.try_recv()->seq, 2u);
}

TEST(DigestHub, ConcurrentPublishersAndSubscribersStayInOrder) {
  constexpr int kPublishers = 4;
  constexpr int kSubscribers = 8;
  constexpr int kEach = 200;
  DigestHub hub;
  std::vector<std::jthread> subscribers;
  std::vector<std::string> failures(kSubscribers);
  std::vector<Digest> finals(kSubscribers);
  std::vector<std::uint64_t> final_seqs(kSubscribers);
  std::atomic<int> subscribed = 0;
  std::atomic<bool> done = false;
  for (int s = 0; s < kSubscribers; ++s) {
    subscribers.emplace_back([&, s] {
      auto sub = hub.subscribe("e");
      ++subscribed;
      Digest copy = sub.digest;
      std::uint64_t seq = sub.seq;
      // Drain until the publishers are done and nothing is left.
      while (true) {
        auto delta = sub.deltas.recv_for(10ms);
        if (!delta) {
          // `done` is set after the publishers have been joined. A queue found empty once the flag
          // is seen is therefore empty for good; a delta found by this last look is handled like
          // any other.
          if (done && !(delta = sub.deltas.try_recv())) break;
          if (!delta) continue;
        }
        // Snapshot and deltas must join without a gap or a repeat, also for a subscriber that came
        // in while others were publishing. The text goes into this thread's own slot and is
        // checked on the main thread.
        if (delta->seq != seq + 1) {
          failures[s] = "seq " + std::to_string(delta->seq) + " after " + std::to_string(seq);
          return;
        }
        seq = delta->seq;
        apply(copy, *delta);
      }
      finals[s] = std::move(copy);
      final_seqs[s] = seq;
    });
  }
  while (subscribed < kSubscribers / 2) std::this_thread::yield();
  {
    std::vector<std::jthread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&hub, p] {
        for (int i = 0; i < kEach; ++i) {
          Digest d;
          // The number of turns goes from 2 to 6 and back, so deltas both lengthen and shorten the
          // copy. For i = 7 there are three turns with the publisher's name, then "7". That last
          // turn differs between the rounds of a publisher and the first one between publishers,
          // so no publish equals the one before it.
          for (int k = 0; k <= i % 5; ++k) d.turns.push_back(turn("p" + std::to_string(p) + "-" + std::to_string(k)));
          d.turns.push_back(turn(std::to_string(i)));
          hub.publish("e", std::move(d));
        }
      });
    }
  }
  while (subscribed < kSubscribers) std::this_thread::yield();
  done = true;
  // Destroying the threads joins them; the results may be read only after this.
  subscribers.clear();
  const auto latest = hub.latest("e");
  ASSERT_TRUE(latest);
  for (int s = 0; s < kSubscribers; ++s) {
    EXPECT_EQ(failures[s], "") << "subscriber " << s;
    EXPECT_EQ(finals[s], latest->digest) << "subscriber " << s;
    EXPECT_EQ(final_seqs[s], latest->seq) << "subscriber " << s;
  }
}

TEST(Render, OneLinePerPart) {
  Turn fix{"fix the\n  bug",
           {{DigestEntry::Agent{"on it\nlooking"}},
            {DigestEntry::ToolSprint{{ToolUse{"Write", "a.rs"}, ToolUse{"Bash", "cargo"}}}}}};
  struct Case {
    std::string name;
    Digest digest;
    std::string want;
  };
  // Runs of white space in inputs, agent text and contexts become one space, while tool names,
  // arguments and boundary kinds are printed untouched, line breaks included. A blank input still
  // gets its line, but blank agent text gets none.
  const Case cases[] = {
      {"nothing", {}, ""},
      {"input, agent text and a sprint", {{fix}},
       "\u00bb fix the bug\n  on it looking\n  used: Write(a.rs), Bash(cargo)\n"},
      {"a boundary turn", {{Turn{std::nullopt, {{Boundary{"clear", "t"}}}}}},
       "\u2500\u2500 /clear \u2500\u2500\n"},
      {"a context under its input",
       {{Turn{"hi", {{DigestEntry::Context{"ziz_message", "two\nparts", "t"}}}}}},
       "\u00bb hi\n  + [ziz_message] two parts\n"},
      {"a tool without arg", {{Turn{"go", {{DigestEntry::ToolSprint{{ToolUse{"Read", ""}}}}}}}},
       "\u00bb go\n  used: Read\n"},
      {"white-space input and agent text", {{Turn{" \t\n", {{DigestEntry::Agent{" \n "}}}}}},
       "\u00bb \n"},
      {"tool names, args and kinds as they are",
       {{Turn{std::nullopt,
              {{DigestEntry::ToolSprint{{ToolUse{"a b", "x\ny"}}}}, {Boundary{"c d", {}}}}}}},
       "  used: a b(x\ny)\n\u2500\u2500 /c d \u2500\u2500\n"},
      {"unicode white space joins too", {{Turn{"a\u00a0\u3000b", {}}}}, "\u00bb a b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.digest), c.want) << c.name;
}

}  // namespace
}  // namespace kiv::hosting
