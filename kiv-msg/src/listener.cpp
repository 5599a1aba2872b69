#include "kiv/msg/listener.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/base/text.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/proto/endpoint.hpp"
#include "kiv/store/perch.hpp"
#include "kiv/store/project.hpp"
#include "kiv/store/registry.hpp"
#include "kiv/store/spool.hpp"

namespace kiv::msg {

namespace {

using Clock = std::chrono::steady_clock;
using platform::SocketAddress;
using platform::TcpStream;

constexpr std::string_view kSpoolFailedTag = "MSG_SPOOL_FAILED";

// Removes the row of `id` only while it still holds `address` and `pid`: a
// listener that registered the id since then keeps its row. Failures are
// ignored (a stale row is pruned by the next lookup).
void unregister_if_still(std::string_view id, std::string_view address, std::uint32_t pid, const fs::path& folder) {
  auto conn = store::open_registry(folder);
  if (!conn) return;
  auto stmt = conn->prepare("DELETE FROM agents WHERE id = ?1 AND address = ?2 AND pid = ?3");
  if (!stmt || !stmt->bind(1, id) || !stmt->bind(2, address) || !stmt->bind(3, std::int64_t{pid})) return;
  (void)stmt->run();
}

// Reads from `stream` until `deadline`, however the bytes are spread out.
class DeadlineReader final : public platform::ByteReader {
 public:
  DeadlineReader(TcpStream& stream, Clock::time_point deadline) : stream_(stream), deadline_(deadline) {}
  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<char> buffer) override {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) return std::unexpected(IoError::make(IoErrorKind::timed_out, "read timed out"));
    if (auto ok = stream_.set_read_timeout(left); !ok) return std::unexpected(std::move(ok.error()));
    return stream_.read(buffer);
  }

 private:
  TcpStream& stream_;
  Clock::time_point deadline_;
};

// One byte from `stream` before `deadline`: the byte, or the end of the
// stream (nothing), or the error (a reset, a time-out).
std::expected<std::optional<char>, IoError> read_signal(TcpStream& stream, Clock::time_point deadline) {
  DeadlineReader reader(stream, deadline);
  char byte = 0;
  auto n = reader.read(std::span(&byte, 1));
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n == 0) return std::nullopt;
  return byte;
}

bool write_signal(TcpStream& stream, char signal) {
  return static_cast<bool>(platform::write_all(stream, std::string_view(&signal, 1)));
}

// The sender's side of the hand-over, after its frame is written: true when
// the listener has the message, false when it is to be spooled. The listener
// answers `kFrameHeld` once it holds the whole frame; only then do we
// confirm (`kFrameConfirmed`), and only after reading our confirmation does
// the listener hand the message out, saying so with `kFrameTaken`. Whoever
// gives up resets the connection, so a reset always means "not taken".
bool listener_took_frame(TcpStream& stream) {
  auto held = read_signal(stream, Clock::now() + kHandOverTimeout);
  if (held && !*held) {
    // A clean end without an answer: a listener that speaks only the frame
    // (no hand-over bytes) closes once it has read it. Ours never ends a
    // connection cleanly without handing the message out.
    return true;
  }
  if (!held || **held != kFrameHeld) {
    // No answer in time: from here the message is ours to spool, and the
    // reset tells a listener that reads the frame late to drop it.
    stream.reset();
    return false;
  }
  if (!write_signal(stream, kFrameConfirmed)) {
    stream.reset();
    return false;
  }
  auto answer = read_signal(stream, Clock::now() + kSettleTimeout);
  if (answer) return *answer && **answer == kFrameTaken;
  // No answer at all: the listener is alive (a dead one's socket closes) but
  // stalled. Our confirmation is already waiting in its socket, so once it
  // runs again it reads it and hands the message out; had it given up
  // before, its reset would have reached us. (Only a listener that stalls
  // this long right between giving up and its reset is misjudged here.)
  return answer.error().kind == IoErrorKind::timed_out;
}

std::string as_text(std::string_view bytes) {
  return text::is_valid_utf8(bytes) ? std::string(bytes) : text::utf8_lossy(bytes);
}

// The live attempt; true when the listener took the message.
bool deliver_live(std::string_view target, std::string_view from_id, std::string_view body,
                  const fs::path& registry_folder) {
  auto address_text = store::resolve_agent_address(target, registry_folder);
  if (!address_text) return false;
  auto address = SocketAddress::parse(*address_text);
  if (!address) return false;
  auto stream = TcpStream::connect(*address, kConnectTimeout);
  if (!stream) {
    // A row whose process is gone is dropped, unless it was replaced meanwhile.
    if (auto pid = store::agent_pid(target, registry_folder); pid && !platform::pid_alive(*pid)) {
      unregister_if_still(target, *address_text, *pid, registry_folder);
    }
    return false;
  }
  // A listener that stops reading cannot hold the sender: each write that
  // makes no progress for this long fails.
  if (!stream->set_write_timeout(kHandOverTimeout) || !write_msg_frame(*stream, from_id, body)) {
    stream->reset();
    return false;
  }
  return listener_took_frame(*stream);
}

}  // namespace

std::string_view to_string(DeliverOutcome outcome) { return record::display_name(outcome); }

// ---- MsgListener ----------------------------------------------------------------------------

