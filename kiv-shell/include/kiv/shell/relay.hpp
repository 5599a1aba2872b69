// The spool relay: the receiving side of one local endpoint's messages.
//
// Messages for an endpoint arrive live, through its local message listener,
// or through its message spool, where a sender leaves them when live
// delivery fails. A relay owns the endpoint's listener and hands every
// message that comes by either road to one sink as (sender, body). Its first
// drain takes what was spooled while no relay ran, so replacing a relay
// loses no spooled message.
//
// Delivery is at most once: a spooled message counts as delivered the moment
// it is taken, before the sink has it, and the sink cannot refuse one. A
// spool that cannot be read hands nothing over; the next drain tries again.
//
// A relay runs on the caller's thread until its stop flag is raised; it
// sees the flag within one poll interval and one drain. It takes no lock of
// its own; senders may spool meanwhile (the spool serialises them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kiv/msg/listener.hpp"
#include "kiv/platform/stream.hpp"

namespace kiv::shell {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kRelayPoll{200};

// Takes one message: the sender's id and the body.
using RelaySink = std::function<void(std::string_view from, std::string_view body)>;

class Relay {
 public:
  // Opens the endpoint's listener (which makes it reachable live); reads and
  // changes nothing in the spool of `perch`. The listener's refusal is an
  // error of kind `other` carrying its text.
  [[nodiscard]] static std::expected<Relay, platform::IoError> make(std::string_view endpoint, fs::path perch);
  [[nodiscard]] static std::expected<Relay, platform::IoError> with_poll(std::string_view endpoint, fs::path perch,
                                                                        std::chrono::milliseconds poll);

  // Hands the spool's undelivered, undeferred messages to the sink in spool
  // order; how many. 0 also when the spool cannot be read.
  std::size_t drain_to_sink(const RelaySink& sink);

  // Drains once, then until `stop` is raised: waits up to the poll interval
  // for a live message, hands it over, drains the spool again.
  void run(const std::atomic<bool>& stop, const RelaySink& sink);

  const std::string& endpoint() const { return endpoint_; }
  const fs::path& perch() const { return perch_; }

 private:
  Relay(std::string endpoint, fs::path perch, msg::MsgListener listener);

  std::string endpoint_;
  fs::path perch_;
  msg::MsgListener listener_;
};

}  // namespace kiv::shell
