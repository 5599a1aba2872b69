#include "kiv/ipc/net_msg.hpp"

#include <fmt/format.h>

#include "kiv/base/text.hpp"

namespace kiv::ipc {
Json NetStatusReply::to_json() const {
  Json out = Json::object();
  out["enabled"] = enabled;
  if (node_id_hex) out["node_id_hex"] = *node_id_hex;
  out["addr"] = addr;
  out["conn_count"] = conn_count;
  return out;
}

json::Result<NetStatusReply> NetStatusReply::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct NetStatusReply");
  if (!f) return std::unexpected(f.error());
  NetStatusReply out;
  f->required(out.enabled, "enabled");
  f->optional(out.node_id_hex, "node_id_hex");
  f->defaulted(out.addr, "addr");
  f->defaulted(out.conn_count, "conn_count");
  return f->finish(std::move(out));
}

Json NetDialReq::to_json() const {
  Json out = Json::object();
  out["addr"] = addr;
  if (op_id) out["op_id"] = *op_id;
  return out;
}

json::Result<NetDialReq> NetDialReq::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct NetDialReq");
  if (!f) return std::unexpected(f.error());
  NetDialReq out;
  f->required(out.addr, "addr");
  f->optional(out.op_id, "op_id");
  return f->finish(std::move(out));
}

Json NetDialed::to_json() const {
  Json out = Json::object();
  out["conn_id"] = conn_id;
  out["remote_id_hex"] = remote_id_hex;
  if (op_id) out["op_id"] = *op_id;
  out["applied_now"] = applied_now;
  out["remote_addr"] = remote_addr;
  return out;
}

json::Result<NetDialed> NetDialed::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct NetDialed");
  if (!f) return std::unexpected(f.error());
  NetDialed out;
  f->required(out.conn_id, "conn_id");
  f->required(out.remote_id_hex, "remote_id_hex");
  f->optional(out.op_id, "op_id");
  f->defaulted(out.applied_now, "applied_now");
  f->defaulted(out.remote_addr, "remote_addr");
  return f->finish(std::move(out));
}

Json NetStreamOpenReq::to_json() const {
  Json out = Json::object();
  out["conn_id"] = conn_id;
  if (op_id) out["op_id"] = *op_id;
  return out;
}

json::Result<NetStreamOpenReq> NetStreamOpenReq::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct NetStreamOpenReq");
  if (!f) return std::unexpected(f.error());
  NetStreamOpenReq out;
  f->required(out.conn_id, "conn_id");
  f->optional(out.op_id, "op_id");
  return f->finish(std::move(out));
}

Json NetStreamOpened::to_json() const {
  Json out = Json::object();
  out["stream_id"] = stream_id;
  out["conn_id"] = conn_id;
  if (op_id) out["op_id"] = *op_id;
  out["applied_now"] = applied_now;
  return out;
}

json::Result<NetStreamOpened> NetStreamOpened::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct NetStreamOpened");
  if (!f) return std::unexpected(f.error());
  NetStreamOpened out;
  f->required(out.stream_id, "stream_id");
  f->required(out.conn_id, "conn_id");
  f->optional(out.op_id, "op_id");
  f->defaulted(out.applied_now, "applied_now");
  return f->finish(std::move(out));
}

Json NetStreamSendReq::to_json() const {
  Json out = Json::object();
  out["stream_id"] = stream_id;
  out["data_b64"] = data_b64;
  if (op_id) out["op_id"] = *op_id;
  out["finish"] = finish;
  return out;
}

json::Result<NetStreamSendReq> NetStreamSendReq::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct NetStreamSendReq");
  if (!f) return std::unexpected(f.error());
  NetStreamSendReq out;
  f->required(out.stream_id, "stream_id");
  f->required(out.data_b64, "data_b64");
  f->optional(out.op_id, "op_id");
  f->defaulted(out.finish, "finish");
  return f->finish(std::move(out));
}

Json NetSent::to_json() const {
  Json out = Json::object();
  out["stream_id"] = stream_id;
  out["op_id"] = op_id;
  out["applied_now"] = applied_now;
  return out;
}

json::Result<NetSent> NetSent::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct NetSent");
  if (!f) return std::unexpected(f.error());
  NetSent out;
  f->required(out.stream_id, "stream_id");
  f->required(out.op_id, "op_id");
  f->defaulted(out.applied_now, "applied_now");
  return f->finish(std::move(out));
}

Json NetStreamInfo::to_json() const {
  Json out = Json::object();
  out["stream_id"] = stream_id;
  out["conn_id"] = conn_id;
  out["remote_id_hex"] = remote_id_hex;
  out["next_seq"] = next_seq;
  out["finished"] = finished;
  out["initiated_locally"] = initiated_locally;
  if (!admitted.empty()) out["admitted"] = json::encode(admitted);
  return out;
}

json::Result<NetStreamInfo> NetStreamInfo::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct NetStreamInfo");
  if (!f) return std::unexpected(f.error());
  NetStreamInfo out;
  f->required(out.stream_id, "stream_id");
  f->required(out.conn_id, "conn_id");
  f->required(out.remote_id_hex, "remote_id_hex");
  f->required(out.next_seq, "next_seq");
  f->defaulted(out.finished, "finished");
  f->defaulted(out.initiated_locally, "initiated_locally");
  f->defaulted(out.admitted, "admitted");
  return f->finish(std::move(out));
}

