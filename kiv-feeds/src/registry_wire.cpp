/*
 * Converts registry adverts to and from lines and collects a peer's lines into a bounded batch.
 * Chunks pass through RegistryBatch::feed to take_line, which sorts decoded records into rows and
 * labels; finish then takes a last line that had no line end. Going over a bound empties the batch
 * and refuses later chunks, so no partial result is left.
 */
#include "kiv/feeds/registry_wire.hpp"

#include <algorithm>
#include <utility>

namespace kiv::feeds {

namespace {

constexpr std::string_view kInstanceKey = "instance";

}  // namespace

std::string encode_registry_line(const RegistryAdvert& advert) {
  return std::visit([](const auto& item) { return net::encode_line(item); }, advert);
}

json::Result<RegistryAdvert> decode_registry_line(std::string_view line) {
  auto value = json::parse(line, json::Duplicates::refuse);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(json::invalid_type(*value, "a registry record"));
  // The presence of this key alone picks the type: a line that has it but does not decode as a row
  // is an error and is not tried as a label.
  if (value->contains(kInstanceKey)) {
    auto row = json::decode<RegistryUpdate>(*value);
    if (!row) return std::unexpected(row.error());
    return RegistryAdvert(std::move(*row));
  }
  auto label = json::decode<NodeLabelUpdate>(*value);
  if (!label) return std::unexpected(label.error());
  return RegistryAdvert(std::move(*label));
}

RegistryBatch::RegistryBatch(std::size_t max_records, std::size_t max_bytes)
    : max_records_(max_records),
      max_bytes_(max_bytes),
      buffer_(std::min(net::kMaxLineBytes, max_bytes)) {}

bool RegistryBatch::feed(std::string_view chunk) {
  if (overflowed_) return false;
  // bytes_ never exceeds max_bytes_, so the subtraction cannot wrap. With 90 of 100 bytes used, a
  // chunk of 10 fits and one of 11 overflows.
  if (chunk.size() > max_bytes_ - bytes_) {
    overflow();
    return false;
  }
  bytes_ += chunk.size();
  buffer_.feed(chunk, [this](std::string_view line) { take_line(line); });
  return !overflowed_;
}

bool RegistryBatch::feed(std::span<const std::uint8_t> chunk) {
  return feed(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
}

void RegistryBatch::finish() {
  // What is left of a line being discarded is not a record and must not be decoded as one.
  if (overflowed_ || buffer_.discarding()) return;
  const std::string tail(buffer_.pending());
  if (!tail.empty()) take_line(tail);
}

void RegistryBatch::take_line(std::string_view line) {
  if (overflowed_) return;
  // Counted before decoding, so lines that turn out to be unreadable use up the bound as well.
  if (++lines_ > max_records_) {
    overflow();
    return;
  }
  auto item = decode_registry_line(line);
  if (!item) {
    ++dropped_;
    return;
  }
  if (auto* row = std::get_if<RegistryUpdate>(&*item)) {
    rows_.push_back(std::move(*row));
  } else {
    labels_.push_back(std::get<NodeLabelUpdate>(std::move(*item)));
  }
}

void RegistryBatch::overflow() {
  overflowed_ = true;
  rows_ = {};
  labels_ = {};
}

}  // namespace kiv::feeds
