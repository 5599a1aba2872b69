#include "kiv/broker/broker.hpp"

#include <atomic>
#include <system_error>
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

// One client: its writer, its thread, and whether that thread has ended.
struct Broker::Conn {
  ipc::ConnHandle writer;
  std::thread thread;
  std::atomic<bool> ended{false};
};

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

Broker::Broker(ipc::Listener listener, std::shared_ptr<EffectJournal> journal, BrokerSettings settings,
               std::shared_ptr<mesh::NetHost> net)
    : listener_(std::move(listener)),
      settings_(std::move(settings)),
      state_(std::move(journal), settings_.output, std::move(net)) {}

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
  // left alone.
  auto listener = ipc::bind(name);
  if (!listener) return std::unexpected(std::move(listener.error()));
  auto journal = EffectJournal::open(settings.effect_journal_path);
  if (!journal) return std::unexpected(std::move(journal.error()));
  return std::shared_ptr<Broker>(new Broker(std::move(*listener), std::move(*journal), settings, std::move(net)));
}

std::expected<void, IoError> Broker::serve() {
  for (;;) {
    auto connection = ipc::accept(listener_);
    {
      std::lock_guard guard(conns_lock_);
      if (stopping_) return {};
    }
    if (!connection) return std::unexpected(std::move(connection.error()));
    reap_ended();
    start_conn(std::move(*connection));
  }
}

void Broker::start_conn(ipc::Connection connection) {
  auto [recv, send] = std::move(connection).split();
  auto writer = std::make_shared<ipc::ConnWriter>(std::move(send), settings_.send_timeout);
  std::lock_guard guard(conns_lock_);
  if (stopping_) {
    writer->close();
    return;
  }
  Conn& conn = conns_.emplace_back();
  conn.writer = writer;
  try {
    conn.thread = std::thread([this, &conn, recv = std::move(recv)]() mutable {
      serve_conn(conn, std::move(recv));
      conn.ended.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    // No thread for this client: it is turned away, the broker goes on.
    log::linef(ipc::BROKER_TAG, "no thread for a new client ({}); closing it", e.what());
    writer->close();
    conns_.pop_back();
  }
}

void Broker::reap_ended() {
  std::list<Conn> ended;
  {
    std::lock_guard guard(conns_lock_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      if (it->ended.load(std::memory_order_acquire)) ended.splice(ended.end(), conns_, it);
      it = next;
    }
  }
  for (auto& conn : ended) conn.thread.join();
}

std::size_t Broker::live_connections() {
  reap_ended();
  std::lock_guard guard(conns_lock_);
  return conns_.size();
}

void Broker::stop() {
  std::list<Conn> running;
  {
    std::lock_guard guard(conns_lock_);
    if (!stopping_) {
      stopping_ = true;
      listener_.interrupt();
    }
    running.splice(running.end(), conns_);
  }
  // Closing a connection ends its thread's read; a handler that is still
  // working finishes first (and finds its replies refused).
  for (auto& conn : running) conn.writer->close();
  for (auto& conn : running) {
    if (conn.thread.joinable()) conn.thread.join();
  }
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

void Broker::serve_conn(Conn& conn, ipc::RecvHalf recv) {
  const ipc::ConnHandle& writer = conn.writer;
  const bool tracing = ipc::wedge_trace_enabled();
  if (tracing) log::raw(fmt::format("WEDGE_TRACE conn_open drain_appends={}", appends()));

  // A client that does not open with a valid hello gets nothing back.
  if (!ipc::recv_hello(recv, ipc::Role::Brain)) {
    writer->close();
    return;
  }
  if (tracing) log::raw(fmt::format("WEDGE_TRACE conn_hello drain_appends={}", appends()));

  ConnBooks books;
  for (;;) {
    auto envelope = ipc::read_frame(recv);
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
