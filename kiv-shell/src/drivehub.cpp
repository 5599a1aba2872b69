/*
 * Holds at most one waiting frame per instance for its shell to collect, and moves frames and
 * clears over a local socket. The client functions at the end encode a request and send it;
 * drive_hub_handler decodes it on the daemon's side, checks it against the instance folders and
 * works on the shared DriveHub. Writes and clears are one-way, while takes and binds wait for one
 * answer. Each slot keeps the link token it was written under, and that token decides who may
 * collect the frame.
 */
#include "kiv/shell/drivehub.hpp"

#include <fmt/format.h>

#include "kiv/base/text.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/shell/instance.hpp"
#include "kiv/shell/linktoken.hpp"
#include "kiv/shell/shellhost.hpp"

namespace kiv::shell {

using platform::IoError;
using platform::IoErrorKind;

// The two names stay separate parts of the key, so ("a", "bc") and ("ab", "c") never share a slot.
LinkSlotKey link_slot_key(std::string_view owner, std::string_view shell_id) {
  return {std::string(owner), std::string(shell_id)};
}

// ---- the hub ----------------------------------------------------------------------------------

void DriveHub::write(std::string_view owner, std::string_view shell_id, std::string token,
                     std::string frame) {
  auto key = link_slot_key(owner, shell_id);
  std::lock_guard lock(lock_);
  // A second write before a take replaces both token and frame: frames do not queue, and only the
  // newest can be collected.
  slots_.insert_or_assign(std::move(key), Slot{std::move(token), std::move(frame)});
}

// Hands a frame out at most once. With a slot written under T1, take(T1) returns the frame and
// empties the slot; take(T2) while `current` is T1 returns nothing and keeps it; take(T2) while
// `current` is T2, or is absent, returns nothing and drops it.
std::optional<std::string> DriveHub::take(std::string_view owner, std::string_view shell_id,
                                          std::string_view token,
                                          std::optional<std::string_view> current) {
  const auto key = link_slot_key(owner, shell_id);
  std::lock_guard lock(lock_);
  const auto it = slots_.find(key);
  if (it == slots_.end()) return std::nullopt;
  if (it->second.token == token) {
    // Moved out before the erase, which destroys the slot that owns the string.
    auto frame = std::move(it->second.frame);
    slots_.erase(it);
    return frame;
  }
  // A frame of the live generation waits for the live program.
  if (current && it->second.token == *current) return std::nullopt;
  // The slot's token is neither the caller's nor the current one, so the frame is dropped rather
  // than kept for a link that has ended.
  slots_.erase(it);
  return std::nullopt;
}

// Compares no token; clearing a key without a slot does nothing.
void DriveHub::clear(std::string_view owner, std::string_view shell_id) {
  const auto key = link_slot_key(owner, shell_id);
  std::lock_guard lock(lock_);
  slots_.erase(key);
}

bool DriveHub::has_slot(std::string_view owner, std::string_view shell_id) const {
  const auto key = link_slot_key(owner, shell_id);
  std::lock_guard lock(lock_);
  return slots_.contains(key);
}

// ---- records ----------------------------------------------------------------------------------

json::Result<DriveWriteReq> DriveWriteReq::from_json(const json::Json& value) {
  return json::decode<DriveWriteReq>(value);
}
json::Json DriveWriteReq::to_json() const { return json::encode(*this); }

json::Result<SlotClearReq> SlotClearReq::from_json(const json::Json& value) {
  return json::decode<SlotClearReq>(value);
}
json::Json SlotClearReq::to_json() const { return json::encode(*this); }

json::Result<DriveTakeReq> DriveTakeReq::from_json(const json::Json& value) {
  return json::decode<DriveTakeReq>(value);
}
json::Json DriveTakeReq::to_json() const { return json::encode(*this); }

json::Result<ShellBindReq> ShellBindReq::from_json(const json::Json& value) {
  return json::decode<ShellBindReq>(value);
}
json::Json ShellBindReq::to_json() const { return json::encode(*this); }

// ---- the daemon's side ------------------------------------------------------------------------

namespace {

// The request's payload as `T`, or the refusal naming the kind.
template <class T>
std::expected<T, std::string> payload_of(const ipc::Envelope& request) {
  auto decoded = T::from_json(request.payload);
  // The kind goes in front because this text ends up in the hub server's log, where the decoder's
  // message alone would not tell which request failed.
  if (!decoded) return std::unexpected(fmt::format("{}: {}", request.kind, decoded.error().message));
  return std::move(*decoded);
}

std::optional<std::string> take_for_shell(DriveHub& hub, const std::filesystem::path& zezava,
                                          const DriveTakeReq& request) {
  // References that could name a folder elsewhere take nothing, unread.
  const auto folder = instance_folder(zezava, request.owner, request.shell_id);
  if (!folder) return std::nullopt;
  // The parked token lets DriveHub::take tell a frame of the live launch, which must stay, from a
  // stale one. It is read before the hub's lock is taken, so file access does not hold up other
  // hub calls.
  const auto parked = parked_link_token(*folder);
  return hub.take(request.owner, request.shell_id, request.token,
                  parked ? std::optional<std::string_view>(*parked) : std::nullopt);
}

}  // namespace

// The handler's result has three forms: an envelope is the reply, an empty value means handled
// with nothing to send, and an error is a refusal, after which the hub server logs the text and
// stops serving that connection.
HubHandler drive_hub_handler(std::shared_ptr<DriveHub> hub, std::filesystem::path zezava) {
  return [hub = std::move(hub), zezava = std::move(zezava)](
             const ipc::Envelope& request) -> std::expected<std::optional<ipc::Envelope>, std::string> {
    if (request.kind == kDriveWriteKind) {
      auto write = payload_of<DriveWriteReq>(request);
      if (!write) return std::unexpected(std::move(write.error()));
      // The size is checked before the token, so an oversized frame is refused without looking the
      // link up. A frame of exactly kMaxDriveFrame bytes passes.
      if (write->frame.size() > kMaxDriveFrame) {
        return std::unexpected(
            fmt::format("{}: a frame of {} bytes is over {}", request.kind, write->frame.size(), kMaxDriveFrame));
      }
      // The token is a secret: it is compared, never logged.
      if (!verify_link(zezava, write->owner, write->shell_id, write->token)) {
        return std::unexpected(fmt::format("{}: {}/shells/{} is no instance launched under the token presented",
                                           request.kind, text::debug_quote(write->owner),
                                           text::debug_quote(write->shell_id)));
      }
      // The token and frame are moved only here, because the checks and refusal texts above still
      // read the request.
      hub->write(write->owner, write->shell_id, std::move(write->token), std::move(write->frame));
      return std::nullopt;
    }
    if (request.kind == kDriveClearKind) {
      auto clear = payload_of<DriveClearReq>(request);
      if (!clear) return std::unexpected(std::move(clear.error()));
      hub->clear(clear->owner, clear->shell_id);
      return std::nullopt;
    }
    if (request.kind == kDriveTakeKind) {
      auto take = payload_of<DriveTakeReq>(request);
      if (!take) return std::unexpected(std::move(take.error()));
      const auto frame = take_for_shell(*hub, zezava, *take);
      // No slot, a frame kept for the live launch and a dropped stale frame all go back as null,
      // while an empty frame goes back as an empty string.
      return ipc::Envelope::make(std::string(kDriveFrameKind),
                                 json::Json{{"frame", frame ? json::Json(*frame) : json::Json(nullptr)}});
    }
    if (request.kind == kShellBindKind) {
      auto bind = payload_of<ShellBindReq>(request);
      if (!bind) return std::unexpected(std::move(bind.error()));
      const auto bound = bind_by_token(zezava, bind->token);
      // Both names stay null when the token matches no instance, which shell_bind reads as "not
      // bound" and not as an error.
      json::Json reply{{"owner", nullptr}, {"shell_id", nullptr}};
      if (bound) reply = json::Json{{"owner", bound->first}, {"shell_id", bound->second}};
      return ipc::Envelope::make(std::string(kShellBoundKind), std::move(reply));
    }
    return std::unexpected(fmt::format("unknown request kind {}", request.kind));
  };
}

// ---- clients ----------------------------------------------------------------------------------

namespace {

// The one exchange of the shell's requests: connect, hello, request, answer.
std::expected<ipc::Envelope, IoError> exchange(std::string_view socket, std::string_view kind,
                                               json::Json payload, std::string_view answer_kind) {
  auto connection = ipc::open_client(socket);
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The wait is bounded before the request goes out, so a daemon that accepts it but never answers
  // ends in a read error instead of blocking the shell.
  if (auto bounded = connection->set_read_timeout(kHubReplyWait); !bounded) {
    return std::unexpected(std::move(bounded.error()));
  }
  if (auto sent = ipc::write_frame(*connection, ipc::Envelope::make(std::string(kind), std::move(payload)));
      !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  // A refused request gets no reply frame, so the caller sees a failed read here; the reason is
  // only in the daemon's log.
  auto answer = ipc::read_frame(*connection);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->kind != answer_kind) {
    return std::unexpected(
        IoError::make(IoErrorKind::invalid_data, fmt::format("expected {}, got {}", answer_kind, answer->kind)));
  }
  return answer;
}

IoError bad_answer(const json::Error& error) { return IoError::make(IoErrorKind::invalid_data, error.message); }

}  // namespace

// Success means that the frame was written, not that the hub accepted it: a refusal is logged on
// the daemon's side and never reaches this caller.
std::expected<void, IoError> send_one_way(std::string_view socket, std::string_view kind, json::Json payload) {
  auto connection = ipc::open_client(socket);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return ipc::write_frame(*connection, ipc::Envelope::make(std::string(kind), std::move(payload)));
}

std::expected<void, IoError> drive_write(std::string_view socket, std::string_view owner,
                                         std::string_view shell_id, std::string_view token,
                                         std::string_view frame) {
  return send_one_way(socket, kDriveWriteKind,
                      DriveWriteReq{std::string(owner), std::string(shell_id), std::string(token),
                                    std::string(frame)}
                          .to_json());
}

std::expected<void, IoError> drive_clear(std::string_view socket, std::string_view owner,
                                         std::string_view shell_id) {
  return send_one_way(socket, kDriveClearKind,
                      DriveClearReq{std::string(owner), std::string(shell_id)}.to_json());
}

// An error means that the exchange failed or the answer was malformed; an empty value inside a
// success means that the hub had no frame for this token.
std::expected<std::optional<std::string>, IoError> drive_take(std::string_view socket,
                                                               std::string_view owner,
                                                               std::string_view shell_id,
                                                               std::string_view token) {
  auto answer = exchange(
      socket, kDriveTakeKind,
      DriveTakeReq{std::string(owner), std::string(shell_id), std::string(token)}.to_json(),
      kDriveFrameKind);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto f = json::Fields::open(answer->payload, "struct DriveFrame");
  if (!f) return std::unexpected(bad_answer(f.error()));
  std::optional<std::string> frame;
  f->optional(frame, "frame");
  auto done = f->finish(std::move(frame));
  if (!done) return std::unexpected(bad_answer(done.error()));
  return std::move(*done);
}

std::expected<std::optional<BoundShell>, IoError> shell_bind(std::string_view socket,
                                                             std::string_view token) {
  auto answer = exchange(socket, kShellBindKind, ShellBindReq{std::string(token)}.to_json(),
                         kShellBoundKind);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto f = json::Fields::open(answer->payload, "struct ShellBound");
  if (!f) return std::unexpected(bad_answer(f.error()));
  std::optional<std::string> owner;
  std::optional<std::string> shell_id;
  f->optional(owner, "owner");
  f->optional(shell_id, "shell_id");
  // The 0 is a placeholder: the fields are already in the locals above, and only the success of
  // finish matters.
  auto done = f->finish(0);
  if (!done) return std::unexpected(bad_answer(done.error()));
  // Both names or nothing: an answer carrying just one of them counts as unbound.
  if (!owner || !shell_id) return std::optional<BoundShell>{};
  return BoundShell{std::move(*owner), std::move(*shell_id)};
}

}  // namespace kiv::shell
