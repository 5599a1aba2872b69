/*
 * Reads the epoch of an advertised item and renders items as debug text, choosing by the
 * alternative the variant holds.
 */
#include "kiv/feeds/advert.hpp"

#include <fmt/format.h>

#include "kiv/base/text.hpp"

namespace kiv::feeds {

std::uint64_t advert_epoch(const RegistryAdvert& advert) {
  if (const auto* row = std::get_if<RegistryUpdate>(&advert)) return row->instance.epoch;
  // Anything but a row is taken as a label here, so a further alternative in the variant would
  // make std::get throw.
  return std::get<NodeLabelUpdate>(advert).epoch;
}

std::string debug_text(const RegistryUpdate& update) {
  return fmt::format("RegistryUpdate {{ subnet: {}, endpoint_id: {}, instance: {} }}",
                     text::debug_quote(update.subnet), text::debug_quote(update.endpoint_id),
                     net::debug_string(update.instance));
}

std::string debug_text(const RegistryAdvert& advert) {
  if (const auto* row = std::get_if<RegistryUpdate>(&advert)) {
    return fmt::format("Instance({})", debug_text(*row));
  }
  return fmt::format("NodeLabel({})", json::debug_form(std::get<NodeLabelUpdate>(advert)));
}

}  // namespace kiv::feeds
