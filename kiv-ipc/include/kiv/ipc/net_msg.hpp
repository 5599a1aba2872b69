// Network operation payloads: the node's mesh endpoint as the broker offers
// it to local clients (status, dial, streams, stream data, presence).
//
// Endpoint addresses (`addr`, `remote_addr`) are carried as opaque JSON
// values: the messages pass them on unchanged and whoever dials converts
// them. Ids of connections and streams are minted by the broker's network
// host. Member order and presence rules are fixed per field below (see
// payload.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/base/record.hpp"
#include "kiv/ipc/payload.hpp"

namespace kiv::ipc {

// "net-status-reply": the answer to "net-status".
struct NetStatusReply {
  static constexpr std::string_view KIND = "net-status-reply";
  static constexpr std::string_view NAME = "NetStatusReply";

  bool enabled = false;                    // required
  std::optional<std::string> node_id_hex;  // left out when absent
  Json addr = nullptr;                     // default null, always written
  std::uint64_t conn_count = 0;            // default 0, always written

  Json to_json() const;
  [[nodiscard]] static json::Result<NetStatusReply> from_json(const Json& value);
  friend bool operator==(const NetStatusReply&, const NetStatusReply&) = default;
};

// "net-dial": dial an endpoint address.
struct NetDialReq {
  static constexpr std::string_view KIND = "net-dial";
  static constexpr std::string_view NAME = "NetDialReq";

  Json addr = nullptr;                 // required (null counts as present)
  std::optional<std::uint64_t> op_id;  // left out when absent

  Json to_json() const;
  [[nodiscard]] static json::Result<NetDialReq> from_json(const Json& value);
  friend bool operator==(const NetDialReq&, const NetDialReq&) = default;
};

// "net-dialed": the answer to "net-dial" and "net-dial-loopback".
struct NetDialed {
  static constexpr std::string_view KIND = "net-dialed";
  static constexpr std::string_view NAME = "NetDialed";

  std::uint64_t conn_id = 0;           // required
  std::string remote_id_hex;           // required
  std::optional<std::uint64_t> op_id;  // left out when absent
  bool applied_now = false;            // default false, always written
  Json remote_addr = nullptr;          // default null, always written

  Json to_json() const;
  [[nodiscard]] static json::Result<NetDialed> from_json(const Json& value);
  friend bool operator==(const NetDialed&, const NetDialed&) = default;
};

// "net-stream-open": open a bidirectional stream on a connection.
struct NetStreamOpenReq {
  static constexpr std::string_view KIND = "net-stream-open";
  static constexpr std::string_view NAME = "NetStreamOpenReq";

  std::uint64_t conn_id = 0;           // required
  std::optional<std::uint64_t> op_id;  // left out when absent

  Json to_json() const;
  [[nodiscard]] static json::Result<NetStreamOpenReq> from_json(const Json& value);
  friend bool operator==(const NetStreamOpenReq&, const NetStreamOpenReq&) = default;
};

// "net-stream-opened": the answer to "net-stream-open".
struct NetStreamOpened {
  static constexpr std::string_view KIND = "net-stream-opened";
  static constexpr std::string_view NAME = "NetStreamOpened";

  std::uint64_t stream_id = 0;         // required
  std::uint64_t conn_id = 0;           // required
  std::optional<std::uint64_t> op_id;  // left out when absent
  bool applied_now = false;            // default false, always written

  Json to_json() const;
  [[nodiscard]] static json::Result<NetStreamOpened> from_json(const Json& value);
  friend bool operator==(const NetStreamOpened&, const NetStreamOpened&) = default;
};

// "net-stream-send": bytes for a stream, optionally finishing its sending side.
struct NetStreamSendReq {
  static constexpr std::string_view KIND = "net-stream-send";
  static constexpr std::string_view NAME = "NetStreamSendReq";

  std::uint64_t stream_id = 0;         // required
  std::string data_b64;                // required
  std::optional<std::uint64_t> op_id;  // left out when absent
  bool finish = false;                 // default false, always written

  Json to_json() const;
  [[nodiscard]] static json::Result<NetStreamSendReq> from_json(const Json& value);
  friend bool operator==(const NetStreamSendReq&, const NetStreamSendReq&) = default;
};

// "net-sent": the answer to a "net-stream-send" that carries an op_id.
struct NetSent {
  static constexpr std::string_view KIND = "net-sent";
  static constexpr std::string_view NAME = "NetSent";

