// Rewrites one file with atomic_write forever, alternating two documents, until
// it is killed. After the first write it creates the marker file named by its
// second argument, so the test knows the loop runs.
#include <cstdio>
#include <filesystem>

#include "crash_contents.hpp"
#include "kiv/platform/fs.hpp"
#include "kiv/store/atomic.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kiv-store-crash-writer TARGET MARKER\n", stderr);
    return 2;
  }
  const std::filesystem::path target = argv[1];
  const std::filesystem::path marker = argv[2];
  for (unsigned long i = 0;; ++i) {
    auto r = kiv::store::atomic_write(target, kiv::store::crash::document(static_cast<int>(i % 2)));
    if (!r) {
      std::fprintf(stderr, "write failed: %s\n", r.error().message.c_str());
      return 1;
    }
    if (i == 0) (void)kiv::platform::append_file(marker, "started\n", 0600);
  }
}
