// kiv's side: the real daemon, and clients that speak the broker's frames
// directly. A client reads its socket in large blocks and cuts the frames
// out of its buffer; an "output" body is recognised by the broker's own
// fast-path scanner, and its byte count follows from the length of its
// base64, so counting output costs next to nothing.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <variant>

#include "broker_mux/mux.hpp"
#include "kiv/base/base64.hpp"
#include "kiv/ipc/attach_msg.hpp"
#include "kiv/ipc/msg.hpp"
#include "kiv/ipc/names.hpp"
#include "kiv/ipc/output_frame.hpp"
#include "kiv/ipc/transport.hpp"
#include "kiv/lifecycle/seed.hpp"
#include "kiv/platform/process.hpp"

namespace kiv::bench::mux {
namespace {

namespace ipc = kiv::ipc;
namespace fs = std::filesystem;

// The bytes a canonical base64 text carries.
std::size_t decoded_size(std::string_view b64) {
  if (b64.empty()) return 0;
  const std::size_t pad = b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0;
  return b64.size() / 4 * 3 - pad;
}

// Cuts frames out of a stream read in large blocks. The body `next` answers
// lives in the buffer until the next call.
class FrameReader {
 public:
  std::optional<std::string_view> next(platform::ByteReader& in) {
    if (!fill(in, 4)) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + begin_);
    const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                 (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    if (length > ipc::MAX_FRAME || !fill(in, 4 + std::size_t{length})) return std::nullopt;
    const std::string_view body(buffer_.data() + begin_ + 4, length);
    begin_ += 4 + std::size_t{length};
    return body;
  }

 private:
  // Makes `want` bytes from `begin_` available.
  bool fill(platform::ByteReader& in, std::size_t want) {
    if (end_ - begin_ >= want) return true;
    if (buffer_.size() - begin_ < want) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (buffer_.size() < want) buffer_.resize(want);
    }
    while (end_ - begin_ < want) {
      auto n = in.read(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
      if (!n || *n == 0) return false;
      end_ += *n;
    }
    return true;
  }

  std::vector<char> buffer_ = std::vector<char>(256 * 1024);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

class KivClient final : public Client {
 public:
  static std::expected<std::unique_ptr<KivClient>, std::string> connect(const std::string& name) {
    auto connection = ipc::open_client(name);
    if (!connection) return std::unexpected("connect to the broker: " + connection.error().message);
    // Bounds every read, so a broker that stops answering cannot hold a run.
    if (auto set = connection->set_read_timeout(SETUP_LIMIT); !set) {
      return std::unexpected("read time-out: " + set.error().message);
    }
    auto [read, write] = std::move(*connection).split();
    return std::unique_ptr<KivClient>(new KivClient(std::move(read), std::move(write)));
  }

  Piece next(bool decode) override {
    if (kept_.bytes > 0 || kept_.ended) return std::exchange(kept_, Piece{});
    Piece piece;
    while (!take(piece, decode)) {
    }
    return piece;
  }

  bool type(char key) override {
    ipc::InputReq input;
    input.session_id = session_;
    input.data_b64 = base64::encode_b64(std::string_view(&key, 1));
    input.ack = false;
    return send(ipc::envelope_of(input)).has_value();
  }

  std::expected<void, std::string> send(const ipc::Envelope& envelope) {
    auto frame = ipc::encode_frame(envelope);
    if (!frame) return std::unexpected(frame.error().message);
    for (std::string_view left = *frame; !left.empty();) {
      auto n = write_.write(std::span<const char>(left.data(), left.size()));
      if (!n || *n == 0) return std::unexpected("write to the broker failed");
      left.remove_prefix(*n);
    }
    return {};
  }

  // Reads until an event of type `T` arrives; an "error" event fails the
  // wait. Output read meanwhile is counted for the next `next`, without its
  // bytes: the programs write nothing before their go, so only a replay's
  // chunks come this way, and those are only counted.
  template <class T>
  std::expected<T, std::string> await() {
    while (true) {
      auto body = frames_.next(read_);
      if (!body) return std::unexpected(std::string("the broker ended the connection"));
      if (note_output(*body, kept_, false)) continue;
      auto event = ipc::decode_event(*body);
      if (!event) return std::unexpected("undecodable event: " + event.error().message);
      if (auto* wanted = std::get_if<T>(&*event)) return std::move(*wanted);
      if (auto* error = std::get_if<ipc::ErrorEvent>(&*event))
        return std::unexpected("broker: " + error->message);
    }
  }

