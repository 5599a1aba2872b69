/*
 * Opens local connections, runs the opening hello exchange over them and divides a connection into
 * receiving and sending halves. A client goes through open_client, which connects and sends its
 * hello; the accepting side calls accept and then recv_hello, which must come before other frames
 * are read.
 */
#include "kiv/ipc/transport.hpp"

#include <mutex>

#include <fmt/format.h>

namespace kiv::ipc {

std::expected<Listener, IoError> BindFn::operator()(std::string_view name) const { return Listener::bind(name); }

std::expected<Connection, IoError> accept(Listener& listener) { return listener.accept(); }

std::expected<Connection, IoError> connect(std::string_view name) { return Connection::connect(name); }

std::expected<void, IoError> send_hello(ByteWriter& connection, Role role) {
  return write_frame(connection, Envelope::make(std::string(HELLO_KIND), Hello::make(role).to_json()));
}

std::expected<Hello, IoError> recv_hello(ByteReader& stream, Role expected) {
  auto envelope = read_frame(stream, MAX_HELLO_FRAME);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  if (envelope->kind != HELLO_KIND) {
    return std::unexpected(
        IoError::make(IoErrorKind::invalid_data, fmt::format("expected hello frame, got kind {}", envelope->kind)));
  }
  auto hello = Hello::from_json(envelope->payload);
  if (!hello) return std::unexpected(IoError::make(IoErrorKind::invalid_data, hello.error().message));
  // The typed refusal travels as the cause beside its text, so handshake_error can tell a rejected
  // peer from a malformed frame, which has the same invalid_data kind.
  if (auto accepted = accept_hello(*hello, expected); !accepted) {
    IoError error = IoError::make(IoErrorKind::invalid_data, accepted.error().message());
    error.cause = accepted.error();
    return std::unexpected(std::move(error));
  }
  return *hello;
}

const HandshakeError* handshake_error(const IoError& error) { return error.cause_as<HandshakeError>(); }

std::expected<Connection, IoError> open_client(std::string_view name) {
  auto connection = connect(name);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // Success means only that the hello was written; no answer is awaited here.
  if (auto sent = send_hello(*connection, Role::Brain); !sent) return std::unexpected(std::move(sent.error()));
  return std::move(*connection);
}

struct SendHalf::Shared {
  explicit Shared(platform::LocalWriteHalf h) : half(std::move(h)) {}
  std::mutex lock;
  platform::LocalWriteHalf half;
};

SendHalf::SendHalf(platform::LocalWriteHalf half) : shared_(std::make_shared<Shared>(std::move(half))) {}

std::expected<void, IoError> SendHalf::send(const Envelope& envelope) const {
  // Held for the whole frame, because copies of a SendHalf share one stream and a length from one
  // sender must not be followed by another's body.
  std::lock_guard guard(shared_->lock);
  return write_frame(shared_->half, envelope);
}

std::pair<RecvHalf, SendHalf> split(Connection&& connection) {
  auto [recv, send] = std::move(connection).split();
  return {std::move(recv), SendHalf(std::move(send))};
}

}  // namespace kiv::ipc
