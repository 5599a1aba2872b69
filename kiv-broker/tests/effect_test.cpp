/*
 * Checks the journal that makes an effect run at most once per key after it has succeeded, within
 * one process and across restarts. A durable effect first writes a PENDING line, then runs, then
 * writes DONE; opening the file replays those lines, skips what it cannot read and rewrites the
 * file with one line per key. Tests therefore open the same path again to play a restart, and
 * compare the file's text byte for byte. Others use threads that hold an effect open, or a child
 * process killed inside its effect, to reach the states between the two lines.
 */
#include "kiv/broker/effect.hpp"

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kiv/platform/fs.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::IoErrorKind;

std::string read_text(const fs::path& path) { return platform::read_file(path).value_or("<missing>"); }

// Binary mode keeps line ends and odd bytes as given. The stream is closed on return, so the text
// is in the file before a journal opens it.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// For comparing pending keys without relying on the order in which the journal lists them.
std::vector<EffectKey> sorted(std::vector<EffectKey> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// An effect that succeeds: the empty result carries no error.
EffectResult ok() { return {}; }

// Holds one journal path in a fresh folder. Each open_journal() call replays the file as a newly
// started process would, so state passes between two opens only through the file.
class EffectJournalTest : public ::testing::Test {
 protected:
  std::shared_ptr<EffectJournal> open_journal() {
    auto journal = EffectJournal::open(path_);
    EXPECT_TRUE(journal) << journal.error().message;
    return journal ? *journal : nullptr;
  }

  kiv::testing::TempDir dir_{"kiv-journal"};
  // Initialised from dir_, so it has to be declared after it.
  fs::path path_ = dir_.path() / "daemon-effects.log";
};

// What replaying a file yields, and the one-line-per-key file left behind.
TEST_F(EffectJournalTest, ReplayReadsRecordsAndSkipsWhatItCannotRead) {
  // `content` is the file before opening and `compacted` the file after it. Skipped lines are
  // numbered from 1, and each must be reported.
  struct Case {
    std::string name, content;
    std::vector<EffectKey> applied, pending;
    std::vector<std::size_t> skipped_lines;
    std::string compacted;
  };
  // Words are split at blanks and tabs, and extra words are ignored. A number may have one leading
  // "+" and must fit 64 bits: 18446744073709551615 is taken, one more is not. A last line without
  // a newline is dropped, as it may be cut short: "DONE 0 4" could be the start of "DONE 0 42".
  // DONE wins over a PENDING in either order, and among repeated PENDING lines the last one's kind
  // is kept.
  const std::vector<Case> cases = {
      {"pending only", "PENDING 0 42 net-send\n", {}, {{0, 42}}, {}, "PENDING 0 42 net-send\n"},
      {"done", "PENDING 0 42 net-send\nDONE 0 42\n", {{0, 42}}, {}, {}, "DONE 0 42\n"},
      {"done without pending", "DONE 5 6\n", {{5, 6}}, {}, {}, "DONE 5 6\n"},
      {"crlf", "PENDING 1 2 net-dial\r\nDONE 1 2\r\n", {{1, 2}}, {}, {}, "DONE 1 2\n"},
      {"tabs and extra words", "\t DONE\t3  \t4 trailing words\n", {{3, 4}}, {}, {}, "DONE 3 4\n"},
      {"plus sign", "DONE +7 +8\n", {{7, 8}}, {}, {}, "DONE 7 8\n"},
      {"minus sign", "DONE -1 2\nDONE 1 -2\n", {}, {}, {1, 2}, ""},
      {"2^64", "DONE 18446744073709551616 1\nDONE 18446744073709551615 1\n", {{UINT64_MAX, 1}}, {}, {1},
       "DONE 18446744073709551615 1\n"},
      {"hex, missing and doubled signs", "DONE 0x10 1\nDONE 5\nDONE ++1 2\nDONE + 2\n", {}, {}, {1, 2, 3, 4}, ""},
      {"wrong word", "done 1 2\nFINISHED 1 2\nPENDING\n", {}, {}, {1, 2, 3}, ""},
      {"non-UTF-8 line", "DONE 1 2\n\xff\xfe DONE 9 9\nDONE 3 4\n", {{1, 2}, {3, 4}}, {}, {2}, "DONE 1 2\nDONE 3 4\n"},
      {"torn last line", "DONE 1 2\nDONE 0 4", {{1, 2}}, {}, {2}, "DONE 1 2\n"},
      {"blank lines", "\n   \nDONE 1 1\n\n", {{1, 1}}, {}, {}, "DONE 1 1\n"},
      {"pending after done", "DONE 9 9\nPENDING 9 9 net-send\n", {{9, 9}}, {}, {}, "DONE 9 9\n"},
      {"failed attempts", "PENDING 0 1 net-send\nPENDING 0 1 net-dial\n", {}, {{0, 1}}, {},
       "PENDING 0 1 net-dial\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path_, c.content);
    ::testing::internal::CaptureStderr();
    auto journal = open_journal();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->applied_len(), c.applied.size());
    for (const auto& key : c.applied) EXPECT_TRUE(journal->is_applied(key)) << key.first << " " << key.second;
    EXPECT_EQ(sorted(journal->pending()), c.pending);
    for (std::size_t line : c.skipped_lines) {
      EXPECT_NE(log.find("EFFECT_JOURNAL: " + path_.string() + " line " + std::to_string(line) + ":"),
                std::string::npos)
          << log;
    }
    // One line of output per skipped line and nothing else: a clean replay must be silent.
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), c.skipped_lines.size()) << log;
    // Opening alone has rewritten the file; no effect was run.
    EXPECT_EQ(read_text(path_), c.compacted);
  }
}

