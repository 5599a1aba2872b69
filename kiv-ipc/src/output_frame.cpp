#include "kiv/ipc/output_frame.hpp"

#include <cstring>

#include <fmt/format.h>

#include "kiv/base/base64.hpp"
#include "kiv/base/text.hpp"
#include "kiv/ipc/codec.hpp"
#include "kiv/ipc/frame.hpp"

namespace kiv::ipc {
namespace {

// The canonical body, cut where the values go: the compact form of
// `output_envelope` (and of `net_stream_data_envelope`, whose payload has
// the same shape under another kind and id name), members in their written
// order.
constexpr std::string_view kHead = R"({"protocol_version":)";
constexpr std::string_view kKind = R"(,"kind":"output","payload":{"session_id":)";
constexpr std::string_view kStreamKind = R"(,"kind":"net-stream-data","payload":{"stream_id":)";
constexpr std::string_view kSeq = R"(,"seq":)";
constexpr std::string_view kData = R"(,"data_b64":")";
constexpr std::string_view kTail = R"("}})";

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Takes `literal` off the front of `text`.
bool take(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// Takes a JSON integer no larger than `max` off the front of `text`: "0", or
// a non-zero digit and more digits.
bool take_uint(std::string_view& text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  if (text[0] == '0') {
    out = 0;
    text.remove_prefix(1);
    return text.empty() || text[0] < '0' || text[0] > '9';
  }
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  text.remove_prefix(i);
  return true;
}

// The frame of a chunk event whose body starts with `kind` (one of the
// kind-and-id texts above).
std::string encode_chunk_frame(std::string_view kind, std::uint64_t id, std::uint64_t seq, std::string_view bytes) {
  const fmt::format_int version(PROTOCOL_VERSION);
  const fmt::format_int sid(id);
  const fmt::format_int number(seq);
  const std::size_t b64_size = base64::encoded_b64_size(bytes.size());
  const std::size_t body = kHead.size() + version.size() + kind.size() + sid.size() + kSeq.size() + number.size() +
                           kData.size() + b64_size + kTail.size();
  std::string frame = text::unset_string(4 + body);
  char* p = frame.data();
  // A body above MAX_FRAME gets a wrong prefix here; no sender writes such a frame.
  put_frame_length(p, static_cast<std::uint32_t>(body));
  char* o = put(p + 4, kHead);
  o = put(o, {version.data(), version.size()});
  o = put(o, kind);
  o = put(o, {sid.data(), sid.size()});
  o = put(o, kSeq);
  o = put(o, {number.data(), number.size()});
  o = put(o, kData);
  base64::encode_b64_to(bytes, o);
  put(o + b64_size, kTail);
  return frame;
}

}  // namespace

std::string encode_output_frame(std::uint64_t session_id, std::uint64_t seq, std::string_view bytes) {
  return encode_chunk_frame(kKind, session_id, seq, bytes);
}

std::string encode_stream_data_frame(std::uint64_t stream_id, std::uint64_t seq, std::string_view bytes) {
  return encode_chunk_frame(kStreamKind, stream_id, seq, bytes);
}

std::optional<OutputView> scan_output_body(std::string_view body) {
  OutputView out;
  std::uint64_t version = 0;
  if (!take(body, kHead) || !take_uint(body, UINT32_MAX, version)) return std::nullopt;
  if (!take(body, kKind) || !take_uint(body, UINT64_MAX, out.session_id)) return std::nullopt;
  if (!take(body, kSeq) || !take_uint(body, UINT64_MAX, out.seq)) return std::nullopt;
  if (!take(body, kData) || !body.ends_with(kTail)) return std::nullopt;
  body.remove_suffix(kTail.size());
  // No quotation mark, escape, control character or non-ASCII byte: the
  // JSON string's content is exactly these bytes.
  if (!base64::only_b64_characters(body)) return std::nullopt;
  out.data_b64 = body;
  return out;
}

}  // namespace kiv::ipc
