// A TURN server for tests: coturn's turnserver, unpacked by scripts/deps.sh
// into the dependency cache, started on 127.0.0.1 with one long-term user
// and loopback peers allowed. Nothing it does leaves the machine.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "kiv/platform/env.hpp"
#include "kiv/platform/process.hpp"
#include "kiv/platform/udp.hpp"
#include "kiv/testing/temp_home.hpp"

namespace kiv::net::testing {

// Where scripts/deps.sh unpacks turnserver; nothing when it is not there.
inline std::optional<std::filesystem::path> find_turnserver() {
  std::filesystem::path cache;
  if (auto c = platform::get_env("KIV_DEPS_CACHE"); c && !c->empty()) {
    cache = *c;
  } else if (auto x = platform::get_env("XDG_CACHE_HOME"); x && !x->empty()) {
    cache = std::filesystem::path(*x) / "kiv-deps";
  } else if (auto h = platform::get_env("HOME"); h && !h->empty()) {
    cache = std::filesystem::path(*h) / ".cache" / "kiv-deps";
  }
  auto bin = cache / "coturn" / "usr" / "bin" / "turnserver";
  std::error_code ec;
  if (cache.empty() || !std::filesystem::exists(bin, ec)) return std::nullopt;
  return bin;
}

// A free UDP port of 127.0.0.1 at the time of asking.
inline std::uint16_t free_udp_port() {
  auto s = platform::UdpSocket::bind(platform::SocketAddress::loopback(platform::AddressFamily::ipv4, 0));
  return s ? s->local_address().port() : 0;
}

class TurnServerProcess {
 public:
  static constexpr const char* kUser = "kiv-test";
  static constexpr const char* kCredential = "relay-secret-7f3a";

  TurnServerProcess() = default;
  TurnServerProcess(const TurnServerProcess&) = delete;
  TurnServerProcess& operator=(const TurnServerProcess&) = delete;
  ~TurnServerProcess() { stop(); }

  // Starts it on a free port (the same port again after a `stop`); false
  // with `why` set when it cannot run here.
  bool start(std::string& why) {
    auto bin = find_turnserver();
    if (!bin) {
      why = "turnserver is not unpacked (run scripts/deps.sh)";
      return false;
    }
    if (port_ == 0) port_ = free_udp_port();
    platform::Command c;
    c.program = bin->string();
    c.args = {"-n",
              "--listening-ip=127.0.0.1",
              "--relay-ip=127.0.0.1",
              "--listening-port=" + std::to_string(port_),
              "--realm=kiv.test",
              "--lt-cred-mech",
              std::string("--user=") + kUser + ":" + kCredential,
              "--allow-loopback-peers",
              "--no-cli",
              "--no-tls",
              "--no-dtls",
              // UDP only: a TCP listener on the same port number can meet a
              // port another process holds, and coturn then retries its bind.
              "--no-tcp",
              "--no-tcp-relay",
              "--db=" + (dir_.path() / "turndb").string(),
              "--pidfile=" + (dir_.path() / "turnserver.pid").string(),
              "--log-file=" + (dir_.path() / "turn.log").string(),
              "--simple-log",
              "--verbose"};
    c.stdout_mode = platform::Stdio::null;
    c.stderr_mode = platform::Stdio::null;
    auto child = platform::Child::spawn(c);
    if (!child) {
      why = "turnserver did not start: " + child.error().message;
      return false;
    }
    child_.emplace(std::move(*child));
    // Ready once it writes that its UDP listener is open (bounded).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (log().find("UDP listener opened") != std::string::npos ||
          log().find("listener opened on") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = "turnserver did not open its listener within 10 s: " + log();
    stop();
    return false;
  }

  void stop() {
    if (!child_) return;
    child_->kill_tree();
    (void)child_->wait();
    child_.reset();
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_); }

  // Its log so far (every file it wrote: coturn adds a date to the name).
  std::string log() const {
    std::string all;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) {
      auto name = e.path().filename().string();
      if (name.rfind("turn", 0) != 0 || e.path().extension() != ".log") continue;
      auto text = platform::read_file(e.path());
      if (text) all += *text;
    }
    return all;
  }

 private:
  kiv::testing::TempDir dir_{"kiv-turn"};
  std::uint16_t port_ = 0;
  std::optional<platform::Child> child_;
};

}  // namespace kiv::net::testing
