// tmux's side: a server of its own (own socket, no configuration file), one
// session per run, and one `tmux -C attach-session` control client per
// attached client. A control client gets the pane's output as "%output"
// lines with every byte below a blank and every backslash written as a
// three-digit octal escape; its byte count is the line's length less three
// per escape, so counting output costs next to nothing here too.
#include <charconv>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "broker_mux/mux.hpp"
#include "kiv/platform/probes.hpp"
#include "kiv/platform/process.hpp"

namespace kiv::bench::mux {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view KEEP_SESSION = "kiv-bench-keep";
constexpr std::string_view READY_LINE = "kiv-bench-ready";

platform::Command tmux_command(const fs::path& socket, std::vector<std::string> args) {
  std::vector<std::string> all = {"-S", socket.string(), "-f", "/dev/null"};
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  // A driver started inside tmux must not talk to that server.
  return platform::Command{.program = "tmux", .args = std::move(all), .env_remove = {"TMUX"}};
}

// Runs one tmux command against the server; its standard output.
std::expected<std::string, std::string> tmux(const fs::path& socket,
                                             std::vector<std::string> args) {
  const std::string what = args.empty() ? std::string() : args.front();
  auto done = platform::run(tmux_command(socket, std::move(args)), std::nullopt, SETUP_LIMIT);
  if (!done) return std::unexpected("tmux " + what + ": " + done.error().message);
  if (!done->status.success()) return std::unexpected("tmux " + what + ": " + done->err);
  while (!done->out.empty() && (done->out.back() == '\n' || done->out.back() == '\r'))
    done->out.pop_back();
  return std::move(done->out);
}

// Cuts lines out of a child's standard output read in large blocks. The
// line `next` answers (without its "\n") lives in the buffer until the next
// call.
class LineReader {
 public:
  std::optional<std::string_view> next(platform::Child& child) {
    while (true) {
      if (const auto* nl =
              static_cast<const char*>(std::memchr(buffer_.data() + begin_, '\n', end_ - begin_))) {
        const std::string_view line(buffer_.data() + begin_,
                                    static_cast<std::size_t>(nl - buffer_.data()) - begin_);
        begin_ += line.size() + 1;
        return line;
      }
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
      auto n = child.read_stdout(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
      if (!n || *n == 0) return std::nullopt;
      end_ += *n;
    }
  }

 private:
  std::vector<char> buffer_ = std::vector<char>(256 * 1024);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

int octal_digit(char c) {
  return c - '0';
}

class TmuxClient final : public Client {
 public:
  // Attaches a control client to `session` and waits until it answers.
  static std::expected<std::unique_ptr<TmuxClient>, std::string> attach(const fs::path& socket,
                                                                        const std::string& session,
                                                                        std::string pane) {
    auto command = tmux_command(socket, {"-C", "attach-session", "-t", session});
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::pipe;
    auto child = platform::Child::spawn(command);
    if (!child) return std::unexpected("tmux -C: " + child.error().message);
    auto killer = child->clone_killer();
    if (!killer) return std::unexpected("tmux -C: " + killer.error().message);
    std::unique_ptr<TmuxClient> client(
        new TmuxClient(std::move(*child), std::move(*killer), std::move(pane)));
    if (auto sent = client->command("display-message -p " + std::string(READY_LINE)); !sent) {
      return std::unexpected(sent.error());
    }
    if (auto ready = client->await_line(READY_LINE); !ready) return std::unexpected(ready.error());
    return client;
  }

  Piece next(bool decode) override {
    Piece piece;
    while (auto line = lines_.next(child_)) {
      if (line->starts_with("%exit")) break;
      if (!line->starts_with("%output ")) continue;
      // "%output %<pane> <data>"
      std::string_view data = line->substr(8);
      data.remove_prefix(std::min(data.size(), data.find(' ') + 1));
      std::size_t escapes = 0;
      for (const char *at = data.data(), *end = data.data() + data.size();
           (at = static_cast<const char*>(
                std::memchr(at, '\\', static_cast<std::size_t>(end - at)))) != nullptr;
           ++at) {
        ++escapes;
      }
      piece.bytes = data.size() - 3 * escapes;
      if (decode) piece.data = unescape(data);
      return piece;
    }
    piece.ended = true;
    return piece;
  }

  bool type(char key) override {
    // As a hex key code: nothing to quote for tmux's command parser.
    return command(fmt::format("send-keys -t {} -H {:02x}", pane_, static_cast<unsigned char>(key)))
        .has_value();
  }

  std::expected<void, std::string> command(const std::string& line) {
    if (auto written = child_.write_stdin(line + "\n"); !written) {
      return std::unexpected("tmux -C: " + written.error().message);
    }
    return {};
  }

  // Reads lines until one is exactly `text`.
  std::expected<void, std::string> await_line(std::string_view text) {
    while (auto line = lines_.next(child_)) {
      if (*line == text) return {};
    }
    return std::unexpected("tmux -C ended before \"" + std::string(text) + "\"");
  }

  // The lines of the next command's answer ("%begin" ... "%end"), counted
  // with their line ends.
  std::expected<std::size_t, std::string> answer_bytes() {
    bool inside = false;
    std::size_t bytes = 0;
    while (auto line = lines_.next(child_)) {
      if (!inside) {
        inside = line->starts_with("%begin ");
      } else if (line->starts_with("%end ")) {
        return bytes;
      } else if (line->starts_with("%error ")) {
        return std::unexpected(std::string("tmux answered with an error"));
      } else {
        bytes += line->size() + 1;
      }
    }
    return std::unexpected(std::string("tmux -C ended during an answer"));
  }

  void kill() { killer_.kill_tree(); }

 private:
  TmuxClient(platform::Child child, platform::ChildKiller killer, std::string pane)
      : child_(std::move(child)), killer_(std::move(killer)), pane_(std::move(pane)) {}

  static std::string unescape(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (data[i] == '\\' && i + 3 < data.size()) {
        out += static_cast<char>(octal_digit(data[i + 1]) * 64 + octal_digit(data[i + 2]) * 8 +
                                 octal_digit(data[i + 3]));
        i += 3;
      } else {
        out += data[i];
      }
    }
    return out;
  }

  platform::Child child_;
  platform::ChildKiller killer_;  // declared after the child: goes first
  std::string pane_;
  LineReader lines_;
};

class TmuxRun final : public Run {
 public:
  TmuxRun(fs::path socket, std::string session, std::string pane,
          std::vector<std::unique_ptr<TmuxClient>> clients)
      : socket_(std::move(socket)),
        session_(std::move(session)),
        pane_(std::move(pane)),
        clients_(std::move(clients)) {}

