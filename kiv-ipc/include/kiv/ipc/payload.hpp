// What every payload record of the local IPC catalogue shares.
//
// A payload record is a plain struct with `to_json` (an object whose members
// are the fields in declaration order) and `from_json` (reads an object,
// matching members by exact name; unknown members are passed over, a member
// given twice has already been reduced to its last value by the envelope
// reader). Most records are declared once, as their list of fields
// (kiv/base/record.hpp), after the structs in their header, and these two
// members only forward to that declaration's codec. A record that travels as a message of its own also names its wire
// kind (`KIND`) and its type (`NAME`), so `envelope_of` can wrap it.
//
// Presence rules used by the records (each record's header says which field
// takes which): required; left out when absent (nothing written, a missing or
// null member reads as nothing); null when absent (always written, null for
// nothing, a missing or null member reads as nothing); defaulted (always
// written, a missing member reads as the default, null is a type error).
// Payloads given as an array of field values are refused.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/base/json.hpp"
#include "kiv/ipc/codec.hpp"
#include "kiv/platform/stream.hpp"

namespace kiv::ipc {

namespace json = kiv::json;
using platform::IoError;
using platform::IoErrorKind;

// A record that is the payload of one message kind.
template <class T>
concept MessageRecord = json::JsonRecord<T> && requires {
  { T::KIND } -> std::convertible_to<std::string_view>;
  { T::NAME } -> std::convertible_to<std::string_view>;
};

// Serialising a catalogue record cannot fail; if it ever does, that is a
// fault of ours and the process stops with "<NAME> serializes".
[[noreturn]] void serialize_fault(std::string_view record_name);

// The envelope of `record` under its own kind, stamped with PROTOCOL_VERSION.
template <MessageRecord T>
Envelope envelope_of(const T& record) {
  try {
    return Envelope::make(std::string(T::KIND), record.to_json());
  } catch (...) {
    serialize_fault(T::NAME);
  }
}

// Decodes a record from an event's payload; a failure is invalid data
// carrying the reader's message.
template <json::JsonRecord T>
[[nodiscard]] std::expected<T, platform::IoError> decode_event_payload(const Json& payload) {
  auto record = T::from_json(payload);
  if (!record) return std::unexpected(platform::IoError::make(platform::IoErrorKind::invalid_data,
                                                              std::move(record.error().message)));
  return std::move(*record);
}

// How the diagnostic forms show an optional field: `Some("x")`, `Some(7)` or `none`.
std::string debug_optional(const std::optional<std::string>& value);
std::string debug_optional(const std::optional<std::uint64_t>& value);

// The bytes of a `data_b64` member, or invalid data with the decoder's message.
[[nodiscard]] std::expected<std::string, platform::IoError> decode_data(std::string_view data_b64);

}  // namespace kiv::ipc
