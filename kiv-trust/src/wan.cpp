/*
 * Finds out whether an origin node has a gateway row, and turns a user message into a plain
 * message event when its origin has none.
 */
#include "kiv/trust/wan.hpp"

#include <algorithm>

#include "kiv/proto/event.hpp"

namespace kiv::trust {

bool origin_user_backed(std::span<const net::Instance> rows, std::string_view origin) {
  // The type is optional, so its presence is tested before its value.
  return std::ranges::any_of(rows, [&](const net::Instance& row) {
    return row.node == origin && row.endpoint_type && *row.endpoint_type == GATEWAY_TAG;
  });
}

bool origin_user_backed(const std::map<std::string, net::SubnetRegistry, std::less<>>& snapshots,
                        std::string_view origin) {
  for (const auto& [subnet, registry] : snapshots) {
    for (const auto& [id, rows] : registry.by_id()) {
      if (origin_user_backed(rows, origin)) return true;
    }
  }
  return false;
}

std::string restamp_user_msg(std::string_view text, bool origin_user_backed) {
  if (origin_user_backed) return std::string(text);
  const auto event = proto::parse_event(text);
  // Text that does not parse, or is of another type, passes unchanged. Otherwise the body is kept,
  // and a missing sender becomes an empty string.
  if (!event || event->type != kUserMsgType) return std::string(text);
  return proto::render_msg_event(proto::event_from(*event).value_or(std::string()), event->body);
}

}  // namespace kiv::trust
