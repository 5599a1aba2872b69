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

// After the frame is written: waits for the listener to close its end, which
// it does once it has read the whole frame. The sender's socket must stay
// open until then, because the listener checks who owns it and a closed
// socket has no owner. A clean end is a hand-over; a reset (the listener
// refused us or dropped the frame unread) or no end in time is not.
bool listener_took_frame(TcpStream& stream) {
  const auto deadline = Clock::now() + kHandOverTimeout;
  DeadlineReader reader(stream, deadline);
  std::array<char, 64> scratch{};
  for (;;) {
    auto n = reader.read(scratch);
    if (!n) return false;
    if (*n == 0) return true;
    // A listener sends nothing back; stray bytes are skipped.
  }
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
  if (!stream->set_write_timeout(kHandOverTimeout)) return false;
  if (!write_msg_frame(*stream, from_id, body)) return false;
  return listener_took_frame(*stream);
}

}  // namespace

std::string_view to_string(DeliverOutcome outcome) {
  switch (outcome) {
    case DeliverOutcome::Delivered: return "Delivered";
    case DeliverOutcome::Spooled: return "Spooled";
    case DeliverOutcome::UnknownEndpoint: return "UnknownEndpoint";
    case DeliverOutcome::EmptyBody: return "EmptyBody";
    case DeliverOutcome::SpoolFailed: return "SpoolFailed";
  }
  return "SpoolFailed";
}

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
  // The sender id inside a frame is whatever the sender says; only sockets of
  // this user may speak at all. Closing unread refuses the rest.
  if (!stream->peer_is_current_user()) return std::nullopt;
  DeadlineReader reader(*stream, Clock::now() + kReadDeadline);
  auto frame = read_msg_frame(reader);
  if (!frame) return std::nullopt;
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
