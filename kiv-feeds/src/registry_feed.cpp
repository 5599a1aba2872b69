#include "kiv/feeds/registry_feed.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/brain/client.hpp"
#include "kiv/feeds/registry_wire.hpp"
#include "kiv/platform/time.hpp"

namespace kiv::feeds {

namespace {

using Clock = std::chrono::steady_clock;

struct Gathering {
  std::string peer;
  std::vector<std::string> admitted;
  RegistryBatch batch;
  Clock::time_point due;
};

std::size_t admitted_count(const std::vector<FeedOutcome>& outcomes) {
  std::size_t n = 0;
  for (const auto& outcome : outcomes) n += outcome.kind() == FeedOutcome::Kind::Merged ? 1 : 0;
  return n;
}

void apply(RegistryHost& host, Gathering& gathering) {
  gathering.batch.finish();
  const FeedView view = load_feed_view(gathering.admitted);
  const auto rows = gathering.batch.take_rows();
  const auto labels = gathering.batch.take_labels();
  const auto row_outcomes = host.apply_feed(gathering.peer, rows, view);
  const auto label_outcomes = host.apply_node_labels(gathering.peer, labels, view);
  // Attention flips have no reader yet; the merged rows are what counts here.
  log::raw(fmt::format("{}:{}: {} row(s) and {} label(s), {} admitted, {} line(s) dropped", kRegistryFeedTag,
                       gathering.peer, rows.size(), labels.size(),
                       admitted_count(row_outcomes) + admitted_count(label_outcomes), gathering.batch.dropped()));
}

// The streams still being gathered are lost with the connection.
void drop_all(std::map<std::uint64_t, Gathering>& streams) {
  for (const auto& [id, gathering] : streams) {
    log::raw(fmt::format("{}:{}: stream {} dropped unapplied with the connection", kRegistryFeedTag, gathering.peer,
                         id));
  }
  streams.clear();
}

// Serves one connection until it fails, a stream has to be dropped, or
// `stop` is set. A subscription cannot be taken back on its own, so a stream
// that ran over its bounds (or did not end in time) is dropped by leaving
// the connection: the broker then sends it to nobody, and its budgets hold
// the peer, where reading on would take whatever the peer kept sending.
void serve(const RegistryFeedSettings& settings, RegistryHost& host, brain::BrainClient& client,
           const std::atomic<bool>& stop) {
  std::map<std::uint64_t, Gathering> streams;
  while (!stop.load()) {
    const auto now = Clock::now();
    if (auto late = std::ranges::find_if(streams, [&](const auto& entry) { return entry.second.due <= now; });
        late != streams.end()) {
      log::raw(fmt::format("{}:{}: stream {} did not end within {} ms, dropped unapplied", kRegistryFeedTag,
                           late->second.peer, late->first, settings.stream_bound.count()));
      streams.erase(late);
      drop_all(streams);
      return;
    }
    auto event = client.recv_next(now + settings.tick);
    if (!event) {
      if (event.error().kind == platform::IoErrorKind::timed_out) continue;
      log::raw(fmt::format("{}: broker connection ended: {}", kRegistryFeedTag, event.error().message));
      drop_all(streams);
      return;
    }
    if (const auto* offered = std::get_if<ipc::NetStreamOffered>(&*event)) {
      if (streams.size() >= settings.max_streams) {
        log::raw(fmt::format("{}:{}: stream {} left unread, {} streams are being read", kRegistryFeedTag,
                             offered->peer_id_hex, offered->stream_id, streams.size()));
        continue;
      }
      if (auto subscribed = client.net_stream_subscribe(offered->stream_id, 0); !subscribed) {
        log::raw(fmt::format("{}: cannot subscribe: {}", kRegistryFeedTag, subscribed.error().message));
        drop_all(streams);
        return;
      }
      streams.insert_or_assign(offered->stream_id, Gathering{offered->peer_id_hex, offered->admitted, RegistryBatch{},
                                                            Clock::now() + settings.stream_bound});
    } else if (auto* data = std::get_if<brain::StreamData>(&*event)) {
      auto it = streams.find(data->stream_id);
      if (it == streams.end()) continue;
      if (!it->second.batch.feed(data->bytes)) {
        log::raw(fmt::format("{}:{}: stream {} over its bound, dropped unapplied", kRegistryFeedTag, it->second.peer,
                             it->first));
        streams.erase(it);
        drop_all(streams);
        return;
      }
    } else if (const auto* eof = std::get_if<ipc::NetStreamEof>(&*event)) {
      auto it = streams.find(eof->stream_id);
      if (it == streams.end()) continue;
      Gathering gathering = std::move(it->second);
      streams.erase(it);
      if (eof->error) {
        log::raw(fmt::format("{}:{}: stream {} ended with an error ({}), dropped unapplied", kRegistryFeedTag,
                             gathering.peer, eof->stream_id, *eof->error));
        continue;
      }
      apply(host, gathering);
    } else if (const auto* error = std::get_if<ipc::ErrorEvent>(&*event)) {
      log::raw(fmt::format("{}: broker: {}", kRegistryFeedTag, error->message));
    }
  }
}

}  // namespace

void run_registry_feed(const RegistryFeedSettings& settings, RegistryHost& host, const std::atomic<bool>& stop) {
  bool reported = false;
  while (!stop.load()) {
    auto client = brain::BrainClient::connect(settings.broker_name, platform::now_ms());
    if (client) {
      if (auto asked = client->net_family_subscribe(kRegistryFamily); asked) {
        log::raw(fmt::format("{}: reading registry streams", kRegistryFeedTag));
        reported = false;
        serve(settings, host, *client, stop);
      }
    } else if (!reported) {
      log::raw(fmt::format("{}: no broker yet: {}", kRegistryFeedTag, client.error().message));
      reported = true;
    }
    // A pause before the next connection, in slices that watch `stop`.
    for (int i = 0; i < 4 && !stop.load(); ++i) platform::sleep_for(settings.tick);
  }
}

}  // namespace kiv::feeds
