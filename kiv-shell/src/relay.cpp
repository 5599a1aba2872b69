/*
 * Hands an endpoint's messages to a sink from two sources, the live listener and the perch's
 * spool. The run loop drains the spool once, then alternates one live receive with one drain until
 * it is told to stop.
 */
#include "kiv/shell/relay.hpp"

#include <utility>

#include "kiv/store/spool.hpp"

namespace kiv::shell {

Relay::Relay(std::string endpoint, fs::path perch, msg::MsgListener listener)
    : endpoint_(std::move(endpoint)), perch_(std::move(perch)), listener_(std::move(listener)) {}

std::expected<Relay, platform::IoError> Relay::make(std::string_view endpoint, fs::path perch) {
  return with_poll(endpoint, std::move(perch), kRelayPoll);
}

std::expected<Relay, platform::IoError> Relay::with_poll(std::string_view endpoint, fs::path perch,
                                                         std::chrono::milliseconds poll) {
  auto listener = msg::listen(endpoint, poll);
  if (!listener) return std::unexpected(platform::IoError::make(platform::IoErrorKind::other, listener.error()));
  return Relay(std::string(endpoint), std::move(perch), std::move(*listener));
}

std::size_t Relay::drain_to_sink(const RelaySink& sink) {
  // A spool that cannot be read counts as zero messages; the loop simply tries again on its next
  // round.
  auto taken = store::drain_spool_undeferred(perch_);
  if (!taken) return 0;
  for (const auto& message : *taken) sink(message.from_id, message.body);
  return taken->size();
}

void Relay::run(const std::atomic<bool>& stop, const RelaySink& sink) {
  (void)drain_to_sink(sink);
  // The flag is looked at once per round, so a round already begun finishes first.
  while (!stop.load()) {
    if (auto live = listener_.try_recv()) sink(live->from_id, live->body);
    (void)drain_to_sink(sink);
  }
}

}  // namespace kiv::shell