  ~TmuxRun() override {
    // The session may be gone already (its program ended).
    (void)tmux(socket_, {"kill-session", "-t", session_});
    interrupt();
  }

  Client& client(std::size_t index) override { return *clients_.at(index); }

  void interrupt() override {
    for (auto& c : clients_) c->kill();
  }

  std::expected<Replay, std::string> replay_to_late_client() override {
    auto late = TmuxClient::attach(socket_, session_, pane_);
    if (!late) return std::unexpected(late.error());
    const auto started = Clock::now();
    // The whole scrollback and the screen, with its attributes.
    if (auto sent = (*late)->command("capture-pane -p -e -S - -E - -t " + pane_); !sent)
      return std::unexpected(sent.error());
    auto bytes = (*late)->answer_bytes();
    if (!bytes) return std::unexpected(bytes.error());
    Replay replay{*bytes, std::chrono::duration<double>(Clock::now() - started).count()};
    (*late)->kill();
    return replay;
  }

 private:
  fs::path socket_;
  std::string session_;
  std::string pane_;
  std::vector<std::unique_ptr<TmuxClient>> clients_;
};

class TmuxSide final : public Side {
 public:
  TmuxSide(fs::path socket, std::uint32_t server_pid,
           std::optional<platform::ProcessIdentity> identity, fs::path pid_file)
      : socket_(std::move(socket)),
        server_pid_(server_pid),
        identity_(std::move(identity)),
        pid_file_(std::move(pid_file)) {}

  ~TmuxSide() override {
    // A server waits for its control clients to take their last output
    // before it exits; one that is still there after a while is killed.
    (void)tmux(socket_, {"kill-server"});
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (platform::pid_alive(server_pid_) && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (platform::pid_alive(server_pid_) && identity_)
      (void)platform::kill_process_tree(server_pid_, *identity_);
    std::error_code ignored;
    fs::remove(pid_file_, ignored);
  }

  std::string_view name() const override { return "tmux"; }
  std::uint32_t server_pid() const override { return server_pid_; }

  std::expected<std::unique_ptr<Run>, std::string> start(const SessionSpec& plan) override {
    const std::string session = "run" + std::to_string(next_session_++);
    std::vector<std::string> args = {"new-session", "-d", "-s", session, "-x",        "80",
                                     "-y",          "24", "-P", "-F",    "#{pane_id}"};
    args.insert(args.end(), plan.argv.begin(), plan.argv.end());

    // The scrollback of a pane is fixed when the pane is made.
    std::optional<std::string> history;
    if (plan.scrollback_lines > 0) {
      auto was = tmux(socket_, {"show-options", "-gv", "history-limit"});
      if (!was) return std::unexpected(was.error());
      history = *was;
      if (auto set = tmux(socket_, {"set-option", "-g", "history-limit",
                                    std::to_string(plan.scrollback_lines)});
          !set) {
        return std::unexpected(set.error());
      }
    }
    auto pane = tmux(socket_, std::move(args));
    if (history) (void)tmux(socket_, {"set-option", "-g", "history-limit", *history});
    if (!pane) return std::unexpected(pane.error());

    std::vector<std::unique_ptr<TmuxClient>> clients;
    while (clients.size() < plan.clients) {
      auto client = TmuxClient::attach(socket_, session, *pane);
      if (!client) return std::unexpected(client.error());
      clients.push_back(std::move(*client));
    }
    return std::make_unique<TmuxRun>(socket_, session, *pane, std::move(clients));
  }

 private:
  fs::path socket_;
  std::uint32_t server_pid_;
  std::optional<platform::ProcessIdentity> identity_;
  fs::path pid_file_;
  int next_session_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Side>, std::string> start_tmux(const fs::path& socket,
                                                             const fs::path& pid_file) {
  // A session with an idle program keeps the server up between runs.
  auto started = tmux(socket, {"new-session", "-d", "-s", std::string(KEEP_SESSION), "-x", "80",
                               "-y", "24", "cat"});
  if (!started) return std::unexpected(started.error());
  auto pid_text =
      tmux(socket, {"display-message", "-p", "-t", std::string(KEEP_SESSION), "#{pid}"});
  if (!pid_text) return std::unexpected(pid_text.error());
  std::uint32_t pid = 0;
  const auto [at, ec] = std::from_chars(pid_text->data(), pid_text->data() + pid_text->size(), pid);
  if (ec != std::errc() || at != pid_text->data() + pid_text->size() || pid == 0) {
    return std::unexpected("tmux server pid: " + *pid_text);
  }
  std::ofstream(pid_file) << pid << '\n';
  return std::make_unique<TmuxSide>(socket, pid, platform::process_identity(pid), pid_file);
}

}  // namespace kiv::bench::mux
