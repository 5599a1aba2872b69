// One stream of a connection: its buffered bytes, their flow-control
// credit, and the reads and writes waiting on them.
#include "engine.hpp"

#include <algorithm>

namespace kiv::net::detail {


// Queues the read behind earlier ones and lets pump answer it: at once if bytes, an end or an
// error are already there, otherwise when a later pump finds them.
void StreamImpl::read(OpPtr<Result<std::optional<Bytes>>> op) {
  readers.push_back(std::move(op));
  pump();
}

// Offsets count bytes since the stream began: txq holds tx_base up to tx_end, and tx_sent lies
// between them. With tx_end at 100, a write of 50 bytes gets the end 150 and completes once
// tx_sent reaches 150. An empty write with `fin` adds no bytes and waits for the fin alone.
void StreamImpl::write(Bytes data, bool fin, OpPtr<Result<void>> op) {
  if (tx_err) return op->complete(std::unexpected(*tx_err));
  if (fin_requested) return op->complete(std::unexpected(NetError{NetError::Kind::StreamFinished, 0, {}}));
  if (transport_closed || !alive(conn->state))
    return op->complete(std::unexpected(
        conn->close_error.value_or(NetError{NetError::Kind::StreamStopped, 0, {}})));
  if (data.empty() && !fin) return op->complete({});
  std::uint64_t start = tx_end;
  if (!data.empty()) {
    tx_end += data.size();
    txq.push_back(std::move(data));
  }
  if (fin) fin_requested = true;
  writes.push_back({op, tx_end, fin});
  // A cancelled write takes back the bytes the transport has not taken yet
  // when it is the last one queued; earlier bytes stay sent.
  op->set_on_cancel([w = weak_from_this(), raw = op.get(), start] {
    // Later writes have their end offsets counted on top of this one, so only the newest write can
    // be withdrawn; cancelling an older one leaves its bytes queued.
    auto s = w.lock();
    if (!s || s->writes.empty() || s->writes.back().op.get() != raw) return;
    auto pw = s->writes.back();
    s->writes.pop_back();
    // For a write covering 100 to 150 with tx_sent at 120, keep_to is 120: the last chunk shrinks
    // from 50 bytes to 20 and tx_end falls back to 120. With tx_sent at 80, keep_to is 100 and the
    // whole chunk is given up.
    std::uint64_t keep_to = std::max(s->tx_sent, start);
    if (keep_to < s->tx_end && !s->txq.empty()) {
      auto& last = s->txq.back();
      std::uint64_t last_start = s->tx_end - last.size();
      if (keep_to >= last_start) {
        last.resize(keep_to - last_start);
        if (last.empty() && s->txq.size() > 1) s->txq.pop_back();
        s->tx_end = keep_to;
      }
    }
    // Withdrawing a fin the transport has not taken opens the stream to further writes again.
    if (pw.fin && !s->fin_sent) s->fin_requested = false;
  });
  // The flag keeps the stream from entering sendq a second time while it is still queued there.
  if (!in_sendq) {
    in_sendq = true;
    conn->sendq.push_back(shared_from_this());
  }
  conn->schedule_write();
}

void StreamImpl::reset(std::uint64_t code) {
  if (transport_closed || !alive(conn->state) || fin_sent || tx_err) return;
  ngtcp2_conn_shutdown_stream_write(conn->conn, id, code);
  tx_err = NetError{NetError::Kind::StreamFinished, code, "reset locally"};
  txq.clear();
  tx_base = tx_sent = tx_end;
  pump();
  conn->schedule_write();
}

// Unread bytes still hold connection-wide credit, which is handed back before they are dropped so
// that other streams do not run short. rx_buffered has to be zero before pump runs, because pump
// prefers buffered bytes to rx_err.
void StreamImpl::stop(std::uint64_t code) {
  if (transport_closed || !alive(conn->state) || rx_fin || rx_err) return;
  ngtcp2_conn_shutdown_stream_read(conn->conn, id, code);
  if (rx_buffered > 0) conn->give_data_credit(rx_buffered);
  rx.clear();
  rx_buffered = 0;
  rx_front_off = 0;
  rx_err = NetError{NetError::Kind::StreamStopped, code, "stopped locally"};
  pump();
  conn->schedule_write();
}

// A stream whose fin was requested still sends what it has queued; one without a fin is reset. The
// receiving side is stopped in both cases.
void StreamImpl::handle_dropped() {
  if (!fin_requested) reset(0);
  stop(0);
}

// Serves waiting reads, then waiting writes, each in queue order, until the front one has to wait.
// A read gets buffered bytes before the end or an error, so nothing that arrived earlier is hidden
// by them.
void StreamImpl::pump() {
  while (!readers.empty()) {
    auto& r = readers.front();
    // A read that is already done, such as a cancelled one, leaves without consuming bytes; they
    // go to the next reader.
    if (r->done()) {
      readers.pop_front();
      continue;
    }
    if (rx_buffered > 0) {
      Bytes out;
      auto& front = rx.front();
      // An untouched chunk that fits is moved instead of copied. The loop below then fills the
      // remaining room from the following chunks.
      if (rx_front_off == 0 && front.size() <= kMaxReadChunk) {
        out = std::move(front);
        rx.pop_front();
      }
      while (out.size() < kMaxReadChunk && !rx.empty()) {
        auto& f = rx.front();
        // With 10 bytes in the chunk, 4 of them already read and room for 3, `take` is 3 and the
        // offset moves to 7; the chunk stays until the offset reaches 10.
        std::size_t take = std::min(kMaxReadChunk - out.size(), f.size() - rx_front_off);
        out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(rx_front_off),
                   f.begin() + static_cast<std::ptrdiff_t>(rx_front_off + take));
        rx_front_off += take;
        if (rx_front_off == f.size()) {
          rx.pop_front();
          rx_front_off = 0;
        }
      }
      rx_buffered -= out.size();
      // Credit goes back to the peer only now that the application took
      // the bytes: a reader that stops reading stalls the writer.
      if (alive(conn->state)) {
        if (!transport_closed) ngtcp2_conn_extend_max_stream_offset(conn->conn, id, out.size());
        ngtcp2_conn_extend_max_offset(conn->conn, out.size());
        conn->schedule_write();
      }
      r->complete(std::optional<Bytes>(std::move(out)));
      readers.pop_front();
      continue;
    }
    // An empty optional means end of stream. rx_fin stays set, so later reads get the same answer.
    if (rx_fin) {
      r->complete(std::optional<Bytes>());
      readers.pop_front();
      continue;
    }
    if (rx_err) {
      r->complete(std::unexpected(*rx_err));
      readers.pop_front();
      continue;
    }
    break;
  }
  while (!writes.empty()) {
    auto& w = writes.front();
    if (w.op->done()) {
      writes.pop_front();
      continue;
    }
    // Completion means that the transport took the bytes, not that the peer acknowledged them. A
    // write with a fin waits for fin_sent too.
    if (w.end <= tx_sent && (!w.fin || fin_sent)) {
      w.op->complete({});
      writes.pop_front();
      continue;
    }
    if (tx_err) {
      w.op->complete(std::unexpected(*tx_err));
      writes.pop_front();
      continue;
    }
    break;
  }
}

