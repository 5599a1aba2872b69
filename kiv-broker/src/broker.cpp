#include "kiv/broker/broker.hpp"

#include <atomic>
#include <vector>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/broker/dispatch.hpp"
#include "kiv/broker/inject.hpp"
#include "kiv/ipc/trace.hpp"
#include "kiv/ipc/msg.hpp"
#include "kiv/mesh/nethost.hpp"
#include "kiv/store/perch.hpp"

namespace kiv::broker {

namespace {

// What a connection must undo when it ends, in the order it was booked.
struct ConnBooks {
  std::vector<std::uint64_t> attached;
  std::vector<std::uint64_t> stream_subs;
  bool presence_sub = false;

  void book(const Booking& booking) {
    if (booking.session) attached.push_back(*booking.session);
    if (booking.stream) stream_subs.push_back(*booking.stream);
    if (booking.presence) presence_sub = true;
  }
};

bool traces_read_of(std::string_view kind) {
  return kind == "subscribe" || kind == "net-stream-subscribe" || kind == "endpoint-input";
}

std::uint64_t appends() { return ipc::drain_appends.load(std::memory_order_relaxed); }

}  // namespace

BrokerSettings broker_default_settings() {
  return BrokerSettings{store::home_dir() / EFFECT_JOURNAL_FILE, ipc::DEFAULT_SEND_TIMEOUT};
}

ipc::ServeLimits broker_serve_limits() {
  ipc::ServeLimits limits;
  limits.tag = std::string(ipc::BROKER_TAG);
  limits.max_open = 256;
  limits.idle_deadline = std::nullopt;
  return limits;
}

Broker::Broker(std::shared_ptr<EffectJournal> journal, BrokerSettings settings, std::shared_ptr<mesh::NetHost> net)
    : settings_(std::move(settings)), state_(std::move(journal), settings_.output, std::move(net)) {}

Broker::~Broker() { stop(); }

std::expected<std::shared_ptr<Broker>, IoError> Broker::bind(std::string_view name) {
  return bind_without_net(name, broker_default_settings());
}

std::expected<std::shared_ptr<Broker>, IoError> Broker::bind_without_net(std::string_view name,
                                                                        const BrokerSettings& settings) {
  return bind_with(name, settings, nullptr);
}

std::expected<std::shared_ptr<Broker>, IoError> Broker::bind_with(std::string_view name, const BrokerSettings& settings,
                                                                 std::shared_ptr<mesh::NetHost> net) {
  // The listener first: while another broker holds the name, its journal is
  // left alone. The server's handler needs the broker, which needs the
  // journal: it is given the broker once both exist, before anything is
  // served.
  auto target = std::make_shared<Broker*>(nullptr);
  auto server = ipc::LocalServer::bind(name, broker_serve_limits(), [target](ipc::ServedConn& conn) {
    (*target)->serve_conn(conn);
  });
  if (!server) return std::unexpected(std::move(server.error()));
  auto journal = EffectJournal::open(settings.effect_journal_path);
  if (!journal) return std::unexpected(std::move(journal.error()));
  auto broker = std::shared_ptr<Broker>(new Broker(std::move(*journal), settings, std::move(net)));
  *target = broker.get();
  broker->server_ = std::move(*server);
  return broker;
}

std::expected<void, IoError> Broker::serve() { return server_->serve(); }

void Broker::stop() {
  std::lock_guard guard(stop_lock_);
  if (stopped_ || !server_) return;
  stopped_ = true;
  // Closing a connection ends its thread's read; a handler that is still
  // working finishes first (and finds its replies refused).
  server_->stop();
  server_->wait_stopped();
  // No handler runs any more, so no session is added.
  state_.end_sessions();
  // The sessions are gone, so their inject workers are ending and shutting
  // their translation programs down; give them the moment that takes, so
  // no program outlives a daemon that exits next.
  const auto until = std::chrono::steady_clock::now() + INJECT_WORKERS_GRACE;
  while (running_inject_workers() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Broker::serve_conn(ipc::ServedConn& conn) {
  const ipc::ConnHandle writer = std::make_shared<ipc::ConnWriter>(conn.writer(), settings_.send_timeout);
  const bool tracing = ipc::wedge_trace_enabled();
  // The loop has taken the hello already (a client without one never gets
  // this far): both lines come together.
  if (tracing) log::raw(fmt::format("WEDGE_TRACE conn_open drain_appends={}", appends()));
  if (tracing) log::raw(fmt::format("WEDGE_TRACE conn_hello drain_appends={}", appends()));

  ConnBooks books;
  for (;;) {
    auto envelope = conn.read_frame();
    if (!envelope) break;
    if (tracing && traces_read_of(envelope->kind)) {
      log::raw(fmt::format("WEDGE_TRACE conn_read kind={} drain_appends_at_read={}", envelope->kind, appends()));
    }
    auto request = ipc::decode_request(*envelope);
    if (!request) {
      ipc::send_error(*writer, std::move(request.error()), envelope->kind);
      continue;
    }
    const Route& route = routes()[static_cast<std::size_t>(ipc::kind_of(*request))];
    auto result = route.handler(state_, *request, writer);
    if (!result) {
      ipc::send_error(*writer, std::move(result.error()), envelope->kind);
      continue;
    }
    books.book(*result);
  }

  // The client has gone (or broke its stream): its sinks leave the sessions
  // it attached to, and nothing more is written to it, whoever still holds
  // its writer.
  state_.sessions().detach_conn(books.attached, *writer);
  writer->close();
  if (auto* net = state_.net()) {
    for (auto stream : books.stream_subs) net->unsubscribe_stream(stream, *writer);
    if (books.presence_sub) net->unsubscribe_presence(*writer);
    net->release_client(*writer);
  }
}

}  // namespace kiv::broker
