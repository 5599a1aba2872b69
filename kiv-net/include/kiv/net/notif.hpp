// The notification feed record: one stored notification row per line of a
// node's notification feed (newline-delimited JSON, ndjson.hpp).
//
// A tagged union with the single variant `Row`: {"kind":"row","row":{…}}.
// Writing puts the tag first. Reading needs "kind" to be the string "row"
// and "row" to read as a row by the row type's own rules; other members are
// skipped. The row's own "kind" (the notification's kind) lives inside "row"
// and does not clash with the tag.
//
// The record carries the notification store's row unchanged: `NotifRecord`
// is the record over `store::NotifRow`; the template takes any row type with
// a JSON codec (`from_json` and `to_json`).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "kiv/base/json.hpp"
#include "kiv/store/notif.hpp"

namespace kiv::net {

inline constexpr std::string_view kNotifRecordRow = "row";

template <class Row>
struct NotifRecordOf {
  Row row;

  [[nodiscard]] static json::Result<NotifRecordOf> from_json(const json::Json& j) {
    auto f = json::Fields::open(j, "internally tagged enum NotifRecord");
    if (!f) return std::unexpected(f.error());
    const json::Json* kind = f->find("kind");
    if (kind == nullptr) return std::unexpected(json::missing_field("kind"));
    const std::string_view kinds[] = {kNotifRecordRow};
    if (auto index = json::decode_variant(*kind, kinds); !index) {
      return std::unexpected(index.error());
    }
    auto row = f->template get<Row>("row");
    if (!row) return std::unexpected(row.error());
    return NotifRecordOf{std::move(*row)};
  }

  json::Json to_json() const {
    json::Json out = json::Json::object();
    out["kind"] = std::string(kNotifRecordRow);
    out["row"] = json::encode(row);
    return out;
  }

  friend bool operator==(const NotifRecordOf&, const NotifRecordOf&) = default;
};

using NotifRecord = NotifRecordOf<store::NotifRow>;

}  // namespace kiv::net
