/*
 * Converts a RestRecord to and from JSON, where the `kind` member says which of the two variants
 * the other members belong to. Reading picks the variant from `kind` first and then requires that
 * variant's members; writing mirrors it.
 */
#include "kiv/net/rest.hpp"

#include <array>

namespace kiv::net {
namespace {

// The order is part of the codec: from_json takes index 0 as Request, and to_json writes entry 0
// for it.
constexpr std::array<std::string_view, 2> kKinds = {"request", "reply"};

}  // namespace

json::Result<RestRecord> RestRecord::from_json(const json::Json& j) {
  auto f = json::Fields::open(j, "internally tagged enum RestRecord");
  if (!f) return std::unexpected(f.error());
  const json::Json* kind = f->find("kind");
  if (kind == nullptr) return std::unexpected(json::missing_field("kind"));
  auto index = json::decode_variant(*kind, kKinds);
  if (!index) return std::unexpected(index.error());
  if (*index == 0) {
    Request r;
    f->required(r.endpoint, "endpoint");
    f->required(r.event, "event");
    f->required(r.op_id, "op_id");
    // The results of the `required` calls are not looked at, so errors surface here and `finish`
    // has to come last.
    auto done = f->finish(std::move(r));
    if (!done) return std::unexpected(done.error());
    return RestRecord{std::move(*done)};
  }
  Reply r;
  f->required(r.outcome, "outcome");
  f->required(r.detail, "detail");
  auto done = f->finish(std::move(r));
  if (!done) return std::unexpected(done.error());
  return RestRecord{std::move(*done)};
}

json::Json RestRecord::to_json() const {
  json::Json out = json::Json::object();
  if (const auto* r = std::get_if<Request>(&value)) {
    out["kind"] = std::string(kKinds[0]);
    out["endpoint"] = r->endpoint;
    out["event"] = r->event;
    out["op_id"] = r->op_id;
  } else {
    const auto& reply = std::get<Reply>(value);
    out["kind"] = std::string(kKinds[1]);
    out["outcome"] = reply.outcome;
    out["detail"] = reply.detail;
  }
  return out;
}

}  // namespace kiv::net
