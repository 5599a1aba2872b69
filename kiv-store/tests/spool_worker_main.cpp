// One side of the two-process spool test: enqueues COUNT messages from
// SENDER into the spool in FOLDER, draining the spool after every few
// enqueues and once more at the end; every body it drains goes to OUT, one
// per line. Exits 0 when every step succeeded.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "kiv/platform/fs.hpp"
#include "kiv/store/spool.hpp"

namespace {

bool drain_into(const std::filesystem::path& folder, const std::filesystem::path& out) {
  auto taken = kiv::store::drain_spool(folder);
  if (!taken) {
    std::fprintf(stderr, "drain failed: %s\n", taken.error().message.c_str());
    return false;
  }
  std::string lines;
  for (const auto& m : *taken) lines += m.body + "\n";
  if (lines.empty()) return true;
  return kiv::platform::append_file(out, lines, 0600).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: kiv-store-spool-worker FOLDER SENDER COUNT OUT\n", stderr);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::string sender = argv[2];
  const int count = std::atoi(argv[3]);
  const std::filesystem::path out = argv[4];
  for (int i = 0; i < count; ++i) {
    auto sent = kiv::store::spool_enqueue(folder, sender, sender + "-" + std::to_string(i));
    if (!sent) {
      std::fprintf(stderr, "enqueue failed: %s\n", sent.error().message.c_str());
      return 1;
    }
    if (i % 3 == 2 && !drain_into(folder, out)) return 1;
  }
  return drain_into(folder, out) ? 0 : 1;
}
