// Which local client reads the streams of a family that peers open
// ("net-family-subscribe"), and how it is told of each one
// ("net-stream-offered").
//
// So far only "Registry" streams are offered to a client. The latest client
// to ask for a family is the one told; a client whose connection has closed
// is told nothing. The daemon's stream router asks `offer` for every such
// stream and refuses the stream when it answers false. Safe from any thread;
// `offer` never blocks (the event is queued on the client's connection).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kiv/ipc/conn.hpp"
#include "kiv/ipc/net_msg.hpp"

namespace kiv::broker {

// The families a client may ask for.
inline constexpr std::string_view kOfferedFamilies[] = {"Registry"};

class FamilyOffers {
 public:
  // False for a family that is not offered to clients.
  bool subscribe(std::string_view family, const ipc::ConnHandle& conn);
  // Queues "net-stream-offered" for the family's client; false when there is
  // none, or its connection has closed.
  bool offer(std::string_view family, const ipc::NetStreamOffered& offered);

 private:
  std::mutex lock_;  // guards the table only
  std::map<std::string, std::weak_ptr<ipc::ConnWriter>, std::less<>> clients_;
};

}  // namespace kiv::broker
