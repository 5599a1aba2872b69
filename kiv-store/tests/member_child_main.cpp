// A second process for the membership store tests: it waits until the go
// file exists (so two children start their work together), then bumps an
// epoch counter N times through one handle, loads-or-creates a node key, or
// records N peers of its own (named after the output file) with
// peer_addrs_put, and writes what it got to the output file (one value a
// line).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "kiv/platform/fs.hpp"
#include "kiv/platform/time.hpp"
#include "kiv/store/epoch.hpp"
#include "kiv/store/nodeid.hpp"
#include "kiv/store/peeraddrs.hpp"

namespace {

bool wait_for(const std::filesystem::path& go) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(go)) {
    if (std::chrono::steady_clock::now() > until) return false;
    kiv::platform::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "member child: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: kiv-store-member-child bump|key|peers TARGET COUNT GO OUT\n", stderr);
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path target = argv[2];
  const int count = std::stoi(argv[3]);
  const std::filesystem::path go = argv[4];
  const std::filesystem::path out_path = argv[5];
  if (!wait_for(go)) return fail("no go file");
  std::string out;
  if (mode == "bump") {
    auto counter = kiv::store::read_epoch(target);
    for (int i = 0; i < count; ++i) {
      auto value = kiv::store::bump_epoch(counter);
      if (!value) return fail(value.error().message);
      out += std::to_string(*value) + "\n";
    }
  } else if (mode == "key") {
    auto identity = kiv::store::load_or_create_identity_at(target);
    if (!identity) return fail(identity.error().message());
    out = kiv::proto::public_key_hex(identity->public_key()) + "\n";
  } else if (mode == "peers") {
    const std::string prefix = out_path.stem().string();
    for (int i = 0; i < count; ++i) {
      const std::string peer = prefix + "-" + std::to_string(i);
      kiv::json::Json value = {{"id", peer},
                               {"addrs", kiv::json::Json::array({"127.0.0.1:" + std::to_string(1000 + i)})}};
      if (auto put = kiv::store::peer_addrs_put(target, peer, std::move(value)); !put) {
        return fail(peer + ": " + put.error().message);
      }
      out += peer + "\n";
    }
  } else {
    return fail("unknown mode " + mode);
  }
  if (auto r = kiv::platform::append_file(out_path, out, 0600); !r) return fail(r.error().message);
  return 0;
}