TEST_F(EffectJournalTest, CompactionKeepsExactlyTheNeededKeysAndTheFileThenStaysAsItIs) {
  std::string content;
  // Fifty finished keys take 100 lines. With the three lines added below, 103 lines shrink to 51:
  // one DONE for each finished key and one PENDING for {3, 7}, however often it was tried.
  for (int i = 1; i <= 50; ++i) content += "PENDING 0 " + std::to_string(i) + " net-send\nDONE 0 " + std::to_string(i) + "\n";
  content += "PENDING 3 7 net-send\nnoise\nPENDING 3 7 net-send\n";
  write_text(path_, content);
  {
    auto journal = open_journal();
    EXPECT_EQ(journal->applied_len(), 50u);
    EXPECT_EQ(journal->pending(), (std::vector<EffectKey>{EffectKey{3, 7}}));
  }
  std::string want;
  for (int i = 1; i <= 50; ++i) want += "DONE 0 " + std::to_string(i) + "\n";
  want += "PENDING 3 7 net-send\n";
  EXPECT_EQ(read_text(path_), want);
  // The file was first written by the test with default permissions, so the owner-only mode comes
  // from the journal's rewrite.
  EXPECT_EQ(platform::file_mode(path_).value_or(0), 0600u);

  // A compacted file is its own compacted form, so opening it again must not change a byte.
  auto journal = open_journal();
  EXPECT_EQ(read_text(path_), want);
  ASSERT_EQ(journal->apply_once({0, 51}, EffectKind::NetDial, ok).value(), Outcome::Applied);
  // New records go to the end as two lines. They stay that way until a later open reduces them to
  // one.
  EXPECT_EQ(read_text(path_), want + "PENDING 0 51 net-dial\nDONE 0 51\n");
}

TEST_F(EffectJournalTest, DurableKindsWriteTwoLinesAndPtyWritesNone) {
  const fs::path nested = dir_.path() / "a" / "b" / "daemon-effects.log";
  // Neither "a" nor "b" exists yet; opening creates the folders as well as the file.
  auto opened = EffectJournal::open(nested);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& journal = **opened;
  EXPECT_EQ(read_text(nested), "");  // created at open
  EXPECT_EQ(platform::file_mode(nested).value_or(0), 0600u);

  int runs = 0;
  const auto count = [&]() -> EffectResult {
    ++runs;
    return {};
  };
  // A terminal write is remembered in memory only. The repeat is deduplicated within this process,
  // but the file gets no line for it.
  EXPECT_EQ(journal.apply_once(input_effect_key(7, 9), EffectKind::PtyWrite, count).value(), Outcome::Applied);
  EXPECT_EQ(journal.apply_once(input_effect_key(7, 9), EffectKind::PtyWrite, count).value(), Outcome::Deduped);
  const EffectKey send = net_effect_key(NetOp::stream_send, 42);
  EXPECT_EQ(journal.apply_once(send, EffectKind::NetSend, count).value(), Outcome::Applied);
  // The kind is not part of the key.
  EXPECT_EQ(journal.apply_once(send, EffectKind::NetDial, count).value(), Outcome::Deduped);
  // Four calls, two distinct keys, two runs.
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(journal.is_applied(send));
  EXPECT_EQ(journal.applied_len(), 2u);
  // The key's first number is taken from the key itself, so the test does not fix which number
  // stands for stream sends.
  EXPECT_EQ(read_text(nested), fmt::format("PENDING {0} 42 net-send\nDONE {0} 42\n", send.first));
  EXPECT_EQ(to_string(Outcome::Applied), "Applied");
  EXPECT_EQ(to_string(Outcome::Deduped), "Deduped");
}

