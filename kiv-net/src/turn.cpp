// The TURN worker: one thread with the TURN client library's event loop,
// fed through its thread-safe message queue.
#include "turn.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <re.h>
}

#include "kiv/platform/udp_request.hpp"

namespace kiv::net::detail {

namespace {

// The client's retransmissions: a relay that does not answer fails the
// allocation after about 15 s (500 ms doubling, 5 sends) instead of the
// library's 39.5 s, so the retry schedule takes over sooner.
constexpr struct stun_conf kStunConf{500, 5, 16, 39500, 0};
// Room in front of a datagram for the header the client adds (a Send
// indication needs 36 bytes for an IPv4 peer, 48 for IPv6).
constexpr std::size_t kHeadroom = 64;

enum Msg : int { kStart = 1, kSend = 2, kStop = 3, kQuit = 4 };

struct SendMsg {
  std::uint64_t id = 0;
  platform::SocketAddress to;
  std::vector<std::uint8_t> data;
};

// The events of one allocation, guarded so that none runs once its owner
// has let go.
struct Sink {
  std::mutex mutex;
  bool live = true;
  TurnEvents events;
};

struct StartMsg {
  std::uint64_t id = 0;
  TurnServer server;
  std::shared_ptr<Sink> sink;
};

bool to_sa(const platform::SocketAddress& a, sa& out) {
  sa_init(&out, AF_UNSPEC);
  return sa_set_sa(&out, static_cast<const struct sockaddr*>(a.data())) == 0;
}

std::optional<platform::SocketAddress> from_sa(const sa* s) {
  if (!s || !sa_isset(s, SA_ADDR)) return std::nullopt;
  return platform::SocketAddress::from_raw(&s->u.sa, s->len);
}

std::string error_text(int err, std::uint16_t scode, const char* reason) {
  if (scode) return fmt::format("{} {}", scode, reason ? reason : "");
  if (err == ETIMEDOUT) return "no answer from the relay";
  return std::strerror(err);
}

}  // namespace

class TurnWorker : public std::enable_shared_from_this<TurnWorker> {
 public:
  static std::shared_ptr<TurnWorker> get() {
    static std::mutex mutex;
    static std::weak_ptr<TurnWorker> current;
    std::lock_guard lock(mutex);
    if (auto w = current.lock()) return w;
    auto w = std::shared_ptr<TurnWorker>(new TurnWorker());
    if (!w->run()) return nullptr;
    current = w;
    return w;
  }

  ~TurnWorker() {
    if (mq_) mqueue_push(mq_, kQuit, nullptr);
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t next_id() { return ++ids_; }

  void start(std::uint64_t id, TurnServer server, std::shared_ptr<Sink> sink) {
    auto* m = new StartMsg{id, std::move(server), std::move(sink)};
    if (mqueue_push(mq_, kStart, m) != 0) {
      delete m;
    }
  }

  bool send(std::uint64_t id, const platform::SocketAddress& to, std::span<const std::uint8_t> data) {
    if (queued_.fetch_add(1) >= kTurnQueueLimit) {
      queued_.fetch_sub(1);
      return false;
    }
    auto* m = new SendMsg{id, to, {data.begin(), data.end()}};
    if (mqueue_push(mq_, kSend, m) != 0) {
      queued_.fetch_sub(1);
      delete m;
      return false;
    }
    return true;
  }

  void stop(std::uint64_t id) {
    auto* m = new std::uint64_t(id);
    if (mqueue_push(mq_, kStop, m) != 0) delete m;
  }

  void drop_sink(const std::shared_ptr<Sink>& sink) {
    std::lock_guard lock(sink->mutex);
    sink->live = false;
    sink->events = {};
  }

 private:
  struct Alloc {
    TurnWorker* worker = nullptr;
    std::uint64_t id = 0;
    std::shared_ptr<Sink> sink;
    udp_sock* us = nullptr;
    turnc* tc = nullptr;
    bool allocated = false;
    bool failed = false;
    std::vector<std::string> channels;
  };

  TurnWorker() = default;

  bool run() {
    static std::once_flag once;
    static int init_err = 0;
    std::call_once(once, [] { init_err = libre_init(); });
    if (init_err != 0) return false;
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { loop(ready); });
    if (!started.get()) {
      thread_.join();
      return false;
    }
    return true;
  }

