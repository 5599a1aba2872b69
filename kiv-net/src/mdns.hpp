// The multicast DNS messages of local discovery, built and read with ldns.
//
// An endpoint is published as a DNS-SD service instance of "_kiv-mesh._udp":
//
//   _kiv-mesh._udp.local         PTR  <label>._kiv-mesh._udp.local
//   <label>._kiv-mesh._udp.local SRV  0 0 <port> <label>-<port>.local
//   <label>._kiv-mesh._udp.local TXT  "id=<64 hex digits>"
//   <label>-<port>.local         A / AAAA  the addresses with that port
//
// where <label> is the endpoint id in base32 (52 characters, one DNS label).
// Each port gets its own SRV record and host name, so an address is always
// paired with its own port. A reader pairs SRV and address records only
// within one message, so the records of two machines that publish the same
// id (the meet endpoints of one subnet) never mix.
//
// Nothing read here is trusted: a message names addresses that a dial then
// tries, and the handshake proves the id. The reader is bounded: at most
// `kMaxMessage` bytes, `kMaxFound` endpoints per message and `kMaxAddrs`
// addresses per endpoint are taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/net/endpoint.hpp"
#include "kiv/platform/socket_address.hpp"

namespace kiv::net::detail::mdns {

inline constexpr std::uint16_t kPort = 5353;
inline constexpr std::string_view kGroup = "224.0.0.251";
inline constexpr std::string_view kServiceName = "_kiv-mesh._udp.local";
inline constexpr std::string_view kServicesName = "_services._dns-sd._udp.local";
inline constexpr std::string_view kTxtIdKey = "id=";

inline constexpr std::size_t kMaxMessage = 9000;
inline constexpr std::size_t kMaxFound = 32;
inline constexpr std::size_t kMaxAddrs = 16;
// Time to live of what we publish; a legacy (one-shot) querier gets at most
// `kLegacyTtl`.
inline constexpr std::uint32_t kTtl = 120;
inline constexpr std::uint32_t kLegacyTtl = 10;

enum class RrType : std::uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, ANY = 255 };

// The instance label of an id, and the id of a label (nothing for a label
// that is not the canonical base32 form of 32 bytes).
std::string instance_label(const PublicKey& id);
std::optional<PublicKey> id_of_label(std::string_view label);
// "<label>._kiv-mesh._udp.local"
std::string instance_name(const PublicKey& id);

struct Question {
  std::string name;  // lower case, no final dot
  std::uint16_t type = 0;
  bool unicast_response = false;  // the QU bit
  friend bool operator==(const Question&, const Question&) = default;
};

// What a response said about one endpoint.
struct Found {
  PublicKey id{};
  std::vector<platform::SocketAddress> addrs;
  std::uint32_t ttl = 0;  // 0: the endpoint said goodbye
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions;
  std::vector<Found> found;  // responses only
};

// Reads one message; nothing for bytes that are not a DNS message, a
// message with another opcode or a response code, or one that is too long.
std::optional<Message> parse(std::span<const std::uint8_t> wire);

// A query (QM: answers go to the group) for the SRV records of `ids`.
Bytes build_query(std::span<const PublicKey> ids);

// What one endpoint publishes on one link.
struct Publication {
  PublicKey id{};
  std::vector<platform::SocketAddress> addrs;  // IP address with port
};

// Which questions a response answers, and how.
struct ResponseFor {
  // Empty: an unsolicited announcement of every record.
  std::vector<Question> questions;
  // A legacy querier's message id: the response repeats it and the
  // questions, and caps the time to live.
  std::optional<std::uint16_t> legacy_id;
  // 0 for a goodbye.
  std::uint32_t ttl = kTtl;
};

// The response of `pubs` to `what`, or nothing when none of the questions
// concerns them.
std::optional<Bytes> build_response(std::span<const Publication> pubs, const ResponseFor& what);

}  // namespace kiv::net::detail::mdns
