// The program side of the broker's sessions: "spawn", "kill", "resize" and
// the exit waiter.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kiv/broker/state.hpp"
#include "kiv/broker/inject.hpp"
#include "kiv/broker/input.hpp"
#include "kiv/broker/session.hpp"
#include "kiv/ipc/msg.hpp"
#include "kiv/term/pty.hpp"
#include "kiv/term/reader.hpp"

namespace kiv::broker {
namespace {

// What an endpoint of the shell form holds after its owner (the form itself
// is checked by `validate_spawn_endpoint`).
constexpr std::string_view kShellEndpointPart = "/shells/";

std::string no_such_session(std::uint64_t id) { return fmt::format(fmt::runtime(NO_SUCH_SESSION), id); }

}  // namespace

HandlerResult handle_spawn(BrokerState& state, ipc::SpawnReq& request, const ipc::ConnHandle& conn) {
  // The endpoint names the perch folder the session's state is written to.
  if (auto valid = ipc::validate_spawn_endpoint(request.endpoint); !valid) {
    return std::unexpected(ipc::bad_payload_text(ipc::RequestKind::Spawn, valid.error()));
  }

  // A shell's session ("<owner>/shells/<shell>") carries stamped frames,
  // one per line: its terminal takes them raw and echoes nothing, so a
  // frame arrives whole and never shows in the session's output. Agent
  // sessions keep the interactive terminal.
  const bool shell_session = request.endpoint.find(kShellEndpointPart) != std::string::npos;
  auto pty = term::spawn_under_pty(request.program, request.args, term::pty_size(request.rows, request.cols),
                                   request.cwd, request.env,
                                   shell_session ? platform::ConsoleInput::Raw : platform::ConsoleInput::Interactive);
  if (!pty) return std::unexpected(fmt::format("spawn failed: {}", pty.error().message()));

  // From here on the id is used, whatever becomes of the session. Any
  // failure drops the terminal, which kills and reaps the program.
  const std::uint64_t id = state.sessions().take_id();
  const std::optional<std::uint32_t> pid = (*pty)->process_id();
  if (pid) state.enroll_session(*pid);

  auto input = InputWriter::start(**pty, request.endpoint);
  if (!input) return std::unexpected(fmt::format("spawn failed: {}", input.error()));

  auto log = state.make_session_log(id, request.endpoint, request.rows, request.cols);
  // Attached before the reader starts, so the controller sees every chunk
  // from seq 0.
  log->lock()->attach_controller(conn, std::nullopt, 0);

  auto reader = term::start_output_pump(**pty, [log](std::span<const char> chunk) { broker_on_pty_output(*log, chunk); });
  if (!reader) {
    // Abandoned: the requester's controller sink goes with the log, the
    // program with the terminal.
    log->lock()->detach_controller();
    return std::unexpected(fmt::format("drain failed: {}", reader.error().message()));
  }

  // A translation program that does not start leaves the session injecting raw.
  std::shared_ptr<InjectHandle> translation;
  if (request.translation_binary) translation = start_translation(request.endpoint, *input, *request.translation_binary);

  auto session = std::make_shared<const Session>(Session{id, request.endpoint, log, *pty, std::move(*input),
                                                          std::make_shared<term::OutputPump>(std::move(*reader)),
                                                          std::move(translation)});
  state.sessions().insert(session);
  if (!state.start_exit_waiter(*pty, log, id)) {
    // Without a waiter nothing would ever take the session out of the table.
    state.sessions().remove(id);
    (*pty)->kill();
    log->lock()->detach_controller();
    return std::unexpected(fmt::format("spawn failed: no thread for the exit waiter of session {}", id));
  }

  ipc::send_to_conn(*conn, ipc::envelope_of(ipc::Spawned{id, pid}));
  Booking booked;
  booked.session = id;
  return booked;
}

HandlerResult handle_kill(BrokerState& state, ipc::KillReq& request, const ipc::ConnHandle&) {
  const auto session = state.sessions().find(request.session_id);
  if (!session || !session->pty) return std::unexpected(no_such_session(request.session_id));
  session->pty->kill();  // always succeeds; "exit" follows from the waiter
  return Booking{};
}

HandlerResult handle_resize(BrokerState& state, ipc::ResizeReq& request, const ipc::ConnHandle& conn) {
  const auto session = state.sessions().find(request.session_id);
  if (!session) return std::unexpected(no_such_session(request.session_id));
  if (!session->log->lock()->is_controller(*conn)) return std::unexpected(std::string(RESIZE_NOT_CONTROLLER));
  if (session->pty) {
    if (auto resized = session->pty->resize(term::pty_size(request.rows, request.cols)); !resized) {
      return std::unexpected(fmt::format("resize failed: {}", resized.error().message()));
    }
  }
  session->log->lock()->apply_resize(request.rows, request.cols);
  return Booking{};
}

void exit_waiter(const std::shared_ptr<term::PtySurface>& pty, const std::shared_ptr<SessionLog>& log,
                 SessionTable& table, std::uint64_t session_id) {
  if (auto status = pty->wait()) {
    // The code travels bit for bit as a signed number.
    const auto code = static_cast<std::int32_t>(status->exit_code);
    const auto envelope = ipc::envelope_of(ipc::ExitEvent{session_id, code});
    std::vector<ipc::ConnHandle> sinks = log->lock()->exit_sinks();
    // Straight to each connection, past the sink queues: it may overtake
    // output still queued for that connection.
    for (const auto& sink : sinks) ipc::send_to_conn(*sink, envelope);
  }
  table.remove(session_id);
}

}  // namespace kiv::broker
