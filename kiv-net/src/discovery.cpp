#include "discovery.hpp"

#include <algorithm>
#include <future>

#include "kiv/platform/env.hpp"

namespace kiv::net::detail {

namespace {

using Clock = std::chrono::steady_clock;
using platform::SocketAddress;

// Holds the discovery of each io_context (weakly: the endpoints that use it
// hold it), and lets the io_context's shutdown break its handlers' hold.
class DiscoveryRegistry : public asio::execution_context::service {
 public:
  using key_type = DiscoveryRegistry;
  static inline asio::execution_context::id id;
  explicit DiscoveryRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::mutex mutex;
  // By port and scope (loopback alone or not).
  std::map<std::pair<std::uint16_t, bool>, std::weak_ptr<Discovery>> current;

  void shutdown() override {
    std::vector<std::shared_ptr<Discovery>> open;
    {
      std::lock_guard lock(mutex);
      for (auto& [key, w] : current)
        if (auto d = w.lock()) open.push_back(std::move(d));
      current.clear();
    }
    for (auto& d : open) d->abandon();
  }
};

// The index of the loopback interface; 0 when there is none.
std::uint32_t loopback_interface() {
  for (auto& n : platform::network_interfaces())
    if (n.loopback) return n.index;
  return 0;
}

bool contains(const std::vector<SocketAddress>& v, const SocketAddress& a) {
  return std::find(v.begin(), v.end(), a) != v.end();
}

}  // namespace

bool local_discovery_allowed() {
  auto v = platform::get_env("KIV_LOCAL_DISCOVERY");
  return !(v && *v == "off");
}

struct Discovery::Pub {
  PublicKey id{};
  AddrsFn addrs;
  std::map<std::uint32_t, Clock::time_point> last_multicast;
  std::map<std::uint32_t, std::vector<mdns::Question>> pending;
  bool pending_armed = false;
  bool gone = false;
};

struct Discovery::Lookup {
  PublicKey id{};
  std::function<void(std::vector<Candidate>)> found;
  std::function<void()> done;
  std::vector<SocketAddress> seen;
  std::unique_ptr<asio::steady_timer> requery;
  std::unique_ptr<asio::steady_timer> end;
  bool window_over = false;
  bool ended = false;  // the token was dropped (or the discovery closed)
};

bool Discovery::Bucket::take() {
  auto now = Clock::now();
  if (now - window >= std::chrono::seconds(1)) {
    window = now;
    used = 0;
  }
  if (used >= per_second) return false;
  ++used;
  return true;
}

std::shared_ptr<Discovery> Discovery::open(asio::io_context& ctx, const DiscoveryOptions& options) {
  auto& reg = asio::use_service<DiscoveryRegistry>(static_cast<asio::execution_context&>(ctx));
  std::lock_guard lock(reg.mutex);
  auto& slot = reg.current[{options.port, options.loopback_only}];
  if (auto d = slot.lock()) return d;
  std::uint32_t only = 0;
  if (options.loopback_only) {
    only = loopback_interface();
    if (only == 0) return nullptr;
  }
  auto sock = platform::MulticastSocket::open(options.port, only);
  if (!sock) return nullptr;
  std::shared_ptr<Discovery> d(new Discovery(ctx, std::move(*sock), options));
  // Joined before anyone holds it (nothing runs on its strand yet), so it
  // hears the group from the moment it is open.
  d->refresh_interfaces();
  slot = d;
  asio::post(d->strand_, [d] { d->start_read(); });
  return d;
}

Discovery::Discovery(asio::io_context& ctx, platform::MulticastSocket sock, const DiscoveryOptions& options)
    : strand_(asio::make_strand(ctx)),
      sock_(std::move(sock)),
      desc_(std::make_unique<asio::posix::stream_descriptor>(strand_, sock_.native_handle())),
      group_(*SocketAddress::parse(std::string(mdns::kGroup) + ":" + std::to_string(options.port))),
      options_(options),
      rxbuf_(mdns::kMaxMessage + 1) {}

Discovery::~Discovery() {
  if (desc_) desc_->release();
}

void Discovery::abandon() {
  closed_ = true;
  if (desc_) {
    desc_->release();
    desc_.reset();
  }
  sock_.close();
  trace_timer_.reset();
  for (auto& l : lookups_) {
    l->ended = true;
    l->requery.reset();
    l->end.reset();
  }
  lookups_.clear();
  pubs_.clear();
}

// ---- receiving -----------------------------------------------------------------------

void Discovery::start_read() {
  if (closed_ || !desc_) return;
  desc_->async_wait(asio::posix::stream_descriptor::wait_read,
                    [w = weak_from_this()](const asio::error_code& ec) {
                      auto self = w.lock();
                      if (!self || ec || self->closed_) return;
                      self->on_readable();
                    });
}

void Discovery::on_readable() {
  for (int n = 0; n < 64 && sock_.is_open(); ++n) {
    auto r = sock_.receive(rxbuf_);
    if (!r) break;
    // Beyond the rates, datagrams are read and dropped unlooked at.
    if (!incoming_.admit(r->from, Clock::now())) continue;
    if (r->truncated || r->size > mdns::kMaxMessage) continue;
    on_datagram({rxbuf_.data(), r->size}, *r);
  }
  trace_over_rate();
  start_read();
}

void Discovery::trace_over_rate() {
  if (closed_) return;
  // Datagrams turned away are counted in the host trace; the count of a
  // flood that stops within its minute is written when the minute is up.
  auto& trace = host_trace();
  trace.flush(Clock::now());
  auto due = trace.due();
  if (!due || trace_timer_) return;
  trace_timer_ = std::make_unique<asio::steady_timer>(strand_, *due);
  trace_timer_->async_wait([w = weak_from_this()](const asio::error_code& ec) {
    auto self = w.lock();
    if (!self || ec || self->closed_) return;
    self->trace_timer_.reset();
    self->trace_over_rate();
  });
}

void Discovery::on_datagram(std::span<const std::uint8_t> data, const platform::MulticastReceived& info) {
  auto m = mdns::parse(data);
  if (!m) return;
  if (m->response) {
    // Answers come from the port of multicast DNS; anything else is not one.
    if (info.from.port() == options_.port) on_response(*m, info.from);
  } else {
    on_query(*m, info);
  }
}

void Discovery::on_query(const mdns::Message& m, const platform::MulticastReceived& info) {
  if (m.questions.empty() || pubs_.empty()) return;
  refresh_interfaces();
  const bool legacy = info.from.port() != options_.port;
  const bool direct = legacy || !info.to_group ||
                      std::any_of(m.questions.begin(), m.questions.end(),
                                  [](const mdns::Question& q) { return q.unicast_response; });
  if (direct) {
    // A query sent to us alone may come from anywhere: only hosts on the
    // link it came in on are answered (what crosses a router is not local).
    if (!info.to_group) {
      auto it = std::find_if(ifaces_.begin(), ifaces_.end(),
                             [&](const platform::NetworkInterface& i) { return i.index == info.interface_index; });
      if (it == ifaces_.end() || !it->on_link(info.from)) return;
    }
    std::vector<mdns::Publication> on_link;
    for (auto& p : pubs_) {
      if (on_link.size() >= mdns::kMaxFound) break;
      on_link.push_back(publication_on(p->id, p->addrs(), info.interface_index));
    }
    mdns::ResponseFor what{m.questions, legacy ? std::optional<std::uint16_t>(m.id) : std::nullopt,
                           mdns::kTtl};
    auto msg = mdns::build_response(on_link, what);
    if (!msg || !unicast_.take()) return;
    (void)sock_.send(info.from, *msg, info.interface_index);  // lost like any datagram
    return;
  }
  for (auto& p : pubs_) multicast_answer(p, info.interface_index, m.questions);
}

void Discovery::multicast_answer(const std::shared_ptr<Pub>& pub, std::uint32_t iface,
                                 const std::vector<mdns::Question>& questions) {
  auto one = publication_on(pub->id, pub->addrs(), iface);
  auto msg = mdns::build_response({&one, 1}, {questions, std::nullopt, mdns::kTtl});
  if (!msg) return;  // nothing asked concerns this endpoint
  auto now = Clock::now();
  auto last = pub->last_multicast.find(iface);
  if (last == pub->last_multicast.end() || now - last->second >= kMulticastGap) {
    send_multicast(iface, *msg);
    pub->last_multicast[iface] = now;
    return;
  }
  // Answered on this link less than a second ago: answer again when the
  // second is over, with every question asked meanwhile.
  auto& waiting = pub->pending[iface];
  for (auto& q : questions)
    if (std::find(waiting.begin(), waiting.end(), q) == waiting.end() && waiting.size() < 16) waiting.push_back(q);
  if (pub->pending_armed) return;
  pub->pending_armed = true;
  auto timer = std::make_shared<asio::steady_timer>(strand_, last->second + kMulticastGap);
  timer->async_wait([self = shared_from_this(), pub, timer](const asio::error_code& ec) {
    pub->pending_armed = false;
    if (ec || self->closed_ || pub->gone) return;
    auto pending = std::move(pub->pending);
    pub->pending.clear();
    for (auto& [i, qs] : pending) self->multicast_answer(pub, i, qs);
  });
}

void Discovery::on_response(const mdns::Message& m, const SocketAddress& from) {
  auto now = Clock::now();
  for (auto& f : m.found) {
    // Ranked before the cache takes them in: a dial's own proof counts.
    std::vector<Candidate> heard;
    if (f.ttl != 0)
      for (auto& a : f.addrs) heard.push_back({a, host_of(from), cache_.rank_of(f.id, a, from)});
    cache_.heard(f.id, f.addrs, from, f.ttl, now);
    if (heard.empty()) continue;
    // Answers from an address's own host first.
    std::stable_sort(heard.begin(), heard.end(),
                     [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
    for (auto& l : lookups_)
      if (l->id == f.id) deliver(*l, heard);
  }
}

// ---- sending ---------------------------------------------------------------------------

void Discovery::refresh_interfaces() {
  auto now = Clock::now();
  if (!ifaces_.empty() && now - ifaces_read_ < std::chrono::seconds(1)) return;
  ifaces_read_ = now;
  ifaces_.clear();
  for (auto& n : platform::network_interfaces()) {
    if (options_.loopback_only ? !n.loopback : (n.loopback || !n.multicast)) continue;
    bool has_v4 = std::any_of(n.addresses.begin(), n.addresses.end(), [](const SocketAddress& a) {
      return a.family() == platform::AddressFamily::ipv4;
    });
    if (!has_v4 || n.index == 0) continue;
    if (!sock_.join(group_, n.index)) continue;
    ifaces_.push_back(n);
  }
}

mdns::Publication Discovery::publication_on(const PublicKey& id, const std::vector<SocketAddress>& addrs,
                                            std::uint32_t iface) const {
  mdns::Publication p{id, {}};
  const platform::NetworkInterface* link = nullptr;
  for (auto& i : ifaces_)
    if (i.index == iface) link = &i;
  for (auto& a : addrs) {
    if (link != nullptr) {
      bool on_link = std::any_of(link->addresses.begin(), link->addresses.end(),
                                 [&](const SocketAddress& b) { return a.same_host(b); });
      if (!on_link) continue;
    } else if (a.is_loopback() != options_.loopback_only) {
      continue;
    }
    if (p.addrs.size() < mdns::kMaxAddrs) p.addrs.push_back(a);
  }
  return p;
}

void Discovery::send_multicast(std::uint32_t iface, const Bytes& msg) {
  (void)sock_.send(group_, msg, iface);  // lost like any datagram; queries and announcements repeat
}

void Discovery::announce(Pub& pub, const std::vector<SocketAddress>& addrs, std::uint32_t ttl) {
  refresh_interfaces();
  auto now = Clock::now();
  for (auto& i : ifaces_) {
    auto one = publication_on(pub.id, addrs, i.index);
    if (one.addrs.empty()) continue;
    auto msg = mdns::build_response({&one, 1}, {{}, std::nullopt, ttl});
    if (!msg) continue;
    send_multicast(i.index, *msg);
    pub.last_multicast[i.index] = now;
  }
}

void Discovery::query(const PublicKey& id) {
  auto now = Clock::now();
  auto last = last_query_.find(id);
  // Several lookups of one id share their queries.
  if (last != last_query_.end() && now - last->second < kRequeryAfter - std::chrono::milliseconds(100)) return;
  if (last_query_.size() >= kMaxCachedIds)
    std::erase_if(last_query_, [&](const auto& kv) { return now - kv.second > kLookupWindow; });
  last_query_[id] = now;
  refresh_interfaces();
  auto msg = mdns::build_query({&id, 1});
  if (msg.empty()) return;
  for (auto& i : ifaces_) send_multicast(i.index, msg);
}

// ---- publications and lookups --------------------------------------------------------------

std::shared_ptr<void> Discovery::publish(const PublicKey& id, AddrsFn addrs) {
  auto pub = std::make_shared<Pub>();
  pub->id = id;
  pub->addrs = std::move(addrs);
  asio::post(strand_, [self = shared_from_this(), pub] {
    if (self->closed_) return;
    self->pubs_.push_back(pub);
    self->announce(*pub, pub->addrs(), mdns::kTtl);
    // Announced twice: the first may be lost.
    auto timer = std::make_shared<asio::steady_timer>(self->strand_, kAnnounceGap);
    timer->async_wait([self, pub, timer](const asio::error_code& ec) {
      if (!ec && !self->closed_ && !pub->gone) self->announce(*pub, pub->addrs(), mdns::kTtl);
    });
  });
  // The token: dropping it says goodbye (on the strand, keeping the
  // discovery alive until it is sent). The addresses are taken now, while
  // their owner (an endpoint that is closing) still answers.
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), pub](void*) {
    asio::post(self->strand_, [self, pub, last = pub->addrs()] {
      if (pub->gone) return;
      pub->gone = true;
      std::erase(self->pubs_, pub);
      if (!self->closed_) self->announce(*pub, last, 0);
    });
  });
}