  void loop(std::promise<bool>& ready) {
    if (re_thread_init() != 0) {
      ready.set_value(false);
      return;
    }
    if (mqueue_alloc(&mq_, &TurnWorker::on_msg, this) != 0) {
      re_thread_close();
      ready.set_value(false);
      return;
    }
    ready.set_value(true);
    re_main(nullptr);
    for (auto& [id, a] : allocs_) release(*a);
    allocs_.clear();
    // Messages still queued hold heap objects; the queue's own teardown
    // discards them without the handler, so nothing more is read here.
    mem_deref(mq_);
    re_thread_close();
  }

  static void on_msg(int kind, void* data, void* arg) {
    auto* self = static_cast<TurnWorker*>(arg);
    switch (kind) {
      case kStart: {
        std::unique_ptr<StartMsg> m(static_cast<StartMsg*>(data));
        self->open(std::move(*m));
        break;
      }
      case kSend: {
        std::unique_ptr<SendMsg> m(static_cast<SendMsg*>(data));
        self->queued_.fetch_sub(1);
        self->transmit(*m);
        break;
      }
      case kStop: {
        std::unique_ptr<std::uint64_t> id(static_cast<std::uint64_t*>(data));
        auto it = self->allocs_.find(*id);
        if (it != self->allocs_.end()) {
          self->release(*it->second);
          self->allocs_.erase(it);
        }
        break;
      }
      case kQuit:
        re_cancel();
        break;
      default:
        break;
    }
  }

  void open(StartMsg m) {
    auto a = std::make_unique<Alloc>();
    a->worker = this;
    a->id = m.id;
    a->sink = std::move(m.sink);
    auto* raw = a.get();
    allocs_[m.id] = std::move(a);
    // The server's address: a name is resolved here, on the worker, so no
    // caller waits for it.
    auto resolved = platform::resolve_ipv4(m.server.host_port);
    if (!resolved || resolved->empty()) {
      return fail(*raw, resolved ? "relay name has no address" : "cannot resolve the relay: " + resolved.error().message);
    }
    sa srv;
    if (!to_sa(resolved->front(), srv)) return fail(*raw, "bad relay address");
    sa local;
    sa_init(&local, AF_INET);
    if (int err = udp_listen(&raw->us, &local, &TurnWorker::on_udp, raw); err != 0)
      return fail(*raw, fmt::format("no UDP socket: {}", std::strerror(err)));
    udp_error_handler_set(raw->us, &TurnWorker::on_udp_error);
    int err = turnc_alloc(&raw->tc, &kStunConf, IPPROTO_UDP, raw->us, 0, &srv, m.server.username.c_str(),
                          m.server.credential.c_str(), TURN_DEFAULT_LIFETIME, &TurnWorker::on_turn, raw);
    if (err != 0) return fail(*raw, fmt::format("allocation not sent: {}", std::strerror(err)));
  }

  void transmit(const SendMsg& m) {
    auto it = allocs_.find(m.id);
    if (it == allocs_.end()) return;
    auto& a = *it->second;
    if (!a.allocated || !a.tc) return;
    sa dst;
    if (!to_sa(m.to, dst)) return;
    // A channel to each peer (up to the cap) makes its datagrams 4 bytes of
    // overhead instead of a Send indication's 36.
    auto key = m.to.to_string();
    if (a.channels.size() < kTurnChannelLimit &&
        std::find(a.channels.begin(), a.channels.end(), key) == a.channels.end()) {
      if (turnc_add_chan(a.tc, &dst, nullptr, nullptr) == 0) a.channels.push_back(key);
    }
    mbuf* mb = mbuf_alloc(kHeadroom + m.data.size());
    if (!mb) return;
    mb->pos = kHeadroom;
    mb->end = kHeadroom;
    if (mbuf_write_mem(mb, m.data.data(), m.data.size()) == 0) {
      mb->pos = kHeadroom;
      // The client's helper on the socket wraps what has room in front of
      // it (ChannelData, else a Send indication) and sends it to the relay.
      (void)udp_send(a.us, &dst, mb);  // a lost datagram is the transport's to resend
    }
    mem_deref(mb);
  }

