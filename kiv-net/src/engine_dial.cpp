// The dial race: every address of a peer tried in turn, a stagger apart,
// best first, with discovery asked when the addresses run out; the first
// connection that completes wins.
#include "engine.hpp"

#include <algorithm>

namespace kiv::net::detail {


DialRace::DialRace(std::shared_ptr<EndpointImpl> ep, DialOp op, std::string alpn, const PublicKey& id)
    : ep_(std::move(ep)),
      op_(std::move(op)),
      alpn_(std::move(alpn)),
      id_(id),
      stagger_(ep_->strand),
      relay_timer_(ep_->strand) {}

void DialRace::start(const EndpointAddr& addr) {
  std::vector<platform::SocketAddress> direct;
  for (auto& t : addr.addrs) {
    if (auto* ip = std::get_if<IpAddr>(&t)) {
      if (auto a = platform::SocketAddress::parse(ip->addr)) direct.push_back(*a);
    } else if (auto* relay = std::get_if<RelayAddr>(&t)) {
      add_relayed(*relay);
    }
  }
  add_given(direct);
  if (waiting_.empty() && attempts_.empty() && relayed_.empty()) {
    // No direct address and no relay to use: find the endpoint by its id.
    by_lookup_ = true;
    if (ep_->use_local_directory) add_given(local_lookup(id_));
  }
  // Direct paths first: relayed attempts follow after a delay, or at once
  // when there is no direct attempt to wait for.
  if (!relayed_.empty()) {
    if (waiting_.empty() && attempts_.empty())
      start_relayed();
    else
      arm_relayed();
  }
  check_end();
}

void DialRace::add_relayed(const RelayAddr& relay) {
  // "<url>#<relayed ip:port>": reachable from our own allocation on the
  // same relay only.
  auto hash = relay.url.rfind('#');
  if (hash == std::string::npos) {
    relay_skipped_ = "a Relay entry without a relayed address";
    return;
  }
  auto url = relay.url.substr(0, hash);
  auto target = platform::SocketAddress::parse(relay.url.substr(hash + 1));
  if (!target) {
    relay_skipped_ = "a Relay entry without a relayed address";
    return;
  }
  auto transport = ep_->relay_transport_for(url);
  if (!transport) {
    relay_skipped_ = "relay " + url + " is not in this node's relay map";
    return;
  }
  auto* r = ep_->relay_of(*transport);
  if (!r->relayed) {
    relay_skipped_ = "no allocation on relay " + url + (r->last_line.empty() ? "" : " (" + r->last_line + ")");
    return;
  }
  if (r->relayed->family() != target->family()) return;
  for (auto& [t, a] : relayed_)
    if (t == *transport && a == *target) return;
  if (relayed_.size() < kMaxRelayCandidates) relayed_.emplace_back(*transport, *target);
}

void DialRace::arm_relayed() {
  if (relay_armed_ || finished_) return;
  relay_armed_ = true;
  relay_timer_.expires_after(kRelayDialDelay);
  relay_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec || self->finished_) return;
    self->start_relayed();
    self->check_end();
  });
}

void DialRace::start_relayed() {
  auto list = std::move(relayed_);
  relayed_.clear();
  relay_timer_.cancel();
  for (auto& [transport, target] : list) {
    if (finished_) return;
    if (!ep_->transport_open(transport)) {
      last_error_ = "relay allocation lost";
      continue;
    }
    seen_.push_back(target);
    launch(transport, target);
  }
}

bool DialRace::before(const Waiting& a, const Waiting& b) {
  if (a.candidate.rank != b.candidate.rank) return a.candidate.rank < b.candidate.rank;
  if (a.turn != b.turn) return a.turn < b.turn;
  return a.seq < b.seq;
}

void DialRace::add_given(const std::vector<platform::SocketAddress>& addrs) {
  std::vector<Candidate> given;
  for (auto& a : addrs) given.push_back({a, {}, CandidateRank::given});
  add(given);
}

void DialRace::add(const std::vector<Candidate>& candidates) {
  if (finished_) return;
  for (auto& c : candidates) {
    if (seen_.size() >= kMaxDialAddrs) break;
    if (std::find(seen_.begin(), seen_.end(), c.addr) != seen_.end()) continue;
    seen_.push_back(c.addr);
    auto sock = ep_->socket_for(c.addr);
    if (!sock) continue;
    Waiting w{*sock, c, turns_[c.source.to_string()]++, arrivals_++};
    waiting_.insert(std::upper_bound(waiting_.begin(), waiting_.end(), w, before), std::move(w));
    if (waiting_.size() > kMaxDialWaiting) waiting_.pop_back();
  }
  if (attempts_.empty() && !stagger_armed_) start_next();
}

void DialRace::start_next() {
  while (!finished_ && !waiting_.empty()) {
    auto sock = waiting_.front().sock;
    auto target = waiting_.front().candidate.addr;
    waiting_.erase(waiting_.begin());
    if (ep_->closed) return fail("endpoint closed");
    if (launch(sock, target)) break;
  }
  arm_stagger();
}

