#include "kiv/ipc/session_msg.hpp"

#include <fmt/format.h>

#include "kiv/base/text.hpp"
#include "kiv/proto/endpoint.hpp"

namespace kiv::ipc {

Json SpawnReq::to_json() const {
  Json out = Json::object();
  out["program"] = program;
  out["args"] = json::encode(args);
  out["rows"] = rows;
  out["cols"] = cols;
  out["endpoint"] = endpoint;
  if (cwd) out["cwd"] = *cwd;
  if (!env.empty()) out["env"] = json::encode(env);
  if (translation_binary) out["translation_binary"] = *translation_binary;
  return out;
}

json::Result<SpawnReq> SpawnReq::from_json(const Json& value) {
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

std::expected<void, std::string> validate_spawn_endpoint(std::string_view endpoint) {
  if (endpoint.empty()) return {};
  constexpr std::string_view kShells = "/shells/";
  const auto cut = endpoint.find(kShells);
  const auto owner = endpoint.substr(0, cut);
  if (auto valid = proto::validate_endpoint_id(owner); !valid) {
    return std::unexpected(fmt::format("endpoint {}: {}", text::debug_quote(endpoint), valid.error().message()));
  }
  if (cut == std::string_view::npos) return {};
  const auto shell = endpoint.substr(cut + kShells.size());
  const bool plain = !shell.empty() && shell != "." && shell != ".." &&
                     shell.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (!plain) {
    return std::unexpected(
        fmt::format("endpoint {}: shell name {} is not one plain name", text::debug_quote(endpoint),
                    text::debug_quote(shell)));
  }
  return {};
}

Json Spawned::to_json() const {
  Json out = Json::object();
  out["session_id"] = session_id;
  out["pid"] = json::encode(pid);
  return out;
}

json::Result<Spawned> Spawned::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct Spawned");
  if (!f) return std::unexpected(f.error());
  Spawned out;
  f->required(out.session_id, "session_id");
  f->optional(out.pid, "pid");
  return f->finish(std::move(out));
}

Json KillReq::to_json() const {
  Json out = Json::object();
  out["session_id"] = session_id;
  return out;
}

json::Result<KillReq> KillReq::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct KillReq");
  if (!f) return std::unexpected(f.error());
  KillReq out;
  f->required(out.session_id, "session_id");
  return f->finish(std::move(out));
}

namespace {

Json size_json(std::uint64_t session_id, std::uint16_t rows, std::uint16_t cols) {
  Json out = Json::object();
  out["session_id"] = session_id;
  out["rows"] = rows;
  out["cols"] = cols;
  return out;
}

template <class T>
json::Result<T> size_from_json(const Json& value, std::string_view what) {
  auto f = json::Fields::open(value, what);
  if (!f) return std::unexpected(f.error());
  T out;
  f->required(out.session_id, "session_id");
  f->required(out.rows, "rows");
  f->required(out.cols, "cols");
  return f->finish(std::move(out));
}

}  // namespace

Json ResizeReq::to_json() const { return size_json(session_id, rows, cols); }

json::Result<ResizeReq> ResizeReq::from_json(const Json& value) {
  return size_from_json<ResizeReq>(value, "struct ResizeReq");
}

Json SizeEvent::to_json() const { return size_json(session_id, rows, cols); }

json::Result<SizeEvent> SizeEvent::from_json(const Json& value) {
  return size_from_json<SizeEvent>(value, "struct SizeEvent");
}

Json ExitEvent::to_json() const {
  Json out = Json::object();
  out["session_id"] = session_id;
  out["code"] = json::encode(code);
  return out;
}

json::Result<ExitEvent> ExitEvent::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct ExitEvent");
  if (!f) return std::unexpected(f.error());
  ExitEvent out;
  f->required(out.session_id, "session_id");
  f->optional(out.code, "code");
  return f->finish(std::move(out));
}

std::optional<std::int32_t> exit_code_of(const platform::ExitStatus& status) {
  if (status.code) return static_cast<std::int32_t>(*status.code);
  if (status.signal) return static_cast<std::int32_t>(128 + *status.signal);
  return std::nullopt;
}

std::int32_t exit_code_from_status(std::uint32_t status) { return static_cast<std::int32_t>(status); }

Json ErrorEvent::to_json() const {
  Json out = Json::object();
  out["message"] = message;
  if (request_kind) out["request_kind"] = *request_kind;
  return out;
}

json::Result<ErrorEvent> ErrorEvent::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct ErrorEvent");
  if (!f) return std::unexpected(f.error());
  ErrorEvent out;
  f->required(out.message, "message");
  f->optional(out.request_kind, "request_kind");
  return f->finish(std::move(out));
}

Json SessionInfo::to_json() const {
  Json out = Json::object();
  out["session_id"] = session_id;
  out["endpoint"] = endpoint;
  out["resume_seq"] = resume_seq;
  out["controller_by"] = json::encode(controller_by);
  return out;
}

json::Result<SessionInfo> SessionInfo::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct SessionInfo");
  if (!f) return std::unexpected(f.error());
  SessionInfo out;
  f->required(out.session_id, "session_id");
  f->defaulted(out.endpoint, "endpoint");
  f->defaulted(out.resume_seq, "resume_seq");
  f->optional(out.controller_by, "controller_by");
  return f->finish(std::move(out));
}

Json SessionsReply::to_json() const {
  Json out = Json::object();
  out["sessions"] = json::encode(sessions);
  return out;
}

json::Result<SessionsReply> SessionsReply::from_json(const Json& value) {
  auto f = json::Fields::open(value, "struct SessionsReply");
  if (!f) return std::unexpected(f.error());
  SessionsReply out;
  f->defaulted(out.sessions, "sessions");
  return f->finish(std::move(out));
}

std::string debug_text(const SessionInfo& info) {
  return fmt::format("SessionInfo {{ session_id: {}, endpoint: {}, resume_seq: {}, controller_by: {} }}",
                     info.session_id, text::debug_quote(info.endpoint), info.resume_seq,
                     debug_optional(info.controller_by));
}

std::string debug_text(const SessionsReply& reply) {
  std::string rows;
  for (const auto& info : reply.sessions) {
    if (!rows.empty()) rows += ", ";
    rows += debug_text(info);
  }
  return fmt::format("SessionsReply {{ sessions: [{}] }}", rows);
}

}  // namespace kiv::ipc
