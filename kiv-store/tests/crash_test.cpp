// A writer process killed at random moments never leaves a torn target.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "crash_contents.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/testing/child.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/atomic.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::store {
namespace {

constexpr int kRounds = 12;

// Polls every 2 ms against the steady clock, so a change of the system time cannot stretch or cut
// the wait; false means the bound passed without the file showing up.
bool wait_for(const fs::path& p, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(p)) return true;
    platform::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(AtomicWriteCrash, KilledWriterLeavesOneOfTheTwoDocuments) {
  testing::TempDir dir;
  const auto target = dir.path() / "store.json";
  ASSERT_TRUE(atomic_write(target, crash::document(0)));
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 15);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Each round needs a marker name of its own: one left from an earlier round would end the wait
    // before this writer had started.
    const auto marker = dir.path() / ("started-" + std::to_string(round));
    auto child = kiv::testing::spawn_child(KIV_CRASH_WRITER, {target.string(), marker.string()});
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(wait_for(marker, std::chrono::seconds(10)));
    platform::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    child->kill_tree();
    // The writer returns only on a usage or write error, so -9 proves that it was still running
    // when the kill came.
    EXPECT_EQ(kiv::testing::wait_code(*child), -9);
    auto text = platform::read_file(target);
    ASSERT_TRUE(text) << text.error().message;
    // Both documents are 8214 bytes long, so the size cannot give away a mixture; the whole text
    // is compared.
    const bool is_a = *text == crash::document(0), is_b = *text == crash::document(1);
    EXPECT_TRUE(is_a || is_b) << "torn target of " << text->size() << " bytes";
    EXPECT_EQ(*platform::file_mode(target), kPrivateFileMode);
  }
}

}  // namespace
}  // namespace kiv::store
