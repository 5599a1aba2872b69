/*
 * Sends session requests over one connection and picks the answering event out of the stream that
 * comes back. A spawn or list call writes its envelope, then reads events until the reply or an
 * ErrorEvent arrives; a read failure ends the wait as well. The id that a spawn stores in active_
 * is the one a later kill names.
 */
#include "kiv/ipc/client.hpp"

namespace kiv::ipc {
namespace {

IoError broker_error(const ErrorEvent& event) { return IoError::make(IoErrorKind::other, event.message); }

}  // namespace

std::expected<SessionClient, IoError> SessionClient::connect(std::string_view name) {
  auto connection = open_client(name);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return SessionClient(std::move(*connection));
}

std::expected<void, IoError> SessionClient::send(const Envelope& envelope) {
  return write_frame(connection_, envelope);
}

std::expected<Event, IoError> SessionClient::recv_event() {
  return read_event(connection_);
}

std::expected<Spawned, IoError> SessionClient::spawn_session(const SpawnReq& request) {
  if (auto sent = send(envelope_of(request)); !sent) return std::unexpected(std::move(sent.error()));
  // Events of other types that arrive before the reply are read and dropped; a later recv_event
  // call will not see them.
  for (;;) {
    auto event = recv_event();
    if (!event) return std::unexpected(std::move(event.error()));
    if (const auto* spawned = std::get_if<Spawned>(&*event)) {
      active_ = spawned->session_id;
      return *spawned;
    }
    if (const auto* error = std::get_if<ErrorEvent>(&*event)) return std::unexpected(broker_error(*error));
  }
}

// Returns once the request is written, without waiting for a reply. active_ stays set, so a second
// call names the same session again.
std::expected<void, IoError> SessionClient::kill_session() {
  if (!active_) return std::unexpected(IoError::make(IoErrorKind::not_found, std::string(NO_ACTIVE_SESSION)));
  return send(envelope_of(KillReq{*active_}));
}

std::expected<std::vector<SessionInfo>, IoError> SessionClient::list_sessions() {
  if (auto sent = send(request_envelope(RequestKind::Sessions)); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  for (;;) {
    auto event = recv_event();
    if (!event) return std::unexpected(std::move(event.error()));
    if (auto* reply = std::get_if<SessionsReply>(&*event)) return std::move(reply->sessions);
    if (const auto* error = std::get_if<ErrorEvent>(&*event)) return std::unexpected(broker_error(*error));
  }
}

}  // namespace kiv::ipc