TEST_F(EffectJournalTest, EachNetworkOperationHasItsOwnKeySpace) {
  auto journal = open_journal();
  // The same operation number 5 is used four times. If two helpers gave the same key, one of the
  // calls would come back Deduped and the count would be below 4.
  const std::vector<EffectKey> keys = {net_effect_key(NetOp::dial, 5), net_effect_key(NetOp::stream_open, 5),
                                       net_effect_key(NetOp::stream_send, 5), input_effect_key(1, 5)};
  for (const auto& key : keys) EXPECT_EQ(journal->apply_once(key, EffectKind::NetSend, ok).value(), Outcome::Applied);
  EXPECT_EQ(journal->applied_len(), 4u);
  for (const auto& key : keys) EXPECT_GT(key.first, 0u);
}

TEST_F(EffectJournalTest, AFailedEffectLeavesTheKeyToRunAgain) {
  auto journal = open_journal();
  // The effect's own error reaches the caller unchanged, and the key stays pending so that the
  // same call may be made again.
  auto failed = journal->apply_once({0, 3}, EffectKind::NetSend, []() -> EffectResult {
    return std::unexpected(platform::IoError::make(IoErrorKind::timed_out, "peer did not answer"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "peer did not answer");
  EXPECT_FALSE(journal->is_applied({0, 3}));
  EXPECT_EQ(journal->pending(), (std::vector<EffectKey>{EffectKey{0, 3}}));
  EXPECT_EQ(journal->apply_once({0, 3}, EffectKind::NetSend, ok).value(), Outcome::Applied);
  EXPECT_TRUE(journal->pending().empty());
  // Each attempt writes its own PENDING line, and only the one that succeeded is followed by DONE.
  EXPECT_EQ(read_text(path_), "PENDING 0 3 net-send\nPENDING 0 3 net-send\nDONE 0 3\n");
}

// A caller that stops at any point and runs its whole sequence again finds
// every effect applied exactly once.
TEST_F(EffectJournalTest, RestartedSequencesApplyEachKeyExactlyOnce) {
  constexpr std::uint64_t kKeys = 12;
  // Goes through all 13 stopping points, from before the first key to after the last.
  for (std::uint64_t stop_at = 0; stop_at <= kKeys; ++stop_at) {
    SCOPED_TRACE(stop_at);
    fs::remove(path_);
    std::vector<int> runs(kKeys, 0);
    // One life of the caller: opens the journal afresh and applies the first `upto` keys in order.
    // The journal is closed when the lambda returns, so the next pass knows only what the file
    // says.
    const auto pass = [&](std::uint64_t upto, std::vector<Outcome>& outcomes) {
      auto journal = open_journal();
      for (std::uint64_t k = 0; k < upto; ++k) {
        auto outcome = journal->apply_once({0, k}, EffectKind::NetSend, [&, k]() -> EffectResult {
          ++runs[k];
          return {};
        });
        ASSERT_TRUE(outcome);
        outcomes.push_back(*outcome);
      }
      if (upto == kKeys) {
        EXPECT_EQ(journal->applied_len(), kKeys);
        EXPECT_TRUE(journal->pending().empty());
      }
    };
    std::vector<Outcome> first, second;
    pass(stop_at, first);
    pass(kKeys, second);
    EXPECT_EQ(runs, std::vector<int>(kKeys, 1));
    for (std::uint64_t k = 0; k < kKeys; ++k) {
      // With stop_at 5, keys 0 to 4 ran in the first pass and are deduplicated in the second,
      // while 5 to 11 run there for the first time.
      EXPECT_EQ(second[k], k < stop_at ? Outcome::Deduped : Outcome::Applied) << k;
    }
  }
}

TEST_F(EffectJournalTest, ABlockedEffectHoldsUpNoOtherKey) {
  auto journal = open_journal();
  // The effect for {0, 1} reports through `started` that it is running and then waits on
  // `release`, so the checks in between see it halfway.
  std::latch release(1);
  std::promise<void> started;
  auto blocked = std::async(std::launch::async, [&] {
    return journal->apply_once({0, 1}, EffectKind::NetSend, [&]() -> EffectResult {
      started.set_value();
      release.wait();
      return {};
    });
  });
  // Without this wait the other keys might be finished before the first effect had begun, and
  // nothing would be tested.
  started.get_future().wait();
  auto other = std::async(std::launch::async, [&] {
    auto a = journal->apply_once({0, 2}, EffectKind::NetSend, ok);
    // Covers both paths: a durable kind, which writes to the file, and a terminal write, which
    // does not.
    auto b = journal->apply_once({5, 2}, EffectKind::PtyWrite, ok);
    return a && b && *a == Outcome::Applied && *b == Outcome::Applied;
  });
  ASSERT_EQ(other.wait_for(60s), std::future_status::ready) << "another key waited for a blocked effect";
  EXPECT_TRUE(other.get());
  // An effect counts as applied only after it has returned; while it runs, its key is pending.
  EXPECT_FALSE(journal->is_applied({0, 1}));
  EXPECT_EQ(journal->pending(), (std::vector<EffectKey>{EffectKey{0, 1}}));
  release.count_down();
  EXPECT_EQ(blocked.get().value(), Outcome::Applied);
}

// A second call for a key whose effect is running waits for that call: it
// is deduplicated when the first succeeds and runs its own effect when the
// first fails. Never do both effects run.
TEST_F(EffectJournalTest, OverlappingCallsForOneKeyWaitForTheFirst) {
  for (const bool first_succeeds : {true, false}) {
    SCOPED_TRACE(first_succeeds);
    fs::remove(path_);
    auto journal = open_journal();
    std::latch release(1);
    std::promise<void> started;
    // `running` is 1 while the first effect is inside its body. The second effect looks at it when
    // it starts and raises `overlapped` if both are active.
    std::atomic<int> running{0}, overlapped{0}, second_runs{0};
    auto first = std::async(std::launch::async, [&] {
      return journal->apply_once({0, 1}, EffectKind::NetSend, [&]() -> EffectResult {
        running.fetch_add(1);
        started.set_value();
        release.wait();
        running.fetch_sub(1);
        if (first_succeeds) return {};
        return std::unexpected(platform::IoError::make(IoErrorKind::other, "first failed"));
      });
    });
    started.get_future().wait();
    auto second = std::async(std::launch::async, [&] {
      return journal->apply_once({0, 1}, EffectKind::NetSend, [&]() -> EffectResult {
        if (running.load() > 0) overlapped.fetch_add(1);
        second_runs.fetch_add(1);
        return {};
      });
    });
    // The second call must still be waiting: its effect has not run.
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    // Letting the first effect finish decides the second call: after a success it returns Deduped
    // without running, after a failure it runs its own effect and returns Applied.
    release.count_down();
    EXPECT_EQ(first.get().has_value(), first_succeeds);
    EXPECT_EQ(second.get().value(), first_succeeds ? Outcome::Deduped : Outcome::Applied);
    EXPECT_EQ(second_runs.load(), first_succeeds ? 0 : 1);
    EXPECT_EQ(overlapped.load(), 0);
  }
}

// ---- across processes ------------------------------------------------------------------

platform::RunOutput run_child(const fs::path& journal, std::uint64_t first, std::uint64_t second) {
  // The child program applies one NetSend effect under the given key in its own process. It prints
  // "ran" only from within the effect and then the outcome, so its output shows whether the effect
  // ran.
  platform::Command command;
  command.program = KIV_EFFECT_JOURNAL_CHILD;
  command.args = {journal.string(), std::to_string(first), std::to_string(second), "apply"};
  auto out = platform::run(command, std::nullopt, 60s);
  EXPECT_TRUE(out) << out.error().message;
  // An empty result makes the caller's comparison fail instead of reading an output that is not
  // there.
  return out ? *out : platform::RunOutput{};
}

TEST_F(EffectJournalTest, AppliedInOneProcessIsDedupedInTheNext) {
  EXPECT_EQ(run_child(path_, 0, 42).out, "ran\nApplied\n");
  EXPECT_EQ(run_child(path_, 0, 42).out, "Deduped\n");
  // The next operation number is a key of its own and is not held back by 42.
  EXPECT_EQ(run_child(path_, 0, 43).out, "ran\nApplied\n");
  auto journal = open_journal();
  EXPECT_TRUE(journal->is_applied({0, 42}));
  EXPECT_TRUE(journal->is_applied({0, 43}));
}

// A daemon killed between PENDING and DONE: the key comes back pending, not
// applied, and the next call runs the effect again.
TEST_F(EffectJournalTest, AKillBetweenPendingAndDoneRunsTheEffectAgain) {
  platform::Command command;
  command.program = KIV_EFFECT_JOURNAL_CHILD;
  command.args = {path_.string(), "0", "7", "hang"};
  // The output has to be read while the child is still running, as it never exits by itself in
  // this mode.
  command.stdout_mode = platform::Stdio::pipe;
  auto child = platform::Child::spawn(command);
  ASSERT_TRUE(child) << child.error().message;
  std::string said;
  char buffer[64];
  // The child prints "running" from inside the effect, after PENDING was written and before DONE
  // can be. A read may return only part of the word, so the pieces are collected; a read of 0
  // bytes means that the child ended too early.
  while (said.find("running\n") == std::string::npos) {
    auto n = child->read_stdout(buffer);
    ASSERT_TRUE(n && *n > 0) << "the child ended before its effect ran: " << said;
    said.append(buffer, *n);
  }
  child->kill_tree();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  // Read before the journal is opened again, since opening rewrites the file.
  EXPECT_EQ(read_text(path_), "PENDING 0 7 net-send\n");

  {
    auto journal = open_journal();
    EXPECT_FALSE(journal->is_applied({0, 7}));
    EXPECT_EQ(journal->pending(), (std::vector<EffectKey>{EffectKey{0, 7}}));
  }
  EXPECT_EQ(run_child(path_, 0, 7).out, "ran\nApplied\n");
  EXPECT_EQ(run_child(path_, 0, 7).out, "Deduped\n");
}

TEST_F(EffectJournalTest, ForgettingASessionDropsOnlyItsInMemoryKeys) {
  auto journal = open_journal();
  const auto refused = []() -> EffectResult {
    return std::unexpected(platform::IoError::make(platform::IoErrorKind::would_block, "input queue full"));
  };
  for (std::uint64_t op = 1; op <= 100; ++op) ASSERT_TRUE(journal->apply_once(input_effect_key(7, op), EffectKind::PtyWrite, ok));
  // The refused write leaves key 500 pending, so that forgetting is also tried on a key that was
  // never applied.
  ASSERT_FALSE(journal->apply_once(input_effect_key(7, 500), EffectKind::PtyWrite, refused));  // left pending
  ASSERT_TRUE(journal->apply_once(input_effect_key(8, 1), EffectKind::PtyWrite, ok));
  ASSERT_TRUE(journal->apply_once(net_effect_key(NetOp::stream_send, 7), EffectKind::NetSend, ok));
  ASSERT_TRUE(journal->apply_once(EffectKey{7, 900}, EffectKind::Registry, ok));  // durable: never forgotten

  // At this point 103 keys are applied: 100 inputs of session 7, one of session 8, a stream send
  // with operation number 7 and a durable key starting with 7. Only the 100 inputs and the pending
  // 500 belong to the session's memory, so a match on the number 7 alone would drop too much.
  journal->forget_memory_keys(7);
  EXPECT_EQ(journal->applied_len(), 3u);
  EXPECT_FALSE(journal->is_applied(input_effect_key(7, 1)));
  EXPECT_TRUE(journal->pending().empty());
  EXPECT_TRUE(journal->is_applied(input_effect_key(8, 1)));
  EXPECT_TRUE(journal->is_applied(EffectKey{7, 900}));
  journal->forget_memory_keys(7);  // nothing left: no change
  EXPECT_EQ(journal->applied_len(), 3u);
}

TEST_F(EffectJournalTest, OpenFailsWhenTheFolderCannotBeMade) {
  // A regular file stands where the journal needs a folder, so creating the parent folder has to
  // fail and open() returns an error that names the effect journal.
  write_text(dir_.path() / "file", "x");
  auto journal = EffectJournal::open(dir_.path() / "file" / "daemon-effects.log");
  ASSERT_FALSE(journal);
  EXPECT_NE(journal.error().message.find("effect journal"), std::string::npos) << journal.error().message;
}

}  // namespace
}  // namespace kiv::broker
