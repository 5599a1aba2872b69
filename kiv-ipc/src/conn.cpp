#include "kiv/ipc/conn.hpp"

#include "kiv/base/log.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/payload.hpp"
#include "kiv/ipc/session_msg.hpp"

namespace kiv::ipc {

ConnWriter::ConnWriter(platform::LocalWriteHalf half, std::chrono::milliseconds send_timeout)
    : half_(std::move(half)), send_timeout_(send_timeout) {}

bool ConnWriter::send(const ipc::Envelope& envelope) {
  // Serialised before the lock is taken. An envelope that does not encode
  // (or is too large) is refused before any byte goes out: the client's
  // stream is intact.
  auto frame = ipc::encode_frame(envelope);
  if (!frame) return false;
  return send_frame(*frame);
}

bool ConnWriter::send_frame(std::string_view frame) {
  if (frame.size() > std::size_t{ipc::MAX_FRAME} + 4) return false;
  std::lock_guard guard(lock_);
  return write_locked(frame);
}

ConnWriter::Gated ConnWriter::send_frame_at_epoch(std::string_view frame, const std::atomic<std::uint64_t>& epoch,
                                                  std::uint64_t mine) {
  if (frame.size() > std::size_t{ipc::MAX_FRAME} + 4) return Gated::failed;
  std::lock_guard guard(lock_);
  if (epoch.load(std::memory_order_acquire) != mine) return Gated::superseded;
  return write_locked(frame) ? Gated::written : Gated::failed;
}

bool ConnWriter::write_locked(std::string_view frame) {
  if (is_closed()) return false;
  half_.set_deadline(std::chrono::steady_clock::now() + send_timeout_);
  auto written = platform::write_all(half_, frame);
  if (written) return true;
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

}  // namespace kiv::ipc
