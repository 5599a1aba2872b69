#include "kiv/shell/hubserver.hpp"

#include <atomic>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "kiv/base/log.hpp"
#include "kiv/ipc/frame.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/lifecycle/config.hpp"

namespace kiv::shell {

namespace {

// How long an answer may take to be written before the client is dropped.
constexpr std::chrono::milliseconds kHubWriteDeadline{2'000};

// One client's thread and the sending half through which `stop` ends it.
struct Client {
  std::thread thread;
  std::shared_ptr<platform::LocalWriteHalf> writer;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

struct HubServer::State {
  ipc::Listener listener;
  std::string tag;
  HubHandler handler;
  std::chrono::milliseconds read_deadline;
  std::thread accept_thread;
  std::mutex mutex;  // guards `clients` and `stopping`
  std::list<Client> clients;
  bool stopping = false;

  State(ipc::Listener l, std::string t, HubHandler h, std::chrono::milliseconds d)
      : listener(std::move(l)), tag(std::move(t)), handler(std::move(h)), read_deadline(d) {}
};

namespace {

// Serves one client until it closes, falls silent past the deadline, is
// refused, or the server stops.
void serve_client(platform::LocalReadHalf reader, const std::shared_ptr<platform::LocalWriteHalf>& writer,
                  const HubServer::State& state) {
  if (!ipc::recv_hello(reader, ipc::Role::Brain)) return;
  for (;;) {
    auto frame = ipc::read_frame(reader);
    if (!frame) {
      if (frame.error().kind == platform::IoErrorKind::invalid_data) {
        log::line(state.tag, frame.error().message);
      }
      return;
    }
    auto answer = state.handler(*frame);
    if (!answer) {
      log::line(state.tag, answer.error());
      return;
    }
    if (*answer) {
      writer->set_deadline(std::chrono::steady_clock::now() + kHubWriteDeadline);
      if (!ipc::write_frame(*writer, **answer)) return;
    }
  }
}

// Joins the threads of clients that have ended; under the state's mutex.
void reap_ended(std::list<Client>& clients) {
  for (auto it = clients.begin(); it != clients.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = clients.erase(it);
    } else {
      ++it;
    }
  }
}

void accept_loop(HubServer::State& state) {
  for (;;) {
    auto connection = ipc::accept(state.listener);
    std::lock_guard lock(state.mutex);
    if (state.stopping) return;
    if (!connection) {
      // A listener that fails stays failed: the hub serves no more clients.
      log::linef(lifecycle::kDaemonTag, "the hub on {} stopped accepting clients: {}", state.listener.name(),
                 connection.error().message);
      return;
    }
    reap_ended(state.clients);
    if (!connection->set_read_timeout(state.read_deadline)) continue;
    auto [reader, writer_half] = std::move(*connection).split();
    Client client;
    client.writer = std::make_shared<platform::LocalWriteHalf>(std::move(writer_half));
    try {
      client.thread = std::thread([reader = std::move(reader), writer = client.writer,
                                   done = client.done, &state]() mutable {
        serve_client(std::move(reader), writer, state);
        writer->shutdown();
        done->store(true);
      });
    } catch (const std::system_error&) {
      continue;  // no thread to serve it: the connection closes unanswered
    }
    state.clients.push_back(std::move(client));
  }
}

}  // namespace

HubServer::HubServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<HubServer>, platform::IoError> HubServer::bind(
    std::string name, std::string bad_request_tag, HubHandler handler,
    std::chrono::milliseconds read_deadline) {
  auto listener = ipc::bind(name);
  if (!listener) return std::unexpected(std::move(listener.error()));
  return std::unique_ptr<HubServer>(new HubServer(std::make_unique<State>(
      std::move(*listener), std::move(bad_request_tag), std::move(handler), read_deadline)));
}

std::expected<void, std::string> HubServer::start() {
  try {
    state_->accept_thread = std::thread([state = state_.get()] { accept_loop(*state); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start the accept thread: ") + e.what());
  }
  return {};
}

void HubServer::stop() {
  std::list<Client> clients;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    state_->listener.interrupt();
  }
  if (state_->accept_thread.joinable()) state_->accept_thread.join();
  {
    std::lock_guard lock(state_->mutex);
    clients.swap(state_->clients);
  }
  for (auto& client : clients) client.writer->shutdown();
  for (auto& client : clients) client.thread.join();
}

const std::string& HubServer::name() const { return state_->listener.name(); }

HubServer::~HubServer() { stop(); }

}  // namespace kiv::shell
