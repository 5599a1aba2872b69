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
// The allocation check reads the relay's answers before the client does
// (the socket's helpers see a datagram from the lowest layer up; the client
// sits at layer 0), takes those to its own requests and leaves the rest.
constexpr int kCheckLayer = -1;
// Challenges (401, 438) one check answers before it gives up.
constexpr int kCheckChallenges = 2;

enum Msg : int { kStart = 1, kSend = 2, kStop = 3, kQuit = 4, kCheck = 5 };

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
  std::chrono::milliseconds check_every{};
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

// A failure to send that says nothing about the relay: the check is tried
// again at its next turn.
bool local_hitch(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ENOMEM; }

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

  void start(std::uint64_t id, TurnServer server, std::shared_ptr<Sink> sink, std::chrono::milliseconds check_every) {
    auto* m = new StartMsg{id, std::move(server), std::move(sink), check_every};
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

  void ask_check(std::uint64_t id) {
    auto* m = new std::uint64_t(id);
    if (mqueue_push(mq_, kCheck, m) != 0) delete m;
  }

  void drop_sink(const std::shared_ptr<Sink>& sink) {
    std::lock_guard lock(sink->mutex);
    sink->live = false;
    sink->events = {};
  }

 private:
  struct Alloc {
    Alloc() { tmr_init(&check_tmr); }
    TurnWorker* worker = nullptr;
    std::uint64_t id = 0;
    std::shared_ptr<Sink> sink;
    udp_sock* us = nullptr;
    turnc* tc = nullptr;
    bool allocated = false;
    bool failed = false;
    std::vector<std::string> channels;
    // The allocation check: its own transactions, read off the socket
    // ahead of the client, and the long-term key it learnt from the relay's
    // challenge (kept for the checks that follow).
    sa srv{};
    std::string username;
    std::string credential;
    std::chrono::milliseconds check_every{};
    tmr check_tmr{};
    stun* check_stun = nullptr;
    udp_helper* check_uh = nullptr;
    stun_ctrans* check_ct = nullptr;
    std::string realm;
    std::string nonce;
    std::uint8_t key[MD5_SIZE]{};
    int challenges = 0;
    std::uint64_t passed_at = 0;  // when a check last passed (ms, the loop's clock); 0: never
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
      case kCheck: {
        std::unique_ptr<std::uint64_t> id(static_cast<std::uint64_t*>(data));
        auto it = self->allocs_.find(*id);
        if (it != self->allocs_.end()) self->check(*it->second, true);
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
    raw->username = m.server.username;
    raw->credential = m.server.credential;
    raw->check_every = m.check_every;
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
    raw->srv = srv;
    if (int err = stun_alloc(&raw->check_stun, &kStunConf, nullptr, nullptr); err != 0)
      return fail(*raw, fmt::format("no allocation check: {}", std::strerror(err)));
    if (int err = udp_register_helper(&raw->check_uh, raw->us, kCheckLayer, nullptr, &TurnWorker::on_check_udp, raw);
        err != 0)
      return fail(*raw, fmt::format("no allocation check: {}", std::strerror(err)));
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
    // After the allocation, an error of the client's own refresh of it, of
    // its permission or of a channel means the relay no longer holds it.
    if (err != 0 || scode != 0)
      return a.worker->fail(a, (a.allocated ? "allocation lost: " : "") + error_text(err, scode, reason));
    if (a.allocated) return;  // a refresh that went well
    auto relayed = from_sa(relay);
    if (!relayed) return a.worker->fail(a, "the relay gave no relayed address");
    a.allocated = true;
    // Our own relayed address admits every allocation of this relay: they
    // share its address and differ only in port.
    sa perm;
    if (to_sa(*relayed, perm)) (void)turnc_add_perm(a.tc, &perm, nullptr, nullptr);
    a.worker->arm_check(a);
    std::lock_guard lock(a.sink->mutex);
    if (a.sink->live && a.sink->events.allocated) a.sink->events.allocated(*relayed);
  }

  // ---- the allocation check ----

  void arm_check(Alloc& a) {
    tmr_start(&a.check_tmr, static_cast<std::uint64_t>(a.check_every.count()), &TurnWorker::on_check_timer, &a);
  }

  static void on_check_timer(void* arg) {
    auto& a = *static_cast<Alloc*>(arg);
    a.worker->check(a, false);
  }

  // `asked`: by the owner, not by the timer; one that passed a moment ago
  // answers it.
  void check(Alloc& a, bool asked) {
    if (!a.allocated || a.failed || a.check_ct) return;
    if (asked && a.passed_at != 0 &&
        tmr_jiffies() - a.passed_at < static_cast<std::uint64_t>(kTurnCheckGap.count()))
      return;
    tmr_cancel(&a.check_tmr);
    a.challenges = 0;
    send_check(a);
  }

  // A Refresh of the allocation for the lifetime it was asked with: what the
  // client itself sends at its refresh, so a passing check changes nothing
  // but the time the allocation has left.
  void send_check(Alloc& a) {
    std::uint32_t lifetime = TURN_DEFAULT_LIFETIME;
    const bool keyed = !a.realm.empty();
    int err = stun_request(&a.check_ct, a.check_stun, IPPROTO_UDP, a.us, &a.srv, 0, STUN_METHOD_REFRESH,
                           keyed ? a.key : nullptr, sizeof(a.key), false, &TurnWorker::on_check_answer, &a, 4,
                           STUN_ATTR_LIFETIME, &lifetime, STUN_ATTR_USERNAME, keyed ? a.username.c_str() : nullptr,
                           STUN_ATTR_REALM, keyed ? a.realm.c_str() : nullptr, STUN_ATTR_NONCE,
                           keyed ? a.nonce.c_str() : nullptr);
    if (err != 0) checked(a, err, 0, nullptr, nullptr);
  }

  static void on_check_answer(int err, std::uint16_t scode, const char* reason, const stun_msg* msg, void* arg) {
    auto& a = *static_cast<Alloc*>(arg);
    a.worker->checked(a, err, scode, reason, msg);
  }

  void checked(Alloc& a, int err, std::uint16_t scode, const char* reason, const stun_msg* msg) {
    if (!a.allocated || a.failed) return;
    if (err == 0 && (scode == 401 || scode == 438) && a.challenges < kCheckChallenges) {
      ++a.challenges;
      if (take_challenge(a, msg)) return send_check(a);
    }
    if (err == 0 && scode == 0) {
      a.passed_at = tmr_jiffies();
      return arm_check(a);
    }
    if (scode == 0 && local_hitch(err)) return arm_check(a);
    // 437: the relay holds no allocation for us (it restarted, or let it
    // expire); no answer: the relay is gone. Either way it is lost.
    fail(a, "allocation lost: " + error_text(err, scode, reason));
  }

  // The realm and nonce of a challenge, and the long-term key they give.
  static bool take_challenge(Alloc& a, const stun_msg* msg) {
    auto* realm = msg ? stun_msg_attr(msg, STUN_ATTR_REALM) : nullptr;
    auto* nonce = msg ? stun_msg_attr(msg, STUN_ATTR_NONCE) : nullptr;
    if (!realm || !nonce || !realm->v.realm || !nonce->v.nonce) return false;
    a.realm = realm->v.realm;
    a.nonce = nonce->v.nonce;
    return md5_printf(a.key, "%s:%s:%s", a.username.c_str(), a.realm.c_str(), a.credential.c_str()) == 0;
  }

  // The relay's answers to the check's own requests; everything else goes
  // on to the client untouched.
  static bool on_check_udp(sa* src, mbuf* mb, void* arg) {
    auto& a = *static_cast<Alloc*>(arg);
    if (!a.check_ct || !sa_cmp(&a.srv, src, SA_ALL)) return false;
    // A STUN message starts with two zero bits; ChannelData does not.
    if (mbuf_get_left(mb) < 20 || (mbuf_buf(mb)[0] & 0xC0) != 0) return false;
    const std::size_t pos = mb->pos;
    stun_msg* msg = nullptr;
    stun_unknown_attr ua{};
    if (stun_msg_decode(&msg, mb, &ua) != 0) {
      mb->pos = pos;
      return false;
    }
    bool ours = false;
    const auto cls = stun_msg_class(msg);
    if ((cls == STUN_CLASS_SUCCESS_RESP || cls == STUN_CLASS_ERROR_RESP) && stun_msg_method(msg) == STUN_METHOD_REFRESH)
      ours = stun_ctrans_recv(a.check_stun, msg, &ua) != ENOENT;
    mem_deref(msg);
    if (!ours) mb->pos = pos;
    return ours;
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
    tmr_cancel(&a.check_tmr);
    a.check_ct = static_cast<stun_ctrans*>(mem_deref(a.check_ct));
    std::lock_guard lock(a.sink->mutex);
    if (a.sink->live && a.sink->events.failed) a.sink->events.failed(why);
  }

  static void release(Alloc& a) {
    tmr_cancel(&a.check_tmr);
    a.check_ct = static_cast<stun_ctrans*>(mem_deref(a.check_ct));
    a.check_uh = static_cast<udp_helper*>(mem_deref(a.check_uh));
    a.check_stun = static_cast<stun*>(mem_deref(a.check_stun));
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

std::shared_ptr<TurnAllocation> TurnAllocation::start(TurnServer server, TurnEvents events,
                                                     std::chrono::milliseconds check_every) {
  auto worker = TurnWorker::get();
  if (!worker) {
    if (events.failed) events.failed("the TURN client could not start");
    return nullptr;
  }
  auto id = worker->next_id();
  auto sink = std::make_shared<Sink>();
  sink->events = std::move(events);
  worker->start(id, std::move(server), sink, check_every);
  return std::make_shared<TurnAllocation>(std::move(worker), id, sink);
}

TurnAllocation::~TurnAllocation() {
  worker_->drop_sink(std::static_pointer_cast<Sink>(sink_));
  worker_->stop(id_);
}

bool TurnAllocation::send(const platform::SocketAddress& to, std::span<const std::uint8_t> data) {
  return worker_->send(id_, to, data);
}

void TurnAllocation::check() { worker_->ask_check(id_); }

}  // namespace kiv::net::detail
