// The envelope every local IPC frame carries, and the hello that opens every
// connection.
//
// An `Envelope` is a version stamp, a kind and a JSON payload. Readers pass
// over what they do not know (extra members, kinds without a handler, higher
// version stamps); the envelope's own version is informational and only the
// hello's version is tested, against a floor of `MIN_SUPPORTED_VERSION` with
// no upper bound. Decoding an envelope from text refuses a repeated envelope
// field but keeps the last of repeated members inside the payload, which is a
// generic JSON value that keeps its member order.
//
// Every type here is a plain value: any thread may build, copy, compare,
// encode and decode them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/base/enumeration.hpp"
#include "kiv/base/json.hpp"
#include "kiv/base/record.hpp"

namespace kiv::ipc {

using Json = kiv::json::Json;

// The version this system speaks, stamped into every envelope and hello it builds.
inline constexpr std::uint32_t PROTOCOL_VERSION = 1;
// The lowest hello version `accept_hello` accepts.
inline constexpr std::uint32_t MIN_SUPPORTED_VERSION = 1;

inline constexpr std::string_view HELLO_KIND = "hello";

struct Envelope {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  std::string kind;
  Json payload;  // null when the message carries none

  // An envelope stamped with `PROTOCOL_VERSION`.
  static Envelope make(std::string kind, Json payload);

  // Compact JSON with the keys "protocol_version", "kind", "payload" in that
  // order ("payload" also when null).
  Json to_json() const;
  // From an already parsed value (a repeated field cannot be seen any more).
  [[nodiscard]] static kiv::json::Result<Envelope> from_json(const Json& value);

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Reads one envelope from JSON text: exactly one value, white space around it
// allowed, a repeated "protocol_version", "kind" or "payload" refused.
[[nodiscard]] kiv::json::Result<Envelope> decode_envelope(std::string_view text);

// The compact text of `envelope`; fails only for text that is not UTF-8.
[[nodiscard]] kiv::json::Result<std::string> encode_envelope(const Envelope& envelope);
// The same text appended to `out`; on failure `out` is left as it was.
[[nodiscard]] kiv::json::Result<void> append_envelope(std::string& out, const Envelope& envelope);

enum class Role { Broker, Brain };

// "broker" / "brain", the wire texts.
std::string_view role_text(Role role);
// "Broker" / "Brain", as messages write the role.
std::string_view role_name(Role role);

struct Hello {
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  Role role = Role::Brain;

  static Hello make(Role role) { return Hello{PROTOCOL_VERSION, role}; }

  Json to_json() const;
  // Fails for anything but an object with both fields ("role" exactly
  // "broker" or "brain"); extra members are passed over.
  [[nodiscard]] static kiv::json::Result<Hello> from_json(const Json& value);

  friend bool operator==(const Hello&, const Hello&) = default;
};

// The refusal of a hello.
struct IncompatibleVersion {
  std::uint32_t peer = 0;
  std::uint32_t min_supported = MIN_SUPPORTED_VERSION;
  friend bool operator==(const IncompatibleVersion&, const IncompatibleVersion&) = default;
};
struct UnexpectedRole {
  Role expected = Role::Brain;
  Role got = Role::Broker;
  friend bool operator==(const UnexpectedRole&, const UnexpectedRole&) = default;
};

struct HandshakeError {
  std::variant<IncompatibleVersion, UnexpectedRole> reason;

  // "peer protocol version {} below minimum supported {}" or
  // "expected peer role {}, got {}".
  std::string message() const;
  friend bool operator==(const HandshakeError&, const HandshakeError&) = default;
};

// Tests the version first (below the floor: `IncompatibleVersion`), then the
// role (not `expected`: `UnexpectedRole`). No side effect.
[[nodiscard]] std::expected<void, HandshakeError> accept_hello(const Hello& hello, Role expected);

// Debugging texts naming the type and its fields.
std::string debug_text(const Envelope& envelope);
std::string debug_text(const Hello& hello);
std::string debug_text(Role role);
std::string debug_text(const HandshakeError& error);

}  // namespace kiv::ipc

namespace kiv::record {

// A `Role` reads and writes as its wire text and prints as its name.
template <>
struct EnumNames<ipc::Role> {
  static constexpr std::array<std::string_view, 2> text{"broker", "brain"};
  static constexpr std::array<std::string_view, 2> display{"Broker", "Brain"};
};

// The envelope as a value; `decode_envelope` and `append_envelope` read and
// write its text.
template <>
struct Record<ipc::Envelope> {
  using R = ipc::Envelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::tuple{
      required("protocol_version", &R::protocol_version),
      required("kind", &R::kind),
      defaulted("payload", &R::payload),
  };
};

template <>
struct Record<ipc::Hello> {
  using R = ipc::Hello;
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields = std::tuple{
      required("protocol_version", &R::protocol_version),
      required("role", &R::role),
  };
};

}  // namespace kiv::record
