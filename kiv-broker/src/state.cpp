/*
 * Holds what the broker's handlers share: the session table, the journal, the output limits and a
 * few hooks that are set after construction, each under its own lock. It also runs one waiter
 * thread per started session, which takes the session out of the table when its program exits.
 * Ended waiters are joined when the next one starts or is counted, and destruction kills the
 * remaining programs and joins the rest.
 */
#include "kiv/broker/state.hpp"

#include <system_error>

#include <fmt/format.h>

#include "kiv/base/log.hpp"
#include "kiv/ipc/conn.hpp"
#include "kiv/mesh/nethost.hpp"
#include "kiv/term/pty.hpp"

namespace kiv::broker {

BrokerState::BrokerState(std::shared_ptr<EffectJournal> journal, OutputLimits output,
                         std::shared_ptr<mesh::NetHost> net)
    : journal_(std::move(journal)), output_(output), net_(std::move(net)) {}

BrokerState::~BrokerState() { end_sessions(); }

bool BrokerState::wire_restart_signal(std::shared_ptr<brain::RestartSignal> signal) {
  std::lock_guard guard(restart_lock_);
  // The first signal stays for good; a second one, or null, is refused with false.
  if (restart_ || !signal) return false;
  restart_ = std::move(signal);
  return true;
}

void BrokerState::set_session_enroller(std::function<void(std::uint32_t)> enroll) {
  std::lock_guard guard(enroll_lock_);
  enroll_ = std::move(enroll);
}

void BrokerState::use_family_offers(std::shared_ptr<FamilyOffers> offers) {
  std::lock_guard guard(offers_lock_);
  // Null is ignored, so offers once set cannot be cleared.
  if (offers) offers_ = std::move(offers);
}

std::shared_ptr<FamilyOffers> BrokerState::family_offers() const {
  std::lock_guard guard(offers_lock_);
  return offers_;
}

void BrokerState::enroll_session(std::uint32_t pid) const {
  std::lock_guard guard(enroll_lock_);
  // Runs with enroll_lock_ held, so the hook must not call set_session_enroller.
  if (enroll_) enroll_(pid);
}

std::shared_ptr<brain::RestartSignal> BrokerState::restart_signal() const {
  std::lock_guard guard(restart_lock_);
  return restart_;
}

std::shared_ptr<SessionLog> BrokerState::make_session_log(std::uint64_t id, std::string endpoint, std::uint16_t rows,
                                                          std::uint16_t cols) {
  return std::make_shared<SessionLog>(id, std::move(endpoint), rows, cols, output_, perch_);
}

bool BrokerState::start_exit_waiter(std::shared_ptr<term::PtySurface> pty, std::shared_ptr<SessionLog> log,
                                    std::uint64_t id) {
  reap_waiters(false);
  std::lock_guard guard(waiters_lock_);
  // List nodes keep their address when others come and go or when spliced, so the thread may hold
  // a reference to its entry.
  Waiter& waiter = waiters_.emplace_back();
  try {
    waiter.thread = std::thread([&waiter, pty = std::move(pty), log = std::move(log), table = sessions_,
                                 journal = journal_, id] {
      exit_waiter(pty, log, *table, id);
      // Out of the table, the session takes no input: its op ids go.
      journal->forget_memory_keys(id);
      // Comes last: whoever sees it set can join without waiting for session work.
      waiter.ended.store(true, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    log::linef(ipc::BROKER_TAG, "no thread for the exit waiter of session {} ({})", id, e.what());
    // The lock has been held since the emplace, so the last entry is still this one.
    waiters_.pop_back();
    return false;
  }
  return true;
}

void BrokerState::reap_waiters(bool all) {
  // Entries move here under the lock and are joined after it, so a long join does not block new
  // waiters.
  std::list<Waiter> ended;
  {
    std::lock_guard guard(waiters_lock_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      // Taken before the splice, after which the iterator walks the other list.
      auto next = std::next(it);
      if (all || it->ended.load(std::memory_order_acquire)) ended.splice(ended.end(), waiters_, it);
      it = next;
    }
  }
  for (auto& waiter : ended) waiter.thread.join();
}

std::size_t BrokerState::live_exit_waiters() {
  reap_waiters(false);
  std::lock_guard guard(waiters_lock_);
  return waiters_.size();
}

void BrokerState::end_sessions() {
  // Each program ends, its waiter sends "exit" (to closed connections) and
  // empties the table.
  for (const auto& session : sessions_->list()) {
    // Must precede the join below, which would otherwise wait until the programs end by
    // themselves.
    if (session->pty) session->pty->kill();
  }
  reap_waiters(true);
}

}  // namespace kiv::broker
