// The pseudo-terminal surface (see pty.hpp).
#include "kiv/term/pty.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "kiv/term/winprog.hpp"

namespace kiv::term {
namespace {

// A platform failure that is not an I/O error, as one of kind other.
PtyError io_error(const platform::ProcessError& error) {
  return PtyError{PtyError::Io{platform::IoError::make(platform::IoErrorKind::other, error.message)}};
}

}  // namespace

SurfaceSize pty_size(std::uint16_t rows, std::uint16_t cols) { return SurfaceSize{rows, cols, 0, 0}; }

std::string PtyError::message() const {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, OpenPty>) {
          return fmt::format("failed to open a pty: {}", r.error.message);
        } else if constexpr (std::is_same_v<T, Spawn>) {
          return fmt::format("failed to spawn a child under the pty: {}", r.error.message);
        } else if constexpr (std::is_same_v<T, Io>) {
          return fmt::format("surface i/o failed: {}", r.error.message);
        } else if constexpr (std::is_same_v<T, WriterTaken>) {
          return "the surface writer was already taken";
        } else {
          return "the surface reader was already taken";
        }
      },
      reason);
}

std::string SurfaceWriter::take_answers() {
  std::lock_guard guard(answers_lock_);
  return std::exchange(answers_, std::string());
}

std::size_t SurfaceWriter::answers_waiting() const {
  std::lock_guard guard(answers_lock_);
  return answers_.size();
}

void SurfaceWriter::on_answers_waiting(std::function<void()> wake) {
  std::lock_guard guard(answers_lock_);
  wake_ = std::move(wake);
}

std::expected<void, platform::IoError> SurfaceWriter::write_all(std::string_view bytes) {
  std::expected<void, platform::IoError> result;
  for (bool first = true;; first = false) {
    {
      std::lock_guard lock(mutex_);
      // Answers are written whole and before the bytes; their own failure
      // shows in the bytes' write.
      if (const std::string answers = take_answers(); !answers.empty()) {
        (void)platform::write_all(*sink_, std::span<const char>(answers));
      }
      if (first) {
        result = platform::write_all(*sink_, std::span<const char>(bytes));
        if (result) result = sink_->flush();
      }
    }
    // Looked at once the lock is let go: an answer posted while it was held
    // found it taken and was left to this write.
    if (answers_waiting() == 0) return result;
  }
}

bool SurfaceWriter::post_answers(std::string_view answers) {
  {
    std::lock_guard guard(answers_lock_);
    if (answers_.size() + answers.size() > MAX_WAITING_ANSWERS) return false;
    answers_.append(answers);
  }
  std::function<void()> wake;
  {
    std::unique_lock lock(mutex_, std::try_to_lock);
    // A write holds the terminal: it writes the answers before it lets go.
    if (!lock.owns_lock()) return true;
    std::string waiting = take_answers();
    auto n = sink_->write_now(waiting);
    // A terminal that has gone reads no answer; one that cannot be written
    // without waiting keeps them for the next write.
    const std::size_t done = n ? *n : (n.error().kind == platform::IoErrorKind::would_block ? 0 : waiting.size());
    if (done == waiting.size()) return true;
    std::lock_guard guard(answers_lock_);
    answers_.insert(0, waiting, done, std::string::npos);
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

std::expected<std::shared_ptr<PtySurface>, PtyError> spawn_under_pty(
    const std::string& program, const std::vector<std::string>& args, SurfaceSize size,
    const std::optional<std::string>& cwd, const std::map<std::string, std::string>& env,
    platform::ConsoleInput input) {
  auto resolved = resolve_program(program);
  platform::Command command{.program = std::move(resolved.program), .args = std::move(resolved.leading_args)};
  command.args.insert(command.args.end(), args.begin(), args.end());
  if (cwd) command.cwd = *cwd;
  command.env.assign(env.begin(), env.end());

  auto console = platform::PseudoConsole::open(size, input);
  if (!console) return std::unexpected(PtyError{PtyError::OpenPty{console.error()}});
  auto child = console->spawn(command);
  if (!child) return std::unexpected(PtyError{PtyError::Spawn{child.error()}});
  // From here on a failure drops the child, which kills and reaps it: a
  // program nobody holds is never left running.
  auto killer = child->clone_killer();
  if (!killer) return std::unexpected(io_error(killer.error()));
  return std::shared_ptr<PtySurface>(
      new PtySurface(std::move(*console), std::move(*child), std::move(*killer)));
}

PtySurface::PtySurface(platform::PseudoConsole console, platform::Child child, platform::ChildKiller killer)
    : process_id_(child.pid()),
      writer_(std::make_shared<SurfaceWriter>(std::make_unique<platform::ConsoleWriter>(console.writer()))),
      console_(std::move(console)),
      child_(std::move(child)),
      killer_(std::move(killer)),
      reader_(std::make_unique<platform::ConsoleReader>(console_.reader())) {}

// Members go in reverse order: the killer before the child it was cloned
// from, the child (its session killed, itself reaped) before the console.
PtySurface::~PtySurface() = default;

std::expected<void, PtyError> write_input_bytes(PtySurface& surface, std::string_view bytes) {
  auto written = surface.shared_writer()->write_all(bytes);
  if (!written) return std::unexpected(PtyError{PtyError::Io{std::move(written.error())}});
  return {};
}

std::expected<void, PtyError> PtySurface::resize(SurfaceSize size) {
  std::lock_guard lock(console_mutex_);
  auto resized = console_.resize(size);
  if (!resized) return std::unexpected(io_error(resized.error()));
  return {};
}

void PtySurface::kill() {
  std::lock_guard lock(killer_mutex_);
  killer_.kill_tree();
}

std::expected<PtyExitStatus, PtyError> PtySurface::wait() {
  std::lock_guard lock(child_mutex_);
  auto status = child_.wait();
  if (!status) return std::unexpected(io_error(status.error()));
  if (status->code) return PtyExitStatus{static_cast<std::uint32_t>(*status->code)};
  return PtyExitStatus{128u + static_cast<std::uint32_t>(status->signal.value_or(0))};
}

std::expected<std::unique_ptr<platform::ByteReader>, PtyError> PtySurface::take_reader() {
  std::lock_guard lock(reader_mutex_);
  if (!reader_) return std::unexpected(PtyError{PtyError::ReaderTaken{}});
  return std::move(reader_);
}

}  // namespace kiv::term
