/*
 * Runs a request handler behind a local socket, taking the requests of a connection one after
 * another. HubServer::bind wraps the handler in serve_client and creates the server, start runs
 * its accept loop on a separate thread, and stop, which the destructor also calls, ends both. A
 * refusal from the handler ends the serving of that client, while a handled request leaves the
 * connection open for the next.
 */
#include "kiv/shell/hubserver.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "kiv/base/log.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/server.hpp"
#include "kiv/lifecycle/config.hpp"

namespace kiv::shell {

struct HubServer::State {
  std::unique_ptr<ipc::LocalServer> server;
  std::thread serve_thread;
};

namespace {

// Serves one client until it closes, falls silent or slow past the
// deadline, is refused, or the server stops.
void serve_client(ipc::ServedConn& conn, const std::string& tag, const HubHandler& handler) {
  for (;;) {
    auto frame = conn.read_frame();
    if (!frame) {
      if (frame.error().kind == platform::IoErrorKind::invalid_data) log::line(tag, frame.error().message);
      return;
    }
    auto answer = handler(*frame);
    if (!answer) {
      log::line(tag, answer.error());
      return;
    }
    // An empty answer marks a one-way request: nothing is sent and the next frame is read.
    if (*answer && !conn.send(**answer)) return;
  }
}

}  // namespace

ipc::ServeLimits hub_serve_limits(std::chrono::milliseconds deadline) {
  ipc::ServeLimits limits;
  limits.tag = std::string(lifecycle::kDaemonTag);
  limits.max_open = 64;
  limits.idle_deadline = deadline;
  limits.frame_deadline = deadline;
  limits.write_deadline = deadline;
  return limits;
}

HubServer::HubServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<HubServer>, platform::IoError> HubServer::bind(
    std::string name, std::string bad_request_tag, HubHandler handler,
    std::chrono::milliseconds read_deadline) {
  auto server = ipc::LocalServer::bind(
      name, hub_serve_limits(read_deadline),
      [tag = std::move(bad_request_tag), handler = std::move(handler)](ipc::ServedConn& conn) {
        serve_client(conn, tag, handler);
      });
  if (!server) return std::unexpected(std::move(server.error()));
  auto state = std::make_unique<State>();
  state->server = std::move(*server);
  return std::unique_ptr<HubServer>(new HubServer(std::move(state)));
}

std::expected<void, std::string> HubServer::start() {
  try {
    // The thread borrows the raw server pointer, so the state must stay alive until stop has
    // joined it.
    state_->serve_thread = std::thread([server = state_->server.get()] {
      if (auto served = server->serve(); !served) {
        log::linef(lifecycle::kDaemonTag, "the hub on {} stopped accepting clients: {}", server->name(),
                   served.error().message);
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the accept thread: ") + e.what());
  }
  return {};
}

void HubServer::stop() {
  // The server is stopped first, or the join would wait on a loop still accepting clients. The
  // joinable check lets stop run without a start, and again from the destructor.
  state_->server->stop();
  if (state_->serve_thread.joinable()) state_->serve_thread.join();
  state_->server->wait_stopped();
}

const std::string& HubServer::name() const { return state_->server->name(); }

std::size_t HubServer::open_connections() const { return state_->server->open_connections(); }

HubServer::~HubServer() { stop(); }

}  // namespace kiv::shell
