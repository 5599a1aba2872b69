/*
 * Turns envelopes into JSON text and back, and judges the hello a peer sends. Decoding starts with
 * a strict parse; only when that reports a repeated member does it parse again leniently and walk
 * the text to see whether the repeat was an envelope field. Encoding appends to a caller's buffer,
 * so a frame header can already stand in front of the body. Failures come back as values:
 * exceptions thrown while dumping JSON are caught here.
 */
#include "kiv/ipc/codec.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace kiv::ipc {
namespace {

namespace json = kiv::json;

constexpr std::array<std::string_view, 3> kEnvelopeFields = {"protocol_version", "kind", "payload"};

// Finds an envelope field named twice in the top-level object of `text`
// (which has already parsed). Members nested deeper, and repeated members
// the envelope does not define, are not looked at.
class TopLevelFields final : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::string> repeated;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth_, true; }
  bool end_object() override { return --depth_, true; }
  bool start_array(std::size_t) override { return ++depth_, true; }
  bool end_array() override { return --depth_, true; }
  bool key(string_t& name) override {
    // Depth is 1 only directly inside the outermost object. In {"kind":"a","payload":{"kind":"b"}}
    // the second "kind" arrives at depth 2 and is passed over.
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < kEnvelopeFields.size(); ++i) {
      if (name != kEnvelopeFields[i]) continue;
      if (seen_[i]) {
        repeated = name;
        return false;  // stops the walk
      }
      seen_[i] = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  int depth_ = 0;
  // One flag for each entry of kEnvelopeFields, at the same index; the two sizes have to change
  // together.
  std::array<bool, 3> seen_{};
};

std::optional<std::string> repeated_envelope_field(std::string_view text) {
  TopLevelFields walker;
  try {
    // The return value is not used: it is false for a walk stopped at a repeat and for a failed
    // one alike. What counts is whether key() filled in walker.repeated.
    Json::sax_parse(text, &walker, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    // The text parsed before; a walk that fails finds nothing more.
  }
  return walker.repeated;
}

// Tells a repeated member from other parse errors by the wording of the message. The sample is
// built with an empty name and loses its closing backtick, so the prefix "duplicate field `"
// matches whatever name follows. It is built once, on the first call.
bool is_duplicate_error(const json::Error& error) {
  static const std::string prefix = [] {
    auto sample = json::duplicate_field("").message;  // "duplicate field ``"
    return sample.substr(0, sample.size() - 1);
  }();
  return error.message.starts_with(prefix);
}

}  // namespace

Envelope Envelope::make(std::string kind, Json payload) {
  return Envelope{PROTOCOL_VERSION, std::move(kind), std::move(payload)};
}

Json Envelope::to_json() const { return json::encode(*this); }

json::Result<Envelope> Envelope::from_json(const Json& value) { return json::decode<Envelope>(value); }

json::Result<Envelope> decode_envelope(std::string_view text) {
  // Most bodies hold no repeated member anywhere: one strict pass decides.
  auto strict = json::parse(text, json::Duplicates::refuse);
  if (strict) return Envelope::from_json(*strict);
  if (!is_duplicate_error(strict.error())) return std::unexpected(strict.error());

  // A repeated member: only a repeated envelope field is an error; inside
  // the payload (and among unknown members) the last value counts.
  auto loose = json::parse(text, json::Duplicates::keep_last);
  if (!loose) return std::unexpected(loose.error());
  // Needs the text itself: the keep_last parse has already folded repeats into one member, so its
  // result no longer shows them. A repeated "kind" is refused here, while {"x":1,"x":2} inside the
  // payload passes with x as 2.
  if (auto name = repeated_envelope_field(text)) return std::unexpected(json::duplicate_field(*name));
  return Envelope::from_json(*loose);
}

// Writes compact JSON with the three fields in fixed order behind whatever `out` already holds. On
// failure `out` is cut back to its length at entry, so the caller's earlier bytes stay and no half
// envelope is left behind.
json::Result<void> append_envelope(std::string& out, const Envelope& envelope) {
  const auto mark = out.size();
  try {
    out += R"({"protocol_version":)";
    out += std::to_string(envelope.protocol_version);
    out += R"(,"kind":)";
    // Dumped as a JSON string to get the quotes and escapes. The strict handler throws on invalid
    // UTF-8, which the catch below turns into an error.
    out += Json(envelope.kind).dump(-1, ' ', false, Json::error_handler_t::strict);
    out += R"(,"payload":)";
    out += envelope.payload.dump(-1, ' ', false, Json::error_handler_t::strict);
    out += '}';
  } catch (const std::exception& e) {
    out.resize(mark);
    std::string_view what = e.what();
    // nlohmann: "[json.exception.type_error.316] invalid UTF-8 byte ..."
    if (auto pos = what.find("] "); !what.empty() && what.front() == '[' && pos != std::string_view::npos) {
      what.remove_prefix(pos + 2);
    }
    return std::unexpected(json::custom(std::string(what)));
  }
  return {};
}

json::Result<std::string> encode_envelope(const Envelope& envelope) {
  std::string out;
  if (auto ok = append_envelope(out, envelope); !ok) return std::unexpected(ok.error());
  return out;
}

std::string_view role_text(Role role) { return record::enum_text(role); }

std::string_view role_name(Role role) { return record::display_name(role); }

Json Hello::to_json() const { return json::encode(*this); }

json::Result<Hello> Hello::from_json(const Json& value) { return json::decode<Hello>(value); }

std::string HandshakeError::message() const {
  // IncompatibleVersion is tested first and UnexpectedRole is taken for granted after it. A third
  // kind of reason would need its own branch here and in debug_text, since std::get throws on any
  // other alternative.
  if (const auto* v = std::get_if<IncompatibleVersion>(&reason)) {
    return fmt::format("peer protocol version {} below minimum supported {}", v->peer, v->min_supported);
  }
  const auto& r = std::get<UnexpectedRole>(reason);
  return fmt::format("expected peer role {}, got {}", role_name(r.expected), role_name(r.got));
}

// The version is judged before the role, so a peer with both wrong is reported for its version.
// There is no upper bound: a version newer than this side's own passes.
std::expected<void, HandshakeError> accept_hello(const Hello& hello, Role expected) {
  if (hello.protocol_version < MIN_SUPPORTED_VERSION) {
    return std::unexpected(HandshakeError{IncompatibleVersion{hello.protocol_version, MIN_SUPPORTED_VERSION}});
  }
  if (hello.role != expected) return std::unexpected(HandshakeError{UnexpectedRole{expected, hello.role}});
  return {};
}

// Replaces invalid UTF-8 where append_envelope fails on it, so an envelope that cannot be sent can
// still be printed.
std::string debug_text(const Envelope& envelope) {
  return fmt::format("Envelope {{ protocol_version: {}, kind: {}, payload: {} }}", envelope.protocol_version,
                     Json(envelope.kind).dump(-1, ' ', false, Json::error_handler_t::replace),
                     envelope.payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string debug_text(const Hello& hello) { return json::debug_form(hello); }

std::string debug_text(Role role) { return std::string(role_name(role)); }

std::string debug_text(const HandshakeError& error) {
  if (const auto* v = std::get_if<IncompatibleVersion>(&error.reason)) {
    return fmt::format("IncompatibleVersion {{ peer: {}, min_supported: {} }}", v->peer, v->min_supported);
  }
  const auto& r = std::get<UnexpectedRole>(error.reason);
  return fmt::format("UnexpectedRole {{ expected: {}, got: {} }}", role_name(r.expected), role_name(r.got));
}

}  // namespace kiv::ipc
