// The drive hub over its socket: a "drive_write" followed by the shell's
// "drive_take" of that frame (each on a connection of its own, as the
// clients use them), next to bare AF_UNIX exchanges of the same shape: one
// connection that writes the request's bytes, then one that writes them and
// reads an answer as long as the take's.
// The counter "ratio" is the drive round trip over the bare one; the
// round trips per second are the reciprocal of "drive_us".
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "kiv/ipc/frame.hpp"
#include "kiv/shell/drivehub.hpp"
#include "kiv/shell/hubserver.hpp"
#include "kiv/shell/linktoken.hpp"
#include "kiv/platform/local_socket.hpp"
#include "kiv/store/perch.hpp"
#include "scratch.hpp"
#include "side_by_side.hpp"

namespace {

using namespace kiv;

void BM_DriveWriteTakeRoundTrip(benchmark::State& state) {
  kiv::bench::ScratchDir scratch("kiv-bench-drivehub");
  const auto zezava = scratch.path() / "zezava";
  const auto folder = kiv::store::shell_path(zezava, "a1", "s1");
  std::filesystem::create_directories(folder);
  const auto token = proto::mint_link_token();
  if (!shell::park_link_token(folder, token)) {
    state.SkipWithError("park token failed");
    return;
  }
  const std::string frame = R"(<EVENT type="drive" from="a1" drive-type="stick">x=0.7,y=-0.2</EVENT>)";

  const auto tag = std::to_string(std::random_device{}());
  const std::string name = "kiv-bench-drive-" + tag + ".sock";
  const std::string bare_name = "kiv-bench-drive-bare-" + tag + ".sock";
  auto hub = std::make_shared<shell::DriveHub>();
  auto server = shell::HubServer::bind(name, "DRIVE_HUB_BAD_REQUEST", shell::drive_hub_handler(hub, zezava));
  auto bare_listener = kiv::platform::LocalListener::bind(bare_name);
  if (!server || !bare_listener || !(*server)->start()) {
    state.SkipWithError("bind failed");
    return;
  }

  // The bare exchange moves the bytes of the drive request and its answer.
  const auto request_bytes =
      ipc::encode_frame(ipc::Envelope::make("drive_write", shell::DriveWriteReq{"a1", "s1", token, frame}.to_json()));
  const auto answer_bytes =
      ipc::encode_frame(ipc::Envelope::make("drive_frame", kiv::json::Json{{"frame", frame}}));
  if (!request_bytes || !answer_bytes) {
    state.SkipWithError("encode failed");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread bare_server([&] {
    std::string buffer(request_bytes->size(), '\0');
    while (!stop) {
      auto connection = bare_listener->accept();
      if (!connection) return;
      if (kiv::platform::read_exact(*connection, buffer)) (void)kiv::platform::write_all(*connection, *answer_bytes);
    }
  });

  kiv::bench::side_by_side(
      state, "drive_us",
      [&] {
        if (!shell::drive_write(name, "a1", "s1", token, frame)) return false;
        // The write is one-way: a take may come before it lands.
        for (int i = 0; i < 10'000; ++i) {
          auto taken = shell::drive_take(name, "a1", "s1", token);
          if (!taken) return false;
          if (*taken) return **taken == frame;
        }
        return false;
      },
      "bare_us",
      [&] {
        // One connection that only writes, one that writes and reads.
        {
          auto one_way = kiv::platform::LocalStream::connect(bare_name);
          if (!one_way || !kiv::platform::write_all(*one_way, *request_bytes)) return false;
        }
        auto connection = kiv::platform::LocalStream::connect(bare_name);
        if (!connection || !kiv::platform::write_all(*connection, *request_bytes)) return false;
        std::string buffer(answer_bytes->size(), '\0');
        return kiv::platform::read_exact(*connection, buffer).has_value();
      });
  stop = true;
  bare_listener->interrupt();
  bare_server.join();
  (*server)->stop();
}
BENCHMARK(BM_DriveWriteTakeRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
