// The record codec: decode (a parsed value to the record) and encode (the
// record to a value) of a 4 KiB "spawn" request and of a "sessions" answer
// with 100 rows, through the records' own codec, timed in the same loop as
// the field-by-field code the records were written with before they were
// declared (kept here, as it stood, for the comparison). The counters:
// "record_us" is the records' codec, "hand_us" the field-by-field code, and
// "ratio" record_us / hand_us.
//
// Figures (RelWithDebInfo, g++ 12, on the shared 8-core build machine;
// medians, microseconds per operation). Before the records were declared,
// both columns ran the same field-by-field code (load about 8):
//
//                          before: record_us  hand_us  ratio
//   spawn 4 KiB decode               8.34       8.31    1.00
//   spawn 4 KiB encode               9.87       9.88    1.00
//   sessions 100 decode              8.71       8.53    1.02
//   sessions 100 encode             24.3       23.9     1.01
//
// After (declared records; the machine at a load of 27 to 40, so the times
// are inflated and only the ratios compare; three runs of 20 for the spawn
// decode gave ratios 0.94, 1.02, 1.06):
//
//                          after:  record_us  hand_us  ratio
//   spawn 4 KiB decode              13.7       13.5     0.99
//   spawn 4 KiB encode              10.4       18.1     0.57
//   sessions 100 decode             11.0       15.6     0.69
//   sessions 100 encode             20.3       30.2     0.67
//
// Encoding appends the members to a reserved member list instead of a
// search by name for each; decoding finds each member by a search that
// starts after the member found last.
#include <benchmark/benchmark.h>

#include <string>

#include "kiv/base/json.hpp"
#include "kiv/ipc/session_msg.hpp"
#include "side_by_side.hpp"

namespace {

namespace json = kiv::json;
using json::Json;
using kiv::ipc::SessionInfo;
using kiv::ipc::SessionsReply;
using kiv::ipc::SpawnReq;

// ---- the field-by-field code, as the records had it ----------------------------

Json hand_encode(const SpawnReq& r) {
  Json out = Json::object();
  out["program"] = r.program;
  out["args"] = json::encode(r.args);
  out["rows"] = r.rows;
  out["cols"] = r.cols;
  out["endpoint"] = r.endpoint;
  if (r.cwd) out["cwd"] = *r.cwd;
  if (!r.env.empty()) out["env"] = json::encode(r.env);
  if (r.translation_binary) out["translation_binary"] = *r.translation_binary;
  return out;
}

json::Result<SpawnReq> hand_decode_spawn(const Json& value) {
  auto f = json::Fields::open(value, "struct SpawnReq");
  if (!f) return std::unexpected(f.error());
  SpawnReq out;
  f->required(out.program, "program");
  f->defaulted(out.args, "args");
  f->required(out.rows, "rows");
  f->required(out.cols, "cols");
  f->defaulted(out.endpoint, "endpoint");
  f->optional(out.cwd, "cwd");
  f->defaulted(out.env, "env");
  f->optional(out.translation_binary, "translation_binary");
  return f->finish(std::move(out));
}

Json hand_encode(const SessionInfo& r) {
  Json out = Json::object();
  out["session_id"] = r.session_id;
  out["endpoint"] = r.endpoint;
  out["resume_seq"] = r.resume_seq;
  out["controller_by"] = json::encode(r.controller_by);
  return out;
}

json::Result<SessionInfo> hand_decode_info(const Json& value) {
  auto f = json::Fields::open(value, "struct SessionInfo");
  if (!f) return std::unexpected(f.error());
  SessionInfo out;
  f->required(out.session_id, "session_id");
  f->defaulted(out.endpoint, "endpoint");
  f->defaulted(out.resume_seq, "resume_seq");
  f->optional(out.controller_by, "controller_by");
  return f->finish(std::move(out));
}

Json hand_encode(const SessionsReply& r) {
  Json rows = Json::array();
  for (const auto& info : r.sessions) rows.push_back(hand_encode(info));
  Json out = Json::object();
  out["sessions"] = std::move(rows);
  return out;
}

json::Result<SessionsReply> hand_decode_sessions(const Json& value) {
  auto f = json::Fields::open(value, "struct SessionsReply");
  if (!f) return std::unexpected(f.error());
  SessionsReply out;
  if (const Json* rows = f->find("sessions")) {
    if (!rows->is_array()) return std::unexpected(json::invalid_type(*rows, "a sequence"));
    out.sessions.reserve(rows->size());
    for (const auto& row : *rows) {
      auto info = hand_decode_info(row);
      if (!info) return std::unexpected(info.error());
      out.sessions.push_back(std::move(*info));
    }
  }
  return f->finish(std::move(out));
}

// ---- the values ------------------------------------------------------------------

// A spawn request of about 4 KiB written out: a long argument list and environment.
SpawnReq spawn_4k() {
  SpawnReq r{"/usr/local/bin/agent-cli", {}, 48, 160, "north-b/shells/term", "/home/user/projects/kiv", {}, "/opt/tr"};
  for (int i = 0; json::to_compact(json::encode(r)).size() < 4096; ++i) {
    r.args.push_back("--option-" + std::to_string(i) + "=value-" + std::to_string(i * 7919));
    r.env["KIV_VARIABLE_" + std::to_string(i)] = "/some/path/for/variable/" + std::to_string(i);
  }
  return r;
}

SessionsReply sessions_100() {
  SessionsReply r;
  for (std::uint64_t i = 0; i < 100; ++i) {
    r.sessions.push_back(SessionInfo{i + 1, "endpoint-" + std::to_string(i), i * 1000,
                                     i % 3 == 0 ? std::optional<std::string>("node-" + std::to_string(i))
                                                : std::nullopt});
  }
  return r;
}

template <class T, class HandDecode>
void decode_side_by_side(benchmark::State& state, const T& record, HandDecode hand) {
  const Json value = json::encode(record);
  kiv::bench::side_by_side(
      state, "record_us",
      [&] {
        auto r = json::decode<T>(value);
        benchmark::DoNotOptimize(r);
        return r.has_value();
      },
      "hand_us",
      [&] {
        auto r = hand(value);
        benchmark::DoNotOptimize(r);
        return r.has_value();
      });
}

template <class T>
void encode_side_by_side(benchmark::State& state, const T& record) {
  kiv::bench::side_by_side(
      state, "record_us",
      [&] {
        auto v = json::encode(record);
        benchmark::DoNotOptimize(v);
        return v.is_object();
      },
      "hand_us",
      [&] {
        auto v = hand_encode(record);
        benchmark::DoNotOptimize(v);
        return v.is_object();
      });
}

void BM_Spawn4KiBDecode(benchmark::State& state) { decode_side_by_side(state, spawn_4k(), hand_decode_spawn); }
BENCHMARK(BM_Spawn4KiBDecode);

void BM_Spawn4KiBEncode(benchmark::State& state) { encode_side_by_side(state, spawn_4k()); }
BENCHMARK(BM_Spawn4KiBEncode);

void BM_Sessions100Decode(benchmark::State& state) {
  decode_side_by_side(state, sessions_100(), hand_decode_sessions);
}
BENCHMARK(BM_Sessions100Decode);

void BM_Sessions100Encode(benchmark::State& state) { encode_side_by_side(state, sessions_100()); }
BENCHMARK(BM_Sessions100Encode);

}  // namespace

BENCHMARK_MAIN();
