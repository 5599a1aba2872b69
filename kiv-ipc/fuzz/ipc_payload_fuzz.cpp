// A kind and a JSON payload (the first line of the input is the kind, the
// rest the payload text) go through both readers of the catalogue: the
// broker's request decoding and the client's event decoding. Neither may
// crash; a request that fails has a text that starts with its kind's fixed
// prefix, and every record that decodes writes back and decodes again to
// the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kiv/base/base64.hpp"
#include "kiv/base/json.hpp"
#include "kiv/ipc/msg.hpp"

using namespace kiv::ipc;

namespace {

template <class T>
void round_trip(const T& record) {
  if constexpr (kiv::json::JsonRecord<T>) {
    auto back = T::from_json(record.to_json());
    if (!back || !(*back == record)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\n');
  const std::string kind(input.substr(0, cut));
  const auto text = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  auto payload = kiv::json::parse(text, kiv::json::Duplicates::keep_last);
  const auto envelope = Envelope::make(kind, payload ? *payload : Json());

  auto request = decode_request(envelope);
  if (request) {
    if (request_entry(kind_of(*request)).text != kind) std::abort();
    std::visit(
        [](const auto& r) {
          if constexpr (requires { r.req; }) {
            round_trip(r.req);
            // The bytes are exactly what the text carries.
            if (kiv::base64::encode_b64(r.bytes) != r.req.data_b64) std::abort();
          } else {
            round_trip(r);
          }
        },
        *request);
  } else {
    const auto known = request_kind(kind);
    const std::string_view message = request.error();
    if (!known) {
      if (message != unknown_command_text(kind)) std::abort();
    } else {
      const auto& entry = request_entry(*known);
      const auto prefix = [](std::string_view pattern) { return pattern.substr(0, pattern.find("{}")); };
      const bool payload_text = message.starts_with(prefix(entry.bad_payload));
      const bool base64_text = !entry.bad_base64.empty() && message.starts_with(prefix(entry.bad_base64));
      if (!entry.has_payload || !(payload_text || base64_text)) std::abort();
    }
  }

  auto event = decode_event(envelope);
  if (event) {
    std::visit(
        [&](const auto& e) {
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, OtherEvent>) {
            if (event_kind(kind) || !(e.envelope == envelope)) std::abort();
          } else {
            round_trip(e);
          }
        },
        *event);
  } else if (event.error().kind != IoErrorKind::invalid_data) {
    std::abort();
  }
  return 0;
}