  // Attaches as a viewer of `session` from its first chunk and waits for
  // the answer (the ring's chunks may come first: they are kept).
  std::expected<void, std::string> subscribe_viewer(std::uint64_t session) {
    ipc::SubscribeReq subscribe;
    subscribe.session_id = session;
    subscribe.from_seq = 0;
    subscribe.intent = ipc::AttachIntent::Viewer;
    if (auto sent = send(ipc::envelope_of(subscribe)); !sent) return std::unexpected(sent.error());
    auto answer = await<ipc::SubscribedReply>();
    if (!answer) return std::unexpected("subscribe: " + answer.error());
    if (!std::holds_alternative<ipc::Viewer>(answer->outcome)) {
      return std::unexpected("subscribe: attached as " +
                             std::string(ipc::role_text(answer->outcome)));
    }
    session_ = session;
    return {};
  }

  void shutdown() { write_.shutdown(); }
  void set_session(std::uint64_t id) { session_ = id; }
  std::optional<std::uint64_t> last_seq() const { return last_seq_; }
  std::size_t evictions() const override { return evictions_; }

 private:
  KivClient(platform::LocalReadHalf read, platform::LocalWriteHalf write)
      : read_(std::move(read)), write_(std::move(write)) {}

  // Adds an "output" body to `piece`; false for any other body.
  bool note_output(std::string_view body, Piece& piece, bool decode) {
    const auto output = ipc::scan_output_body(body);
    if (!output) return false;
    piece.bytes += decoded_size(output->data_b64);
    if (decode) {
      if (auto bytes = base64::decode_b64(output->data_b64)) piece.data += *bytes;
    }
    last_seq_ = output->seq;
    return true;
  }

  // One frame into `piece`: true once the piece is complete (output, or the
  // end of the stream: closed, timed out or evicted).
  bool take(Piece& piece, bool decode) {
    auto body = frames_.next(read_);
    if (!body) {
      piece.ended = true;
      return true;
    }
    if (note_output(*body, piece, decode)) return true;
    auto event = ipc::decode_event(*body);
    if (event && std::holds_alternative<ipc::ViewerEvictedEvent>(*event)) {
      // As a viewer that wants the whole output does: attach again from
      // the next chunk it has not seen (the answer is read as it comes).
      ++evictions_;
      ipc::SubscribeReq again;
      again.session_id = session_;
      again.from_seq = last_seq_ ? *last_seq_ + 1 : 0;
      again.intent = ipc::AttachIntent::Viewer;
      if (!send(ipc::envelope_of(again))) {
        piece.ended = true;
        return true;
      }
      return false;
    }
    if (event) {
      if (auto* error = std::get_if<ipc::ErrorEvent>(&*event))
        std::fprintf(stderr, "kiv: broker error: %s\n", error->message.c_str());
    }
    return false;
  }

  platform::LocalReadHalf read_;
  platform::LocalWriteHalf write_;
  FrameReader frames_;
  Piece kept_;
  std::uint64_t session_ = 0;
  std::optional<std::uint64_t> last_seq_;
  std::size_t evictions_ = 0;
};

class KivRun final : public Run {
 public:
  KivRun(std::string name, std::uint64_t session, std::vector<std::unique_ptr<KivClient>> clients)
      : name_(std::move(name)), session_(session), clients_(std::move(clients)) {}

  ~KivRun() override {
    // A program that is still running (the echo) ends here; "exit" follows
    // to the connections, which are closed right after.
    (void)clients_.front()->send(ipc::envelope_of(ipc::KillReq{session_}));
    interrupt();
  }

  Client& client(std::size_t index) override { return *clients_.at(index); }

  void interrupt() override {
    for (auto& c : clients_) c->shutdown();
  }