MsgListener::MsgListener(std::string endpoint_id, fs::path registry_folder, platform::TcpListener socket,
                         std::string address, std::uint32_t pid, std::optional<std::int32_t> poll_timeout_ms)
    : endpoint_id_(std::move(endpoint_id)),
      registry_folder_(std::move(registry_folder)),
      socket_(std::move(socket)),
      address_(std::move(address)),
      pid_(pid),
      poll_timeout_ms_(poll_timeout_ms) {}

MsgListener::MsgListener(MsgListener&& other) noexcept
    : endpoint_id_(std::move(other.endpoint_id_)),
      registry_folder_(std::move(other.registry_folder_)),
      socket_(std::exchange(other.socket_, std::nullopt)),
      address_(std::move(other.address_)),
      pid_(other.pid_),
      poll_timeout_ms_(other.poll_timeout_ms_) {}

MsgListener& MsgListener::operator=(MsgListener&& other) noexcept {
  if (this != &other) {
    release();
    endpoint_id_ = std::move(other.endpoint_id_);
    registry_folder_ = std::move(other.registry_folder_);
    socket_ = std::exchange(other.socket_, std::nullopt);
    address_ = std::move(other.address_);
    pid_ = other.pid_;
    poll_timeout_ms_ = other.poll_timeout_ms_;
  }
  return *this;
}

MsgListener::~MsgListener() { release(); }

void MsgListener::release() {
  if (!socket_) return;  // moved from
  unregister_if_still(endpoint_id_, address_, pid_, registry_folder_);
  socket_.reset();
}

std::optional<MsgFrame> MsgListener::try_recv() {
  if (!socket_) return std::nullopt;
  const auto wait = poll_timeout_ms_ ? std::chrono::milliseconds(*poll_timeout_ms_) : kDefaultPollTimeout;
  auto stream = socket_->accept(wait);
  if (!stream) return std::nullopt;
  // Every way out that does not hand the message out resets the connection:
  // the sender then spools it, and never takes our end for a hand-over.
  const auto refuse = [&]() -> std::optional<MsgFrame> {
    stream->reset();
    return std::nullopt;
  };
  // The sender id inside a frame is whatever the sender says; only sockets of
  // this user may speak at all.
  if (!stream->peer_is_current_user()) return refuse();
  DeadlineReader reader(*stream, Clock::now() + kReadDeadline);
  auto frame = read_msg_frame(reader);
  if (!frame) return refuse();
  // The message is the sender's until it confirms: a sender that gave up
  // waiting has spooled it (or will), and sends nothing more but its reset.
  if (!stream->set_write_timeout(kReadDeadline) || !write_signal(*stream, kFrameHeld)) return refuse();
  auto confirmed = read_signal(*stream, Clock::now() + kConfirmTimeout);
  if (!confirmed || !*confirmed || **confirmed != kFrameConfirmed) return refuse();
  // Ours now: a sender that confirmed spools only on a reset from us, and
  // from here it only reads, so this answer fails only when the sender has
  // gone away. The message is ours either way.
  (void)write_signal(*stream, kFrameTaken);
  return std::move(*frame);
}

std::expected<MsgListener, std::string> listen(std::string_view endpoint_id, std::chrono::milliseconds poll_timeout) {
  auto socket = platform::TcpListener::bind(SocketAddress::loopback(platform::AddressFamily::ipv4, 0));
  if (!socket) return std::unexpected(fmt::format("Failed to bind TCP listener: {}", socket.error().message));
  auto bound = socket->local_address();
  if (!bound) return std::unexpected(fmt::format("Failed to get local address: {}", bound.error().message));
  const std::string address = bound->to_string();
  const fs::path folder = store::zezava_dir();
  if (auto ok = store::register_agent(endpoint_id, address, folder); !ok) {
    return std::unexpected(fmt::format("Failed to register address: {}", ok.error().message));
  }
  const auto ms = std::clamp<std::int64_t>(poll_timeout.count(), 0, kMaxPollTimeoutMs);
  return MsgListener(std::string(endpoint_id), folder, std::move(*socket), address, platform::current_pid(),
                     static_cast<std::int32_t>(ms));
}

// ---- delivery -------------------------------------------------------------------------------

DeliverOutcome deliver_local(std::string_view target, std::string_view from_id, std::string_view body,
                             const fs::path& registry_folder) {
  const std::string text = as_text(body);
  const std::string_view trimmed = kiv::text::trim_unicode_whitespace(text);
  if (trimmed.empty()) return DeliverOutcome::EmptyBody;
  // Ids from outside are joined into paths below: one that is no endpoint id
  // names no perch on this machine.
  if (!proto::validate_endpoint_id(target)) return DeliverOutcome::UnknownEndpoint;

  std::error_code ec;
  const bool reachable = fs::exists(store::ready_marker_path(target), ec) && store::perch_online(store::perch_dir(target));
  if (!reachable && !fs::exists(store::info_path(target), ec)) return DeliverOutcome::UnknownEndpoint;

  const std::string sender = as_text(from_id);
  if (deliver_live(target, sender, trimmed, registry_folder)) return DeliverOutcome::Delivered;

  if (auto ok = store::spool_enqueue(store::perch_dir(target), sender, trimmed); !ok) {
    log::linef(kSpoolFailedTag, "{}: {}", target, ok.error().message);
    return DeliverOutcome::SpoolFailed;
  }
  return DeliverOutcome::Spooled;
}

}  // namespace kiv::msg