  static void on_turn(int err, uint16_t scode, const char* reason, const sa* relay, const sa*,
                      const stun_msg*, void* arg) {
    auto& a = *static_cast<Alloc*>(arg);
    if (err != 0 || scode != 0) return a.worker->fail(a, error_text(err, scode, reason));
    if (a.allocated) return;  // a refresh that went well
    auto relayed = from_sa(relay);
    if (!relayed) return a.worker->fail(a, "the relay gave no relayed address");
    a.allocated = true;
    // Our own relayed address admits every allocation of this relay: they
    // share its address and differ only in port.
    sa perm;
    if (to_sa(*relayed, perm)) (void)turnc_add_perm(a.tc, &perm, nullptr, nullptr);
    std::lock_guard lock(a.sink->mutex);
    if (a.sink->live && a.sink->events.allocated) a.sink->events.allocated(*relayed);
  }

  static void on_udp(const sa* src, mbuf* mb, void* arg) {
    auto& a = *static_cast<Alloc*>(arg);
    if (!a.allocated || a.failed) return;
    auto from = from_sa(src);
    if (!from) return;
    std::lock_guard lock(a.sink->mutex);
    if (a.sink->live && a.sink->events.datagram)
      a.sink->events.datagram(*from, {mbuf_buf(mb), mbuf_get_left(mb)});
  }

  static void on_udp_error(int err, void* arg) {
    auto& a = *static_cast<Alloc*>(arg);
    // Only a relay that refuses before it allocated ends the attempt; once
    // allocated, the refresh tells whether the allocation still holds.
    if (!a.allocated) a.worker->fail(a, fmt::format("relay unreachable: {}", std::strerror(err)));
  }

  void fail(Alloc& a, const std::string& why) {
    if (a.failed) return;
    a.failed = true;
    a.allocated = false;
    std::lock_guard lock(a.sink->mutex);
    if (a.sink->live && a.sink->events.failed) a.sink->events.failed(why);
  }

  static void release(Alloc& a) {
    // Dropping the client releases the allocation at the relay.
    a.tc = static_cast<turnc*>(mem_deref(a.tc));
    a.us = static_cast<udp_sock*>(mem_deref(a.us));
  }

  std::thread thread_;
  mqueue* mq_ = nullptr;
  std::atomic<std::uint64_t> ids_{0};
  std::atomic<std::size_t> queued_{0};
  std::map<std::uint64_t, std::unique_ptr<Alloc>> allocs_;  // worker thread only
};

TurnAllocation::TurnAllocation(std::shared_ptr<TurnWorker> worker, std::uint64_t id, std::shared_ptr<void> sink)
    : worker_(std::move(worker)), id_(id), sink_(std::move(sink)) {}

std::shared_ptr<TurnAllocation> TurnAllocation::start(TurnServer server, TurnEvents events) {
  auto worker = TurnWorker::get();
  if (!worker) {
    if (events.failed) events.failed("the TURN client could not start");
    return nullptr;
  }
  auto id = worker->next_id();
  auto sink = std::make_shared<Sink>();
  sink->events = std::move(events);
  worker->start(id, std::move(server), sink);
  return std::make_shared<TurnAllocation>(std::move(worker), id, sink);
}

TurnAllocation::~TurnAllocation() {
  worker_->drop_sink(std::static_pointer_cast<Sink>(sink_));
  worker_->stop(id_);
}

bool TurnAllocation::send(const platform::SocketAddress& to, std::span<const std::uint8_t> data) {
  return worker_->send(id_, to, data);
}

}  // namespace kiv::net::detail