std::shared_ptr<void> Discovery::lookup(const PublicKey& id, std::function<void(std::vector<Candidate>)> found,
                                        std::function<void()> done) {
  auto l = std::make_shared<Lookup>();
  l->id = id;
  l->found = std::move(found);
  l->done = std::move(done);
  asio::post(strand_, [self = shared_from_this(), l] {
    if (l->ended) return;
    if (self->closed_) return self->window_over(l);
    self->lookups_.push_back(l);
    self->deliver(*l, self->cache_.candidates(l->id, Clock::now()));
    if (l->ended) return;
    self->query(l->id);
    l->requery = std::make_unique<asio::steady_timer>(self->strand_, kRequeryAfter);
    l->requery->async_wait([self, l](const asio::error_code& ec) {
      if (!ec && !l->ended && !self->closed_) self->query(l->id);
    });
    l->end = std::make_unique<asio::steady_timer>(self->strand_, kLookupWindow);
    l->end->async_wait([self, l](const asio::error_code& ec) {
      if (!ec && !l->ended) self->window_over(l);
    });
  });
  return std::shared_ptr<void>(nullptr, [self = shared_from_this(), l](void*) {
    asio::post(self->strand_, [self, l] {
      if (l->ended) return;
      l->ended = true;
      std::erase(self->lookups_, l);
      if (l->requery) l->requery->cancel();
      if (l->end) l->end->cancel();
    });
  });
}

