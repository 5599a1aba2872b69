// effect-journal-child <journal> <first> <second> apply|hang
//
// Opens the journal and applies one `NetSend` effect under the key.
// apply: the effect prints "ran"; then the outcome is printed ("Applied" or
// "Deduped") and the process exits 0.
// hang: the effect prints "running" and sleeps until the process is killed.
// Any failure prints the error and exits 1.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "kiv/broker/effect.hpp"

int main(int argc, char** argv) {
  using namespace kiv::broker;
  if (argc != 5) return 2;
  const std::string_view mode = argv[4];
  auto journal = EffectJournal::open(argv[1]);
  if (!journal) {
    std::printf("open failed: %s\n", journal.error().message.c_str());
    return 1;
  }
  const EffectKey key{std::stoull(argv[2]), std::stoull(argv[3])};
  auto outcome = (*journal)->apply_once(key, EffectKind::NetSend, [&]() -> EffectResult {
    if (mode == "hang") {
      std::printf("running\n");
      std::fflush(stdout);
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::printf("ran\n");
    return {};
  });
  if (!outcome) {
    std::printf("apply failed: %s\n", outcome.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", std::string(to_string(*outcome)).c_str());
  return 0;
}