  std::uint64_t stream_id = 0;  // required
  std::uint64_t op_id = 0;      // required
  bool applied_now = false;     // default false, always written

  Json to_json() const;
  [[nodiscard]] static json::Result<NetSent> from_json(const Json& value);
  friend bool operator==(const NetSent&, const NetSent&) = default;
};

// One row of "net-streams-reply".
struct NetStreamInfo {
  std::uint64_t stream_id = 0;     // required
  std::uint64_t conn_id = 0;       // required
  std::string remote_id_hex;       // required
  std::uint64_t next_seq = 0;      // required
  bool finished = false;           // default false, always written
  bool initiated_locally = false;  // default false, always written
  // The subnets to which the seed proof admitted the stream's peer, sorted;
  // left out when empty (no seed proof ran, or the loopback connection).
  std::vector<std::string> admitted;

  Json to_json() const;
  [[nodiscard]] static json::Result<NetStreamInfo> from_json(const Json& value);
  friend bool operator==(const NetStreamInfo&, const NetStreamInfo&) = default;
};

// "net-streams-reply": the answer to "net-streams".
struct NetStreamsReply {
  static constexpr std::string_view KIND = "net-streams-reply";
  static constexpr std::string_view NAME = "NetStreamsReply";

  std::vector<NetStreamInfo> streams;  // default [], always written

  Json to_json() const;
  [[nodiscard]] static json::Result<NetStreamsReply> from_json(const Json& value);
  friend bool operator==(const NetStreamsReply&, const NetStreamsReply&) = default;
};

// "net-stream-subscribe": become the stream's one subscriber from `from_seq`.
struct NetStreamSubscribeReq {
  static constexpr std::string_view KIND = "net-stream-subscribe";
  static constexpr std::string_view NAME = "NetStreamSubscribeReq";

  std::uint64_t stream_id = 0;  // required
  std::uint64_t from_seq = 0;   // required

  Json to_json() const;
  [[nodiscard]] static json::Result<NetStreamSubscribeReq> from_json(const Json& value);
  friend bool operator==(const NetStreamSubscribeReq&, const NetStreamSubscribeReq&) = default;
};

// "net-stream-data": one numbered chunk received on a stream.
struct NetStreamData {
  static constexpr std::string_view KIND = "net-stream-data";
  static constexpr std::string_view NAME = "NetStreamData";

  std::uint64_t stream_id = 0;  // required
  std::uint64_t seq = 0;        // required
  std::string data_b64;         // required

  Json to_json() const;
  [[nodiscard]] static json::Result<NetStreamData> from_json(const Json& value);
  friend bool operator==(const NetStreamData&, const NetStreamData&) = default;
};

// "net-stream-eof": the stream has ended after `next_seq` chunks. `error`
// tells an end that was not the peer's clean finish (a reset, a lost
// connection): what the stream carried before it may be cut short.
struct NetStreamEof {
  static constexpr std::string_view KIND = "net-stream-eof";
  static constexpr std::string_view NAME = "NetStreamEof";

  std::uint64_t stream_id = 0;       // required
  std::uint64_t next_seq = 0;        // required
  std::optional<std::string> error;  // left out when absent

  Json to_json() const;
  [[nodiscard]] static json::Result<NetStreamEof> from_json(const Json& value);
  friend bool operator==(const NetStreamEof&, const NetStreamEof&) = default;
};

// "net-presence-subscribe": become the presence subscriber from `from_seq`.
struct NetPresenceSubscribeReq {
  static constexpr std::string_view KIND = "net-presence-subscribe";
  static constexpr std::string_view NAME = "NetPresenceSubscribeReq";

  std::uint64_t from_seq = 0;  // required

  Json to_json() const;
  [[nodiscard]] static json::Result<NetPresenceSubscribeReq> from_json(const Json& value);
  friend bool operator==(const NetPresenceSubscribeReq&, const NetPresenceSubscribeReq&) = default;
};

inline constexpr std::string_view PRESENCE_CONNECTED = "connected";
inline constexpr std::string_view PRESENCE_DISCONNECTED = "disconnected";

// "net-presence-event": a mesh connection came or went. `kind` is free text,
// so a word added later is carried, not refused.
struct NetPresenceEvent {
  static constexpr std::string_view KIND = "net-presence-event";
  static constexpr std::string_view NAME = "NetPresenceEvent";