Json NetStreamsReply::to_json() const {
  Json out = Json::object();
  out["streams"] = json::encode(streams);
  return out;
}

json::Result<NetStreamsReply> NetStreamsReply::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct NetStreamsReply");
  if (!f) return std::unexpected(f.error());
  NetStreamsReply out;
  f->defaulted(out.streams, "streams");
  return f->finish(std::move(out));
}

Json NetStreamSubscribeReq::to_json() const {
  Json out = Json::object();
  out["stream_id"] = stream_id;
  out["from_seq"] = from_seq;
  return out;
}

json::Result<NetStreamSubscribeReq> NetStreamSubscribeReq::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct NetStreamSubscribeReq");
  if (!f) return std::unexpected(f.error());
  NetStreamSubscribeReq out;
  f->required(out.stream_id, "stream_id");
  f->required(out.from_seq, "from_seq");
  return f->finish(std::move(out));
}

Json NetStreamData::to_json() const {
  Json out = Json::object();
  out["stream_id"] = stream_id;
  out["seq"] = seq;
  out["data_b64"] = data_b64;
  return out;
}

json::Result<NetStreamData> NetStreamData::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct NetStreamData");
  if (!f) return std::unexpected(f.error());
  NetStreamData out;
  f->required(out.stream_id, "stream_id");
  f->required(out.seq, "seq");
  f->required(out.data_b64, "data_b64");
  return f->finish(std::move(out));
}

Json NetStreamEof::to_json() const {
  Json out = Json::object();
  out["stream_id"] = stream_id;
  out["next_seq"] = next_seq;
  if (error) out["error"] = *error;
  return out;
}

json::Result<NetStreamEof> NetStreamEof::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct NetStreamEof");
  if (!f) return std::unexpected(f.error());
  NetStreamEof out;
  f->required(out.stream_id, "stream_id");
  f->required(out.next_seq, "next_seq");
  f->optional(out.error, "error");
  return f->finish(std::move(out));
}

Json NetPresenceSubscribeReq::to_json() const {
  Json out = Json::object();
  out["from_seq"] = from_seq;
  return out;
}

json::Result<NetPresenceSubscribeReq> NetPresenceSubscribeReq::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct NetPresenceSubscribeReq");
  if (!f) return std::unexpected(f.error());
  NetPresenceSubscribeReq out;
  f->required(out.from_seq, "from_seq");
  return f->finish(std::move(out));
}

Json NetPresenceEvent::to_json() const {
  Json out = Json::object();
  out["seq"] = seq;
  out["kind"] = kind;
  out["conn_id"] = conn_id;
  out["remote_id_hex"] = remote_id_hex;
  return out;
}

json::Result<NetPresenceEvent> NetPresenceEvent::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct NetPresenceEvent");
  if (!f) return std::unexpected(f.error());
  NetPresenceEvent out;
  f->required(out.seq, "seq");
  f->required(out.kind, "kind");
  f->required(out.conn_id, "conn_id");
  f->required(out.remote_id_hex, "remote_id_hex");
  return f->finish(std::move(out));
}

std::string debug_text(const NetStatusReply& r) {
  return fmt::format("NetStatusReply {{ enabled: {}, node_id_hex: {}, addr: {}, conn_count: {} }}", r.enabled,
                     debug_optional(r.node_id_hex), json::to_compact(r.addr), r.conn_count);
}

std::string debug_text(const NetDialed& r) {
  return fmt::format(
      "NetDialed {{ conn_id: {}, remote_id_hex: {}, op_id: {}, applied_now: {}, remote_addr: {} }}", r.conn_id,
      text::debug_quote(r.remote_id_hex), debug_optional(r.op_id), r.applied_now, json::to_compact(r.remote_addr));
}

std::string debug_text(const NetStreamOpened& r) {
  return fmt::format("NetStreamOpened {{ stream_id: {}, conn_id: {}, op_id: {}, applied_now: {} }}", r.stream_id,
                     r.conn_id, debug_optional(r.op_id), r.applied_now);
}

std::string debug_text(const NetSent& r) {
  return fmt::format("NetSent {{ stream_id: {}, op_id: {}, applied_now: {} }}", r.stream_id, r.op_id,
                     r.applied_now);
}

namespace {

// ", admitted: [\"a\", \"b\"]", or nothing for an empty list.
std::string admitted_text(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string out = ", admitted: [";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quote(names[i]);
  }
  return out + "]";
}

}  // namespace

std::string debug_text(const NetStreamInfo& r) {
  return fmt::format(
      "NetStreamInfo {{ stream_id: {}, conn_id: {}, remote_id_hex: {}, next_seq: {}, finished: {}, "
      "initiated_locally: {}{} }}",
      r.stream_id, r.conn_id, text::debug_quote(r.remote_id_hex), r.next_seq, r.finished, r.initiated_locally,
      admitted_text(r.admitted));
}

std::string debug_text(const NetStreamsReply& r) {
  std::string rows;
  for (const auto& info : r.streams) {
    if (!rows.empty()) rows += ", ";
    rows += debug_text(info);
  }
  return fmt::format("NetStreamsReply {{ streams: [{}] }}", rows);
}

std::string debug_text(const NetPresenceEvent& r) {
  return fmt::format("NetPresenceEvent {{ seq: {}, kind: {}, conn_id: {}, remote_id_hex: {} }}", r.seq,
                     text::debug_quote(r.kind), r.conn_id, text::debug_quote(r.remote_id_hex));
}

}  // namespace kiv::ipc
