// The brain's reader of registry streams: the receiving side of the
// registry feeds that peers send.
//
// It connects to the broker as a client of its own, asks for the streams of
// the registry family ("net-family-subscribe"), and for each stream the
// broker offers ("net-stream-offered") subscribes from seq 0 and gathers the
// lines (kiv/feeds/registry_wire.hpp). A stream that ends cleanly is one
// batch, applied to the node's `RegistryHost` then: rows first, then labels,
// judged against the node's membership read at that moment and the
// subnets the peer's connection was admitted for, the origin being the key
// the connection proved. A stream that ends with an error, goes over its
// bounds, or does not end within `stream_bound` is dropped unapplied; for
// the last two the reader leaves its broker connection (no request takes one
// subscription back), dropping the streams it was gathering with it, and
// connects again, so the broker stops passing on what the peer sends.
// At most `max_streams` are gathered at once; a stream offered beyond that
// is left unread.
//
// Lines: "REGISTRY_FEED:<peer>: <rows> row(s) and <labels> label(s), <n>
// admitted, <d> line(s) dropped" for every applied batch, and one line per
// stream dropped, saying why.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "kiv/feeds/registryhost.hpp"

namespace kiv::feeds {

inline constexpr std::string_view kRegistryFeedTag = "REGISTRY_FEED";
// The family name the reader asks the broker for.
inline constexpr std::string_view kRegistryFamily = "Registry";

struct RegistryFeedSettings {
  std::string broker_name;
  std::size_t max_streams = 8;
  std::chrono::milliseconds stream_bound{30'000};
  // How often the loop looks at `stop` and at overdue streams.
  std::chrono::milliseconds tick{250};
};

// Reads registry streams into `host` until `stop` is set; reconnects when
// the broker's connection ends.
void run_registry_feed(const RegistryFeedSettings& settings, RegistryHost& host, const std::atomic<bool>& stop);

}  // namespace kiv::feeds
