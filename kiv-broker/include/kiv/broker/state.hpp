// What the broker's request handlers work on: its session table, its effect
// journal, the optional network host, the slot for the brain supervisor's
// restart signal, the perch publisher and the exit waiters of the sessions'
// programs. The server (kiv/broker/broker.hpp) owns one and hands it to
// every handler (kiv/broker/dispatch.hpp); no handler sees the server.
//
// Threads: every member may be used from any connection's thread at once;
// each guards itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kiv/brain/restart.hpp"
#include "kiv/broker/effect.hpp"
#include "kiv/broker/family.hpp"
#include "kiv/broker/outlog.hpp"
#include "kiv/broker/perch_mirror.hpp"
#include "kiv/broker/session.hpp"

namespace kiv::mesh {
class NetHost;
}

namespace kiv::broker {

class BrokerState {
 public:
  BrokerState(std::shared_ptr<EffectJournal> journal, OutputLimits output, std::shared_ptr<mesh::NetHost> net);
  ~BrokerState();
  BrokerState(const BrokerState&) = delete;
  BrokerState& operator=(const BrokerState&) = delete;

  // The session table (kiv/broker/session.hpp), shared with whoever
  // must remove a session after its handler has returned.
  SessionTable& sessions() { return *sessions_; }

  EffectJournal& journal() { return *journal_; }

  // The network host, or null for a broker bound without one.
  mesh::NetHost* net() const { return net_.get(); }

  // Stores the brain supervisor's restart signal if none is wired yet and
  // answers true; otherwise keeps the first one and answers false.
  bool wire_restart_signal(std::shared_ptr<brain::RestartSignal> signal);
  // The wired signal, or null.
  std::shared_ptr<brain::RestartSignal> restart_signal() const;

  // Called with the id of each program the broker starts on a terminal (in
  // a session of its own), so the job the daemon keeps its programs in takes
  // in that whole session. Set before serving; none: nothing is called.
  void set_session_enroller(std::function<void(std::uint32_t)> enroll);
  void enroll_session(std::uint32_t pid) const;

  // Who reads the streams of a family peers open (kiv/broker/family.hpp).
  // The daemon hands in the one its stream router offers through, before
  // serving; until then the state has one of its own.
  void use_family_offers(std::shared_ptr<FamilyOffers> offers);
  std::shared_ptr<FamilyOffers> family_offers() const;

  // A new output log for session `id` with the broker's bounds, mirroring
  // its control state into the perch record of `endpoint` (none when empty).
  std::shared_ptr<SessionLog> make_session_log(std::uint64_t id, std::string endpoint, std::uint16_t rows,
                                               std::uint16_t cols);
  // Where the logs' perch values are written (tests wait on its flush).
  PerchPublisher& perch() { return *perch_; }

  // Starts the exit waiter of session `id`, which is in the table; once the
  // session has left the table, the waiter drops its input op ids from the
  // journal. False when no thread can be started.
  bool start_exit_waiter(std::shared_ptr<term::PtySurface> pty, std::shared_ptr<SessionLog> log, std::uint64_t id);
  // Exit waiters still running (for tests and diagnostics).
  std::size_t live_exit_waiters();
  // Kills every session's program and joins every exit waiter; the table is
  // empty afterwards. Called once no handler runs any more.
  void end_sessions();

 private:
  // Joins the exit waiters that have ended (all of them when `all`).
  void reap_waiters(bool all);

  const std::shared_ptr<EffectJournal> journal_;
  const OutputLimits output_;
  const std::shared_ptr<mesh::NetHost> net_;
  const std::shared_ptr<PerchPublisher> perch_ = std::make_shared<PerchPublisher>();
  const std::shared_ptr<SessionTable> sessions_ = std::make_shared<SessionTable>();

  mutable std::mutex enroll_lock_;  // guards the enroller only
  std::function<void(std::uint32_t)> enroll_;
  mutable std::mutex offers_lock_;  // guards the pointer only
  std::shared_ptr<FamilyOffers> offers_ = std::make_shared<FamilyOffers>();
  mutable std::mutex restart_lock_;  // guards the slot only
  std::shared_ptr<brain::RestartSignal> restart_;

  struct Waiter {
    std::thread thread;
    std::atomic<bool> ended{false};
  };
  std::mutex waiters_lock_;  // guards the list only
  std::list<Waiter> waiters_;
};

}  // namespace kiv::broker