  std::uint64_t seq = 0;      // required
  std::string kind;           // required
  std::uint64_t conn_id = 0;  // required
  std::string remote_id_hex;  // required

  Json to_json() const;
  [[nodiscard]] static json::Result<NetPresenceEvent> from_json(const Json& value);
  friend bool operator==(const NetPresenceEvent&, const NetPresenceEvent&) = default;
};

// "net-family-subscribe": this client reads the streams of one family that
// peers open (so far only "Registry"); each is offered to it with
// "net-stream-offered". The latest client to ask is the one offered to.
struct NetFamilySubscribeReq {
  static constexpr std::string_view KIND = "net-family-subscribe";
  static constexpr std::string_view NAME = "NetFamilySubscribeReq";

  std::string family;  // required: the family's name, as the stream classifier names it

  Json to_json() const;
  [[nodiscard]] static json::Result<NetFamilySubscribeReq> from_json(const Json& value);
  friend bool operator==(const NetFamilySubscribeReq&, const NetFamilySubscribeReq&) = default;
};

// "net-stream-offered": a peer opened a stream of the family this client
// asked for; it reads it with "net-stream-subscribe" from seq 0.
struct NetStreamOffered {
  static constexpr std::string_view KIND = "net-stream-offered";
  static constexpr std::string_view NAME = "NetStreamOffered";

  std::uint64_t stream_id = 0;        // required
  std::string peer_id_hex;            // required: the key the peer's connection proved
  std::vector<std::string> admitted;  // required: the subnets the seed proof admitted it for

  Json to_json() const;
  [[nodiscard]] static json::Result<NetStreamOffered> from_json(const Json& value);
  friend bool operator==(const NetStreamOffered&, const NetStreamOffered&) = default;
};

// Diagnostic forms: the type name, then each field's name and value in order.
std::string debug_text(const NetStatusReply& reply);
std::string debug_text(const NetDialed& reply);
std::string debug_text(const NetStreamOpened& reply);
std::string debug_text(const NetSent& reply);
std::string debug_text(const NetStreamInfo& info);
std::string debug_text(const NetStreamsReply& reply);
std::string debug_text(const NetPresenceEvent& event);
std::string debug_text(const NetStreamOffered& event);

}  // namespace kiv::ipc

