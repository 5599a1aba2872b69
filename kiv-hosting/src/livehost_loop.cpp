// The brain's live host loop: the liveness pull with the broker's session
// list, then `reconcile`, at start and every period, on the calling thread.

#include <exception>
#include <optional>

#include "kiv/base/log.hpp"
#include "kiv/brain/client.hpp"
#include "kiv/hosting/livehost.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::hosting {

std::optional<LiveSet> pull_live_set(brain::BrainClient& client) {
  auto reply = client.list_sessions();
  if (!reply) return std::nullopt;
  LiveSet live;
  for (auto& session : reply->sessions) {
    if (!session.endpoint.empty()) live.insert(std::move(session.endpoint));
  }
  return live;
}

void run_live_host_loop(const LiveHostLoopSettings& settings, LiveHost& host, const std::atomic<bool>& stop) {
  std::optional<brain::BrainClient> client;
  bool gate_passed = false;
  while (!stop.load()) {
    if (!client) {
      if (auto connected = brain::BrainClient::connect(settings.broker_name, brain::now_ms())) {
        client.emplace(std::move(*connected));
        client->set_read_deadline(settings.read_deadline);
      }
    }
    // An empty live set would take every agent offline: a round whose
    // listing fails skips the pull, and a late answer must not be taken for
    // the next round's, so the connection is opened again.
    std::optional<LiveSet> live;
    if (client) live = pull_live_set(*client);
    if (!live) client.reset();
    if (live && !gate_passed && settings.on_first_pull) settings.on_first_pull();
    if (live) (void)reconcile_hosted_liveness(settings.zezava, *live);
    // Hosting waits for the first pull (the boot gate), so a harness that
    // died with the previous brain is offline before it could be revived.
    if (live || gate_passed) {
      const AnchorStart start = gate_passed ? AnchorStart::Update : settings.first_start;
      gate_passed = true;
      // A pass that throws (out of memory, say) is logged; the next round
      // runs as usual.
      try {
        const auto adapters = runtime::list_active(settings.adapters_dir);
        reconcile(settings.zezava, adapters, settings.adapters_dir, host, settings.config, start,
                  settings.effects);
      } catch (const std::exception& error) {
        log::linef(kLiveHostDriverTag, "reconcile failed: {}", error.what());
      }
    }
    hosting::pulse_sleep(settings.period, stop);
  }
  host.stop_all();
}

}  // namespace kiv::hosting
