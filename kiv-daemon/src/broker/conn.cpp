#include "kiv/daemon/broker/conn.hpp"

#include "kiv/base/log.hpp"
#include "kiv/daemon/ipc/frame.hpp"
#include "kiv/daemon/ipc/payload.hpp"
#include "kiv/daemon/ipc/session_msg.hpp"

namespace kiv::daemon::broker {

ConnWriter::ConnWriter(platform::LocalWriteHalf half, std::chrono::milliseconds send_timeout)
    : half_(std::move(half)), send_timeout_(send_timeout) {}

bool ConnWriter::send(const ipc::Envelope& envelope) {
  std::lock_guard guard(lock_);
  if (is_closed()) return false;
  half_.set_deadline(std::chrono::steady_clock::now() + send_timeout_);
  auto written = ipc::write_frame(half_, envelope);
  if (written) return true;
  // An envelope that does not encode (or is too large) was refused before
  // any byte went out: the client's stream is intact.
  if (written.error().kind == platform::IoErrorKind::invalid_data) return false;
  if (written.error().kind == platform::IoErrorKind::timed_out) {
    log::linef(BROKER_TAG, "a client took no data for {} ms; disconnecting it", send_timeout_.count());
  }
  // Part of a frame may be out: nothing written after it could be read.
  close();
  return false;
}

void ConnWriter::close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  half_.shutdown();
}

void send_to_conn(ConnWriter& conn, const ipc::Envelope& envelope) { (void)conn.send(envelope); }

void send_error(ConnWriter& conn, std::string message, std::optional<std::string> request_kind) {
  send_to_conn(conn, ipc::envelope_of(ipc::ErrorEvent{std::move(message), std::move(request_kind)}));
}

}  // namespace kiv::daemon::broker
