/*
 * Converts the records of the net messages between their structs and JSON, and gives some of them
 * a readable text form. Each record's pair of members is a thin forward: to_json passes the whole
 * struct to json::encode, and from_json asks json::decode for the same type and hands back its
 * Result untouched. No field name appears in these bodies, so a changed field is a matter for the
 * record's declaration. The functions keep no state of their own and can be called in any order.
 */
#include "kiv/ipc/net_msg.hpp"

namespace kiv::ipc {

// The members that read and write each record from its declaration.
Json NetStatusReply::to_json() const { return json::encode(*this); }
// The record type is spelled out for decode because a Json argument can't tell the template which
// record is wanted; encode deduces it from *this. The Result goes to the caller as it is, so
// whoever calls from_json has to check it before using the record.
json::Result<NetStatusReply> NetStatusReply::from_json(const Json& value) { return json::decode<NetStatusReply>(value); }
Json NetDialReq::to_json() const { return json::encode(*this); }
json::Result<NetDialReq> NetDialReq::from_json(const Json& value) { return json::decode<NetDialReq>(value); }
Json NetDialed::to_json() const { return json::encode(*this); }
json::Result<NetDialed> NetDialed::from_json(const Json& value) { return json::decode<NetDialed>(value); }
Json NetStreamOpenReq::to_json() const { return json::encode(*this); }
json::Result<NetStreamOpenReq> NetStreamOpenReq::from_json(const Json& value) { return json::decode<NetStreamOpenReq>(value); }
Json NetStreamOpened::to_json() const { return json::encode(*this); }
json::Result<NetStreamOpened> NetStreamOpened::from_json(const Json& value) { return json::decode<NetStreamOpened>(value); }
Json NetStreamSendReq::to_json() const { return json::encode(*this); }
json::Result<NetStreamSendReq> NetStreamSendReq::from_json(const Json& value) { return json::decode<NetStreamSendReq>(value); }
Json NetSent::to_json() const { return json::encode(*this); }
json::Result<NetSent> NetSent::from_json(const Json& value) { return json::decode<NetSent>(value); }
Json NetStreamInfo::to_json() const { return json::encode(*this); }
json::Result<NetStreamInfo> NetStreamInfo::from_json(const Json& value) { return json::decode<NetStreamInfo>(value); }
Json NetStreamsReply::to_json() const { return json::encode(*this); }
json::Result<NetStreamsReply> NetStreamsReply::from_json(const Json& value) { return json::decode<NetStreamsReply>(value); }
Json NetStreamSubscribeReq::to_json() const { return json::encode(*this); }
json::Result<NetStreamSubscribeReq> NetStreamSubscribeReq::from_json(const Json& value) { return json::decode<NetStreamSubscribeReq>(value); }
// The net-stream-data body also has a hand-written form: encode_stream_data_frame in
// output_frame.cpp puts down stream_id, seq and data_b64 in that order from fixed texts. Those
// texts don't follow a record's declaration, so a renamed, added or reordered payload member has
// to be changed there too.
Json NetStreamData::to_json() const { return json::encode(*this); }
// scan_output_body in output_frame.cpp is no shortcut for this record: it requires the "output"
// kind text and returns nullopt for a net-stream-data body.
json::Result<NetStreamData> NetStreamData::from_json(const Json& value) { return json::decode<NetStreamData>(value); }
Json NetStreamEof::to_json() const { return json::encode(*this); }
json::Result<NetStreamEof> NetStreamEof::from_json(const Json& value) { return json::decode<NetStreamEof>(value); }
Json NetPresenceSubscribeReq::to_json() const { return json::encode(*this); }
json::Result<NetPresenceSubscribeReq> NetPresenceSubscribeReq::from_json(const Json& value) { return json::decode<NetPresenceSubscribeReq>(value); }
Json NetFamilySubscribeReq::to_json() const { return json::encode(*this); }
json::Result<NetFamilySubscribeReq> NetFamilySubscribeReq::from_json(const Json& value) { return json::decode<NetFamilySubscribeReq>(value); }
Json NetStreamOffered::to_json() const { return json::encode(*this); }
json::Result<NetStreamOffered> NetStreamOffered::from_json(const Json& value) { return json::decode<NetStreamOffered>(value); }
Json NetPresenceEvent::to_json() const { return json::encode(*this); }
json::Result<NetPresenceEvent> NetPresenceEvent::from_json(const Json& value) { return json::decode<NetPresenceEvent>(value); }

// Diagnostic forms, in field order from the declarations.
std::string debug_text(const NetStatusReply& r) { return json::debug_form(r); }
// The overloads in this group take replies, events and the records within them; the Req records,
// NetStreamData and NetStreamEof have none here.
std::string debug_text(const NetDialed& r) { return json::debug_form(r); }
std::string debug_text(const NetStreamOpened& r) { return json::debug_form(r); }
std::string debug_text(const NetSent& r) { return json::debug_form(r); }
std::string debug_text(const NetStreamInfo& r) { return json::debug_form(r); }
std::string debug_text(const NetStreamsReply& r) { return json::debug_form(r); }
std::string debug_text(const NetPresenceEvent& r) { return json::debug_form(r); }
std::string debug_text(const NetStreamOffered& r) { return json::debug_form(r); }

}  // namespace kiv::ipc