// The records' declarations: each field's name, member and presence rule.
namespace kiv::record {

template <>
struct Record<ipc::NetStatusReply> {
  using R = ipc::NetStatusReply;
  static constexpr std::string_view name = "NetStatusReply";
  static constexpr auto fields = std::tuple{
      required("enabled", &R::enabled),
      optional("node_id_hex", &R::node_id_hex),
      defaulted("addr", &R::addr),
      defaulted("conn_count", &R::conn_count),
  };
};

template <>
struct Record<ipc::NetDialReq> {
  using R = ipc::NetDialReq;
  static constexpr std::string_view name = "NetDialReq";
  static constexpr auto fields = std::tuple{
      required("addr", &R::addr),
      optional("op_id", &R::op_id),
  };
};

template <>
struct Record<ipc::NetDialed> {
  using R = ipc::NetDialed;
  static constexpr std::string_view name = "NetDialed";
  static constexpr auto fields = std::tuple{
      required("conn_id", &R::conn_id),
      required("remote_id_hex", &R::remote_id_hex),
      optional("op_id", &R::op_id),
      defaulted("applied_now", &R::applied_now),
      defaulted("remote_addr", &R::remote_addr),
  };
};

template <>
struct Record<ipc::NetStreamOpenReq> {
  using R = ipc::NetStreamOpenReq;
  static constexpr std::string_view name = "NetStreamOpenReq";
  static constexpr auto fields = std::tuple{
      required("conn_id", &R::conn_id),
      optional("op_id", &R::op_id),
  };
};

template <>
struct Record<ipc::NetStreamOpened> {
  using R = ipc::NetStreamOpened;
  static constexpr std::string_view name = "NetStreamOpened";
  static constexpr auto fields = std::tuple{
      required("stream_id", &R::stream_id),
      required("conn_id", &R::conn_id),
      optional("op_id", &R::op_id),
      defaulted("applied_now", &R::applied_now),
  };
};

template <>
struct Record<ipc::NetStreamSendReq> {
  using R = ipc::NetStreamSendReq;
  static constexpr std::string_view name = "NetStreamSendReq";
  static constexpr auto fields = std::tuple{
      required("stream_id", &R::stream_id),
      required("data_b64", &R::data_b64),
      optional("op_id", &R::op_id),
      defaulted("finish", &R::finish),
  };
};

template <>
struct Record<ipc::NetSent> {
  using R = ipc::NetSent;
  static constexpr std::string_view name = "NetSent";
  static constexpr auto fields = std::tuple{
      required("stream_id", &R::stream_id),
      required("op_id", &R::op_id),
      defaulted("applied_now", &R::applied_now),
  };
};

template <>
struct Record<ipc::NetStreamInfo> {
  using R = ipc::NetStreamInfo;
  static constexpr std::string_view name = "NetStreamInfo";
  static constexpr auto fields = std::tuple{
      required("stream_id", &R::stream_id),
      required("conn_id", &R::conn_id),
      required("remote_id_hex", &R::remote_id_hex),
      required("next_seq", &R::next_seq),
      defaulted("finished", &R::finished),
      defaulted("initiated_locally", &R::initiated_locally),
      defaulted("admitted", &R::admitted, when_empty),
  };
};

template <>
struct Record<ipc::NetStreamsReply> {
  using R = ipc::NetStreamsReply;
  static constexpr std::string_view name = "NetStreamsReply";
  static constexpr auto fields = std::tuple{
      defaulted("streams", &R::streams),
  };
};

template <>
struct Record<ipc::NetStreamSubscribeReq> {
  using R = ipc::NetStreamSubscribeReq;
  static constexpr std::string_view name = "NetStreamSubscribeReq";
  static constexpr auto fields = std::tuple{
      required("stream_id", &R::stream_id),
      required("from_seq", &R::from_seq),
  };
};

template <>
struct Record<ipc::NetStreamData> {
  using R = ipc::NetStreamData;
  static constexpr std::string_view name = "NetStreamData";
  static constexpr auto fields = std::tuple{
      required("stream_id", &R::stream_id),
      required("seq", &R::seq),
      required("data_b64", &R::data_b64),
  };
};

template <>
struct Record<ipc::NetStreamEof> {
  using R = ipc::NetStreamEof;
  static constexpr std::string_view name = "NetStreamEof";
  static constexpr auto fields = std::tuple{
      required("stream_id", &R::stream_id),
      required("next_seq", &R::next_seq),
      optional("error", &R::error),
  };
};

template <>
struct Record<ipc::NetPresenceSubscribeReq> {
  using R = ipc::NetPresenceSubscribeReq;
  static constexpr std::string_view name = "NetPresenceSubscribeReq";
  static constexpr auto fields = std::tuple{
      required("from_seq", &R::from_seq),
  };
};

template <>
struct Record<ipc::NetFamilySubscribeReq> {
  using R = ipc::NetFamilySubscribeReq;
  static constexpr std::string_view name = "NetFamilySubscribeReq";
  static constexpr auto fields = std::tuple{
      required("family", &R::family),
  };
};

template <>
struct Record<ipc::NetStreamOffered> {
  using R = ipc::NetStreamOffered;
  static constexpr std::string_view name = "NetStreamOffered";
  static constexpr auto fields = std::tuple{
      required("stream_id", &R::stream_id),
      required("peer_id_hex", &R::peer_id_hex),
      required("admitted", &R::admitted),
  };
};

template <>
struct Record<ipc::NetPresenceEvent> {
  using R = ipc::NetPresenceEvent;
  static constexpr std::string_view name = "NetPresenceEvent";
  static constexpr auto fields = std::tuple{
      required("seq", &R::seq),
      required("kind", &R::kind),
      required("conn_id", &R::conn_id),
      required("remote_id_hex", &R::remote_id_hex),
  };
};

}  // namespace kiv::record