void StreamImpl::on_sent(std::uint64_t n, bool fin) {
  tx_sent += n;
  if (fin) fin_sent = true;
  if (!writes.empty() && writes.front().end <= tx_sent) conn->touch(this);
}

// ngtcp2 may resend from these buffers, so a chunk is freed only when acknowledged in full. With
// chunks of 10 and 20 bytes from offset 0, `upto` 25 frees the first; the second needs 30.
void StreamImpl::on_acked(std::uint64_t upto) {
  while (!txq.empty() && tx_base + txq.front().size() <= upto && tx_base + txq.front().size() <= tx_sent) {
    tx_base += txq.front().size();
    txq.pop_front();
  }
}

// The first error on each side is kept, and a receiving side that already saw its fin still
// reports a normal end.
void StreamImpl::fail_all(const NetError& e) {
  if (!rx_fin && !rx_err) rx_err = e;
  if (!tx_err) tx_err = e;
  pump();
}

// Points `v` at the unsent bytes without copying or advancing anything; on_sent moves tx_sent.
// With chunks of 10 and 20 bytes and tx_sent at 12, the first is passed over and the second gives
// 18 bytes from its offset 2.
std::size_t StreamImpl::fill_vecs(ngtcp2_vec* v, std::size_t max) const {
  std::size_t n = 0;
  std::uint64_t off = tx_base;
  for (auto& chunk : txq) {
    std::uint64_t end = off + chunk.size();
    if (end > tx_sent && n < max) {
      std::uint64_t skip = tx_sent > off ? tx_sent - off : 0;
      v[n].base = const_cast<std::uint8_t*>(chunk.data()) + skip;
      v[n].len = chunk.size() - skip;
      ++n;
    }
    off = end;
    if (n == max) break;
  }
  return n;
}

}  // namespace kiv::net::detail