  std::expected<Replay, std::string> replay_to_late_client() override {
    const auto last = clients_.front()->last_seq();
    if (!last) return std::unexpected(std::string("the first client saw no output"));
    auto late = KivClient::connect(name_);
    if (!late) return std::unexpected(late.error());
    const auto started = Clock::now();
    if (auto attached = (*late)->subscribe_viewer(session_); !attached)
      return std::unexpected(attached.error());
    Replay replay;
    while (!(*late)->last_seq() || *(*late)->last_seq() < *last) {
      const auto piece = (*late)->next(false);
      replay.bytes += piece.bytes;
      if (piece.ended)
        return std::unexpected(std::string("the late client's stream ended during the replay"));
    }
    replay.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    (*late)->shutdown();
    return replay;
  }

 private:
  std::string name_;
  std::uint64_t session_;
  std::vector<std::unique_ptr<KivClient>> clients_;
};

class KivSide final : public Side {
 public:
  KivSide(platform::Child daemon, fs::path pid_file)
      : daemon_(std::move(daemon)),
        pid_file_(std::move(pid_file)),
        name_(ipc::broker_socket_name()) {}

  ~KivSide() override {
    // The daemon's own stop ends every session's program with it; a daemon
    // that does not stop is killed with its tree when `daemon_` goes.
    if (lifecycle::request_stop(lifecycle::seed_socket_name())) {
      (void)daemon_.wait_for(std::chrono::seconds(30));
    }
    std::error_code ignored;
    fs::remove(pid_file_, ignored);
  }

  std::string_view name() const override { return "kiv"; }
  std::uint32_t server_pid() const override { return daemon_.pid(); }

  // Waits (bounded) until the broker accepts connections.
  std::expected<void, std::string> wait_ready() {
    const auto until = Clock::now() + SETUP_LIMIT;
    while (!ipc::connect(name_)) {
      if (auto ended = daemon_.try_wait(); ended && *ended)
        return std::unexpected(std::string("the daemon ended early"));
      if (Clock::now() > until) return std::unexpected("no broker socket " + name_);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  std::expected<std::unique_ptr<Run>, std::string> start(const SessionSpec& plan) override {
    std::vector<std::unique_ptr<KivClient>> clients;
    auto first = KivClient::connect(name_);
    if (!first) return std::unexpected(first.error());
    ipc::SpawnReq spawn;
    spawn.program = plan.argv.front();
    spawn.args.assign(plan.argv.begin() + 1, plan.argv.end());
    spawn.rows = 24;
    spawn.cols = 80;
    if (auto sent = (*first)->send(ipc::envelope_of(spawn)); !sent)
      return std::unexpected(sent.error());
    // The requester is the session's controller from its first byte.
    auto spawned = (*first)->await<ipc::Spawned>();
    if (!spawned) return std::unexpected("spawn: " + spawned.error());
    const auto session = spawned->session_id;
    (*first)->set_session(session);
    clients.push_back(std::move(*first));

    while (clients.size() < plan.clients) {
      auto viewer = KivClient::connect(name_);
      if (!viewer) return std::unexpected(viewer.error());
      if (auto attached = (*viewer)->subscribe_viewer(session); !attached)
        return std::unexpected(attached.error());
      clients.push_back(std::move(*viewer));
    }
    return std::make_unique<KivRun>(name_, session, std::move(clients));
  }

 private:
  platform::Child daemon_;
  fs::path pid_file_;
  std::string name_;
};

}  // namespace

std::expected<std::unique_ptr<Side>, std::string> start_kiv(const fs::path& kiv_binary,
                                                            const fs::path& pid_file) {
  // Its log goes nowhere, as a detached daemon's does.
  auto daemon = platform::Child::spawn(platform::Command{.program = kiv_binary.string(),
                                                         .args = {"daemon", "run"},
                                                         .stderr_mode = platform::Stdio::null});
  if (!daemon) return std::unexpected("start the daemon: " + daemon.error().message);
  std::ofstream(pid_file) << daemon->pid() << '\n';
  auto side = std::make_unique<KivSide>(std::move(*daemon), pid_file);
  if (auto ready = side->wait_ready(); !ready) return std::unexpected(ready.error());
  return side;
}

}  // namespace kiv::bench::mux
