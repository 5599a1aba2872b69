// The pseudo-terminal surface (see pty.hpp).
#include "kiv/term/pty.hpp"

#include <fmt/format.h>

#include <type_traits>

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

std::expected<void, platform::IoError> SurfaceWriter::write_all(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (auto written = platform::write_all(*sink_, std::span<const char>(bytes)); !written) return written;
  return sink_->flush();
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
