#include "kiv/shell/shellspool.hpp"

#include <array>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "kiv/brain/client.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/shell/instance.hpp"
#include "kiv/store/spool.hpp"

namespace kiv::shell {
namespace {

// The newest of the broker's sessions named `name`: the largest session id,
// so an older generation that is still listed never takes the frames.
std::optional<std::uint64_t> newest_session(const ipc::SessionsReply& reply,
                                            std::string_view name) {
  std::optional<std::uint64_t> newest;
  for (const auto& session : reply.sessions) {
    if (session.endpoint == name && (!newest || session.session_id > *newest))
      newest = session.session_id;
  }
  return newest;
}

// How one row's exchange ended, when not with its own "applied".
using RowEnd = std::expected<void, std::string>;

// Reads broker events until the answer to the row with operation id `op_id`:
// its "applied" (success), the session's "exit", or a broker "error".
// Everything else (output, the subscribe reply, "applied" for other ids) is
// passed over.
RowEnd await_applied(brain::BrainClient& client, std::uint64_t op_id,
                     brain::BrainClient::Deadline deadline) {
  for (;;) {
    auto event = client.recv_next(deadline);
    if (!event) return std::unexpected(fmt::format("read: {}", event.error().message));
    if (std::holds_alternative<ipc::ExitEvent>(*event)) {
      return std::unexpected(std::string(kShellExitedMidDelivery));
    }
    if (const auto* applied = std::get_if<ipc::AppliedEvent>(&*event);
        applied && applied->op_id == op_id) {
      return {};
    }
    if (const auto* error = std::get_if<ipc::ErrorEvent>(&*event)) {
      return std::unexpected(fmt::format("broker error: {}", error->message));
    }
  }
}

}  // namespace

std::string shell_session_name(std::string_view owner, std::string_view shell) {
  return fmt::format("{}/shells/{}", owner, shell);
}

std::expected<void, std::string> enqueue_shell_frame(const fs::path& zezava, std::string_view owner,
                                                     std::string_view shell,
                                                     std::string_view frame) {
  auto folder = instance_folder(zezava, owner, shell);
  if (!folder) return std::unexpected(fmt::format("spool: {}", folder.error()));
  if (auto queued = store::spool_enqueue(*folder, "", frame); !queued) {
    return std::unexpected(fmt::format("spool: {}", queued.error().message));
  }
  return {};
}

std::expected<std::uint64_t, std::string> flush_shell_spool(
    const fs::path& zezava, std::string_view owner, std::string_view shell,
    const lifecycle::LauncherOptions& launcher) {
  if (auto running = lifecycle::ensure_daemon_running(launcher); !running) {
    return std::unexpected(fmt::format("daemon start: {}", running.error().message));
  }
  return deliver_shell_spool(ipc::broker_socket_name(), zezava, owner, shell);
}

std::expected<std::uint64_t, std::string> deliver_shell_spool(
    std::string_view socket, const fs::path& zezava, std::string_view owner, std::string_view shell,
    std::chrono::milliseconds row_deadline) {
  auto folder = instance_folder(zezava, owner, shell);
  if (!folder) return std::unexpected(fmt::format("peek spool: {}", folder.error()));
  // Opening a spool creates its folder: a torn-down instance must stay gone
  // (its id is free to be minted again), and it has nothing pending.
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) return 0;
  auto rows = store::peek_spool(*folder);
  if (!rows) return std::unexpected(fmt::format("peek spool: {}", rows.error().message));
  if (rows->empty()) return 0;

  const auto name = shell_session_name(owner, shell);
  auto client = brain::BrainClient::connect(socket, brain::now_ms());
  if (!client) return std::unexpected(fmt::format("broker connect: {}", client.error().message));
  client->set_read_deadline(row_deadline);

  auto sessions = client->list_sessions();
  if (!sessions) return std::unexpected(fmt::format("sessions: {}", sessions.error().message));
  const auto session = newest_session(*sessions, name);
  if (!session) {
    return std::unexpected(fmt::format("no broker session for {} (shell offline?)", name));
  }
  // From the live edge: delivery reads no output, so none is replayed, and a
  // session whose output ring has rolled on is no gap.
  if (auto attached = client->attach(*session, ipc::FROM_LIVE); !attached) {
    return std::unexpected(fmt::format("attach: {}", attached.error().message));
  }

  std::uint64_t delivered = 0;
  std::string line;
  for (const auto& row : *rows) {
    const auto op_id = static_cast<std::uint64_t>(row.id);
    line.assign(row.body);
    line += '\n';
    if (auto sent = client->send_input(op_id, line); !sent) {
      return std::unexpected(fmt::format("send row {}: {}", row.id, sent.error().message));
    }
    if (auto answered =
            await_applied(*client, op_id, std::chrono::steady_clock::now() + row_deadline);
        !answered) {
      return std::unexpected(std::move(answered.error()));
    }
    const std::array<std::int64_t, 1> ids{row.id};
    if (auto marked = store::ack_spooled(*folder, ids); !marked) {
      return std::unexpected(fmt::format("mark delivered: {}", marked.error().message));
    }
    ++delivered;
  }
  return delivered;
}

}  // namespace kiv::shell