void Discovery::confirmed(const PublicKey& id, const SocketAddress& addr) {
  asio::post(strand_, [self = shared_from_this(), id, addr] { self->cache_.confirm(id, addr); });
}

void Discovery::failed(const PublicKey& id, const SocketAddress& addr) {
  asio::post(strand_, [self = shared_from_this(), id, addr] { self->cache_.forget(id, addr); });
}

std::vector<SocketAddress> Discovery::cached_addrs(const PublicKey& id) {
  std::promise<std::vector<SocketAddress>> answer;
  auto got = answer.get_future();
  asio::post(strand_, [self = shared_from_this(), id, &answer] {
    std::vector<SocketAddress> out;
    for (auto& c : self->cache_.candidates(id, Clock::now())) out.push_back(c.addr);
    answer.set_value(std::move(out));
  });
  return got.get();
}

void Discovery::window_over(const std::shared_ptr<Lookup>& l) {
  if (l->ended || l->window_over) return;
  l->window_over = true;
  if (l->requery) l->requery->cancel();
  if (closed_) {
    l->ended = true;
    std::erase(lookups_, l);
  }
  // The lookup goes on listening until its token is dropped.
  if (l->done) l->done();
}

void Discovery::deliver(Lookup& l, const std::vector<Candidate>& candidates) {
  if (l.ended) return;
  std::vector<Candidate> fresh;
  for (auto& c : candidates) {
    if (contains(l.seen, c.addr) || l.seen.size() >= kMaxLookupAddrs) continue;
    l.seen.push_back(c.addr);
    fresh.push_back(c);
  }
  if (!fresh.empty() && l.found) l.found(std::move(fresh));
}

}  // namespace kiv::net::detail