bool DialRace::launch(std::size_t sock, const platform::SocketAddress& target) {
  if (ep_->closed) {
    fail("endpoint closed");
    return false;
  }
  if (ep_->limited_count >= kMaxConnections) {
    last_error_ = "too many connections";
    return false;
  }
  auto c = std::make_shared<ConnImpl>(ep_, sock, target, false);
  if (!c->init_client(alpn_, id_)) {
    for (auto& k : c->cids) ep_->drop_cid(k, c.get());
    last_error_ = "connection set-up failed";
    return false;
  }
  ep_->conns.push_back(c);
  ep_->conn_count.store(ep_->conns.size());
  ep_->count_limited(c.get());
  c->race = shared_from_this();
  attempts_.push_back(c);
  c->after_io();
  return true;
}

void DialRace::arm_stagger() {
  if (finished_ || stagger_armed_ || waiting_.empty()) return;
  stagger_armed_ = true;
  stagger_.expires_after(kDialStagger);
  stagger_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    self->stagger_armed_ = false;
    if (ec || self->finished_) return;
    // An attempt that hears from its peer is likely to complete: give it a
    // moment before knocking at another address of (most likely) the same
    // endpoint.
    auto now = std::chrono::steady_clock::now();
    bool hopeful = std::any_of(self->attempts_.begin(), self->attempts_.end(), [&](auto& c) {
      return c->heard && now - c->started < kDialHoldBack;
    });
    if (hopeful) return self->arm_stagger();
    self->start_next();
    self->check_end();
  });
}

void DialRace::on_established(const std::shared_ptr<ConnImpl>& c) {
  std::erase(attempts_, c);
  if (ep_->discovery) ep_->discovery->confirmed(id_, c->remote);
  if (finished_) {
    c->close_app(0, "", {NetError::Kind::LocallyClosed, 0, {}});
    return;
  }
  finished_ = true;
  Connection conn;
  conn.handle_ = std::make_shared<ConnHandle>(c);
  c->handed_out = true;
  op_->complete(std::move(conn));
  // The losers are closed once the winner's handshake has been handled.
  asio::post(ep_->strand, [self = shared_from_this()] { self->settle(); });
}

void DialRace::on_failed(ConnImpl* c, const NetError& e) {
  std::erase_if(attempts_, [c](auto& p) { return p.get() == c; });
  // No answer there, or another key: discovery lets the address go (an
  // attempt this side ended says nothing about the address).
  const bool ours = e.kind == NetError::Kind::LocallyClosed || e.kind == NetError::Kind::Cancelled ||
                    e.kind == NetError::Kind::EndpointClosed;
  if (ep_->discovery && !ours) ep_->discovery->failed(id_, c->remote);
  // A relayed handshake that heard nothing may mean the relay forgot our
  // allocation: have it checked rather than wait for the next turn.
  if (e.kind == NetError::Kind::TimedOut) ep_->relay_check(c->sock);
  if (finished_) return;
  last_error_ = e.message();
  // The next address goes at once; the closing attempt is left to finish
  // its own work first.
  asio::post(ep_->strand, [self = shared_from_this()] {
    if (self->finished_) return;
    if (self->attempts_.empty()) self->start_next();
    self->check_end();
  });
}

void DialRace::start_discovery() {
  discovery_tried_ = true;
  if (!ep_->discovery) return;
  lookup_running_ = true;
  auto strand = ep_->strand;
  std::weak_ptr<DialRace> w = shared_from_this();
  lookup_ = ep_->discovery->lookup(
      id_,
      [w, strand](std::vector<Candidate> found) {
        asio::post(strand, [w, found = std::move(found)] {
          if (auto self = w.lock()) self->add(found);
        });
      },
      [w, strand] {
        asio::post(strand, [w] {
          auto self = w.lock();
          if (!self) return;
          self->lookup_running_ = false;
          self->check_end();
        });
      });
}

void DialRace::check_end() {
  if (finished_ || !attempts_.empty() || !waiting_.empty() || lookup_running_) return;
  // Every direct attempt failed: the relayed ones need not wait.
  if (!relayed_.empty()) {
    start_relayed();
    if (!attempts_.empty() || finished_) return;
  }
  if (by_lookup_ && !discovery_tried_) {
    start_discovery();
    if (lookup_running_) return;
  }
  if (seen_.empty() || last_error_.empty()) {
    std::string why = "no address found for endpoint " + key_hex(id_);
    if (!relay_skipped_.empty()) why += " (" + relay_skipped_ + ")";
    return fail(std::move(why));
  }
  fail(last_error_);
}

void DialRace::fail(std::string why) {
  if (finished_) return;
  finished_ = true;
  op_->complete(std::unexpected(EndpointError{EndpointError::Kind::Connect, std::move(why)}));
  settle();
}

void DialRace::cancel() {
  finished_ = true;
  settle();
}

void DialRace::settle() {
  auto keep = shared_from_this();  // the endpoint's list may hold the last reference
  finished_ = true;
  lookup_.reset();
  stagger_.cancel();
  relay_timer_.cancel();
  relayed_.clear();
  waiting_.clear();
  auto list = std::move(attempts_);
  attempts_.clear();
  for (auto& c : list) {
    c->race.reset();
    if (alive(c->state)) c->close_app(0, "", {NetError::Kind::Cancelled, 0, {}});
    c->remove();
  }
  ep_->forget(this);
}

void DialRace::abandon() {
  finished_ = true;
  lookup_.reset();
  relayed_.clear();
  waiting_.clear();
  attempts_.clear();
}

}  // namespace kiv::net::detail
